#pragma once
// The Trojan request header: the hex SHA-224 of the password, CR LF, the connect command, the
// target address and port, CR LF. The application's bytes follow it unframed.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"
#include "zbytes/bytes.hpp"

namespace net::trojan {

// The 56 lower-case hexadecimal digits of SHA-224 over the password's bytes.
std::string password_digest_hex(std::string_view password);

// The whole header as one chunk: 68 bytes for IPv4, 80 for IPv6, 65 + n for a host of n
// bytes. A host longer than 255 bytes fails with InvalidInput "trojan domain target too long".
common::IoResult<zbytes::Bytes> build_request_header(std::string_view password, const ProxyConnectParam& target);

}  // namespace net::trojan
