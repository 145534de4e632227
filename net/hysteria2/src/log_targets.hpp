#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

#include <string_view>

namespace net::hysteria2 {

constexpr std::string_view kLogTarget = "net::hysteria2";

}  // namespace net::hysteria2
