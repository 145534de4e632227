#pragma once
// Conditions the runtime cannot continue from (a broken invariant, a poller that refuses a
// registration, a full task table where no refusal is possible): logged, then the process
// ends at once.

#include <string_view>

#include "common/fatal.hpp"

namespace runtime {

[[noreturn]] inline void fatal(std::string_view text) noexcept {
    common::fatal("runtime", text);
}

}  // namespace runtime
