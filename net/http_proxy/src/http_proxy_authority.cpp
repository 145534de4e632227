/*
 * Turns the host-and-port text of a request into a connect target. parse_authority hands bracketed
 * text to its own parser; otherwise it cuts the port off at the last colon and tries the host as
 * an IPv4 literal, then as a name under the loopback alias domain, and last keeps it as a domain
 * name. The port and address helpers report failure as none, and their callers choose the
 * rejection message.
 */
#include "net/http_proxy/http_proxy_authority.hpp"

#include <arpa/inet.h>

#include <string>

#include "common/ascii.hpp"
#include "net/http_proxy/http_proxy_request.hpp"

namespace net::http_proxy {

namespace {

// Takes decimal digits after at most one '+'. Leading zeros pass, so "0080" gives 80; an empty
// text or a lone '+' gives none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit so that the value cannot wrap, however long the text: "65536"
        // reaches 6553, then 65536, and is refused.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<sockaddr_in> parse_v4(std::string_view text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton needs a terminated string, which a view does not promise, hence the copy. It takes
    // only the four-part dotted form, so "127.1" is no address here.
    if (inet_pton(AF_INET, std::string(text).c_str(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    return address;
}

std::optional<sockaddr_in6> parse_v6(std::string_view text, std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (inet_pton(AF_INET6, std::string(text).c_str(), &address.sin6_addr) != 1) {
        return std::nullopt;
    }
    return address;
}

using common::ascii_iequals;

bool is_loopback_alias(std::string_view host) noexcept {
    // Only this local view loses its trailing dots; the caller's host keeps them.
    while (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    if (host.size() < kLoopbackAliasDomain.size()) {
        return false;
    }
    const std::string_view tail = host.substr(host.size() - kLoopbackAliasDomain.size());
    if (!ascii_iequals(tail, kLoopbackAliasDomain)) {
        return false;
    }
    // The match must begin at a label boundary: "app.localtest.me" has a '.' before the tail and
    // passes, "notlocaltest.me" has a 't' there and fails. The size test comes first because the
    // bare domain has no character before the tail.
    return host.size() == tail.size() || host[host.size() - tail.size() - 1] == '.';
}

common::IoResult<ProxyConnectParam> bracketed(std::string_view text, std::optional<std::uint16_t> default_port) {
    // For "[::1]:8080" the bracket is found at 4, which leaves "::1" inside and ":8080" after it.
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) {
        return std::unexpected(invalid_http_proxy_request("invalid bracketed target"));
    }
    const std::string_view inside = text.substr(1, close - 1);
    if (inside.empty()) {
        return std::unexpected(invalid_http_proxy_request("target host is empty"));
    }
    std::uint16_t port = 0;
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) {
        if (!default_port) {
            return std::unexpected(invalid_http_proxy_request("CONNECT target must be host:port"));
        }
        port = *default_port;
    } else if (after.front() == ':') {
        const auto parsed = parse_port(after.substr(1));
        if (!parsed) {
            return std::unexpected(invalid_http_proxy_request("target port is invalid"));
        }
        port = *parsed;
    } else {
        return std::unexpected(invalid_http_proxy_request("invalid bracketed target"));
    }
    if (auto v6 = parse_v6(inside, port)) {
        return common::IoResult<ProxyConnectParam>(std::in_place, *v6);
    }
    if (auto v4 = parse_v4(inside, port)) {
        return common::IoResult<ProxyConnectParam>(std::in_place, *v4);
    }
    // A name in brackets ends up here, since only address literals are accepted between them.
    return std::unexpected(invalid_http_proxy_request("invalid bracketed target"));
}

}  // namespace

common::IoResult<ProxyConnectParam> parse_authority(std::string_view authority,
                                                    std::optional<std::uint16_t> default_port) {
    if (authority.starts_with('[')) {
        return bracketed(authority, default_port);
    }
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected(invalid_http_proxy_request("userinfo in http proxy target is not supported"));
    }
    std::string_view host = authority;
    std::uint16_t port = 0;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        if (colon == 0) {
            return std::unexpected(invalid_http_proxy_request("target host is empty"));
        }
        host = authority.substr(0, colon);
        // "example.com:443" leaves "example.com" and goes on. "::1" splits at its second colon and
        // leaves ":", so it is reported as an unbracketed IPv6 address instead of being read as
        // port 1.
        if (host.find(':') != std::string_view::npos) {
            return std::unexpected(invalid_http_proxy_request("ipv6 targets must use brackets"));
        }
        const auto parsed = parse_port(authority.substr(colon + 1));
        if (!parsed) {
            return std::unexpected(invalid_http_proxy_request("target port is invalid"));
        }
        port = *parsed;
    } else if (default_port) {
        port = *default_port;
    } else {
        return std::unexpected(invalid_http_proxy_request("CONNECT target must be host:port"));
    }
    if (auto v4 = parse_v4(host, port)) {
        return common::IoResult<ProxyConnectParam>(std::in_place, *v4);
    }
    if (is_loopback_alias(host)) {
        return common::IoResult<ProxyConnectParam>(std::in_place, *parse_v4("127.0.0.1", port));
    }
    return ProxyConnectParam::from_domain(SharedText(host), port);
}

}  // namespace net::http_proxy
