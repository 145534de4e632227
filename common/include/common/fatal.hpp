#pragma once
// Conditions the process cannot continue from (a broken invariant or precondition): logged
// under the module's target, then the process ends at once.

#include <string_view>

namespace common {

[[noreturn]] void fatal(std::string_view target, std::string_view text) noexcept;

}  // namespace common
