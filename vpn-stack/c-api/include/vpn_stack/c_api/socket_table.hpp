#pragma once
// This process's TCP and UDP sockets from the kernel's tables (/proc/self/net/{tcp,tcp6,udp,
// udp6}), kept when one of this process's descriptors holds the socket's inode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpn_stack::ffi {

struct OwnSocket {
    // 1 TCP, 2 UDP.
    std::uint8_t protocol = 0;
    std::string local_address;
    std::string remote_address;
    std::string state;
};

// TCP before UDP, IPv4 before IPv6, each table in the kernel's order.
common::Result<std::vector<OwnSocket>> read_own_sockets();

// The name of a kernel TCP state number as the diagnostics spell it.
std::string_view tcp_state_name(int state);

}  // namespace vpn_stack::ffi
