#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

namespace desktop_helper {

constexpr const char* kLogTarget = "desktop_helper";

}  // namespace desktop_helper
