/*
 * Holds a connection target as an IPv4 sockaddr, an IPv6 sockaddr or a domain with a port, and
 * converts, prints and compares it. The sockaddr forms keep their port in network byte order, so
 * it passes through ntohs on the way out, while the domain's port is used as it stands.
 */
#include "runtime/connect_addr.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace runtime {
namespace {

std::variant<sockaddr_in, sockaddr_in6, DomainAddr> kernel_form(const SocketAddr& addr) {
    sockaddr_storage storage{};
    addr.to_sockaddr(storage);
    if (addr.family == SocketAddr::Family::V4) {
        sockaddr_in v4{};
        // Copying the leading bytes avoids reading the storage through a pointer to another type.
        std::memcpy(&v4, &storage, sizeof v4);
        return v4;
    }
    sockaddr_in6 v6{};
    std::memcpy(&v6, &storage, sizeof v6);
    return v6;
}

}  // namespace

ConnectAddr::ConnectAddr(const SocketAddr& addr) : value_(kernel_form(addr)) {}

std::optional<SocketAddr> ConnectAddr::socket() const noexcept {
    if (const auto* a = v4()) {
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &a->sin_addr, octets.size());
        return SocketAddr::v4(octets, ntohs(a->sin_port));
    }
    if (const auto* a = v6()) {
        std::array<std::uint8_t, 16> octets{};
        std::memcpy(octets.data(), &a->sin6_addr, octets.size());
        return SocketAddr::v6(octets, ntohs(a->sin6_port));
    }
    return std::nullopt;
}

std::uint16_t ConnectAddr::port() const noexcept {
    if (const auto* a = v4()) return ntohs(a->sin_port);
    if (const auto* a = v6()) return ntohs(a->sin6_port);
    return domain()->port;
}

std::string ConnectAddr::to_string() const {
    if (const auto* d = domain()) {
        return fmt::format("{}:{}", d->host, d->port);
    }
    return socket()->to_string();
}

// Compares field by field, so IPv4 padding bytes never count. For IPv6, flow info and scope id do
// count: the same address and port with scope ids 2 and 3 are unequal.
bool operator==(const ConnectAddr& a, const ConnectAddr& b) noexcept {
    if (a.value_.index() != b.value_.index()) return false;
    if (const auto* x = a.v4()) {
        const auto* y = b.v4();
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (const auto* x = a.v6()) {
        const auto* y = b.v6();
        return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
               x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return *a.domain() == *b.domain();
}

}  // namespace runtime
