#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

namespace vpn_stack::load_balance {

constexpr const char* kLogTarget = "vpn_stack::load_balance";

}  // namespace vpn_stack::load_balance
