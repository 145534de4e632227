#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

namespace desktop::ui_framework {

constexpr const char* kLogTarget = "desktop::ui_framework";
constexpr const char* kWebKitLogTarget = "desktop::ui_framework::webkit";

}  // namespace desktop::ui_framework
