#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

namespace shell {

constexpr const char* kLogTarget = "helper_client";

}  // namespace shell
