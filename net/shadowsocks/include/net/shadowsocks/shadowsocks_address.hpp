#pragma once
// The target address at the start of a Shadowsocks stream, in the SOCKS5 address form:
// a type byte (1 IPv4, 3 domain, 4 IPv6), the address, then the port big-endian.

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"

namespace net::shadowsocks {

// A domain longer than 255 bytes fails with InvalidInput "domain is too long".
common::IoResult<std::vector<std::uint8_t>> encode_target_address(const ProxyConnectParam& target);

}  // namespace net::shadowsocks
