#pragma once

#include <string_view>

namespace vpn_stack::connection_table {

// A broken invariant of the connection table: logged, then the process stops.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace vpn_stack::connection_table
