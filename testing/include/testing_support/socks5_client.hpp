#pragma once
// The client side of a SOCKS5 connect, for measuring peers that offer a SOCKS5 front.

#include <cstdint>

namespace testing_support {

// Asks the SOCKS5 server on the connected socket `fd` (no authentication) for a tunnel to
// 127.0.0.1:`port`; true once the server reports success.
bool socks5_connect_loopback(int fd, std::uint16_t port);

}  // namespace testing_support
