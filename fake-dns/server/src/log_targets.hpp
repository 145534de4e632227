#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

#include <string_view>

namespace fake_dns {

constexpr std::string_view kLogTarget = "vpn_stack::fake_dns";

}  // namespace fake_dns
