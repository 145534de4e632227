#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

#include <string_view>

namespace runtime {

constexpr std::string_view kPumpLogTarget = "runtime::pump";
constexpr std::string_view kSocketLogTarget = "runtime::socket_wrap";

}  // namespace runtime
