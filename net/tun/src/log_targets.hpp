#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

#include <string_view>

namespace net::tun::tcp {

constexpr std::string_view kLogTarget = "net::tun::tcp";

}  // namespace net::tun::tcp
