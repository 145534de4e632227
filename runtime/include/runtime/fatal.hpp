#pragma once
// Conditions the runtime cannot continue from (a broken invariant, a poller that refuses a
// registration, a full task table where no refusal is possible): logged, then the process
// ends at once.

#include <string_view>

namespace runtime {

[[noreturn]] void fatal(std::string_view text) noexcept;

}  // namespace runtime
