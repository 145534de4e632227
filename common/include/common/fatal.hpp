#pragma once
// Conditions the process cannot continue from (a broken invariant or precondition): logged
// under the module's target, then the process ends at once. A program may install one
// process-wide hook that takes over the end (the embedding interface's crash record).

#include <source_location>
#include <string_view>

namespace common {

[[noreturn]] void fatal(std::string_view target, std::string_view text,
                        std::source_location location = std::source_location::current()) noexcept;

// Called by `fatal` with the text and where it was raised; it must not return.
using FatalHook = void (*)(std::string_view text, const std::source_location* location) noexcept;
// Installs the hook (none: the default log-and-abort end).
void set_fatal_hook(FatalHook hook) noexcept;
FatalHook fatal_hook() noexcept;

}  // namespace common
