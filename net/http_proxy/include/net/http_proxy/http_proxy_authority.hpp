#pragma once
// The host-and-port part of a local proxy request (a CONNECT target, the authority of an
// "http://" URL or a Host value) turned into a connect target.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"

namespace net::http_proxy {

// Names under this public domain all resolve to 127.0.0.1; targets under it are connected to
// 127.0.0.1 directly instead of asking a resolver.
inline constexpr std::string_view kLoopbackAliasDomain = "localtest.me";

// `authority` is "host:port", "[v6]:port", "[v4]:port", or a host alone when
// `default_port` is given. Errors are of kind InvalidInput with the texts of a rejected
// request ("target port is invalid", "ipv6 targets must use brackets", ...).
common::IoResult<ProxyConnectParam> parse_authority(std::string_view authority,
                                                    std::optional<std::uint16_t> default_port);

}  // namespace net::http_proxy
