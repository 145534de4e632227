#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

namespace dns {

constexpr const char* kLogTarget = "dns::cares";
constexpr const char* kHelperLogTarget = "desktop_helper";

}  // namespace dns
