#pragma once

#include <string_view>

#include "common/fatal.hpp"

namespace vpn_stack::connection_table {

// A broken invariant of the connection table: logged, then the process stops.
[[noreturn]] inline void fatal_stop(std::string_view message) {
    common::fatal("vpn_stack::connection_table", message);
}

}  // namespace vpn_stack::connection_table
