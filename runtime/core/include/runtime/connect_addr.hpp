#pragma once
// Where a connection is meant to go: an IPv4 or IPv6 socket address, or a host name with a
// port. One value travels from the inbound side through routing to the chain's stages and
// the connector; copies share the host text.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/shared_text.hpp"
#include "runtime/socket_addr.hpp"

namespace runtime {

// A host name with a port. The name is kept as given (never parsed, also when it is an
// address literal) and shared between copies.
struct DomainAddr {
    common::SharedText host;
    std::uint16_t port = 0;

    bool operator==(const DomainAddr&) const = default;
};

class ConnectAddr {
public:
    // A socket address; an IPv6 one gets no flow information and scope id.
    ConnectAddr(const SocketAddr& addr);
    // The kernel's forms, kept whole: an IPv6 address keeps its flow information and scope id.
    explicit ConnectAddr(const sockaddr_in& v4) : value_(v4) {}
    explicit ConnectAddr(const sockaddr_in6& v6) : value_(v6) {}
    ConnectAddr(DomainAddr domain) : value_(std::move(domain)) {}

    // A domain sharing the characters of `host`, even when `host` is an address literal.
    static ConnectAddr from_domain(common::SharedText host, std::uint16_t port) {
        return ConnectAddr(DomainAddr{std::move(host), port});
    }

    const sockaddr_in* v4() const noexcept { return std::get_if<sockaddr_in>(&value_); }
    const sockaddr_in6* v6() const noexcept { return std::get_if<sockaddr_in6>(&value_); }
    const DomainAddr* domain() const noexcept { return std::get_if<DomainAddr>(&value_); }
    // Address and port of an IPv4 or IPv6 target (without IPv6 flow information and scope
    // id); none for a domain.
    std::optional<SocketAddr> socket() const noexcept;
    std::uint16_t port() const noexcept;

    // "192.0.2.1:80", "[2001:db8::1]:443" or "host:port".
    std::string to_string() const;

    // Same kind and same value: address and port; for IPv6 also flow information and scope
    // id; for a domain the host's characters and the port.
    friend bool operator==(const ConnectAddr& a, const ConnectAddr& b) noexcept;

private:
    std::variant<sockaddr_in, sockaddr_in6, DomainAddr> value_;
};

}  // namespace runtime
