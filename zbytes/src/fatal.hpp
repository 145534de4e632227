#pragma once
// Broken caller preconditions and broken list invariants end the process at once.

#include <string_view>

namespace zbytes::detail {

[[noreturn]] void fatal(std::string_view text);

}  // namespace zbytes::detail
