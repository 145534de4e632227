#pragma once
// Broken caller preconditions and broken list invariants end the process at once.

#include <string_view>

#include "common/fatal.hpp"

namespace zbytes::detail {

[[noreturn]] inline void fatal(std::string_view text) {
    common::fatal("zbytes", text);
}

}  // namespace zbytes::detail
