/*
 * Converts socket addresses between text, the system's sockaddr structures and one value type with
 * a family, 16 address bytes and a port. Address bytes stay in network order throughout, while the
 * port is held in host order. Input that can't be converted gives an empty optional.
 */
#include "vpn_stack/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace vpn_stack {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    // An IPv4 address fills the first four bytes; the other twelve stay zero.
    SocketAddr addr{Family::V4, {}, port};
    std::memcpy(addr.address.data(), octets.data(), octets.size());
    return addr;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) {
    return SocketAddr{Family::V6, octets, port};
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    // The last colon separates the port, because an IPv6 host has colons of its own.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be a number that fits 16 bits: "80x" stops early and "70000" is out
    // of range, so both are refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;

    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const std::string host_text(host);
    // Brackets alone choose the family. "::1:80" is split into "::1" and 80, then refused, because
    // the host is read as IPv4.
    SocketAddr addr{bracketed ? Family::V6 : Family::V4, {}, port};
    const int family = bracketed ? AF_INET6 : AF_INET;
    if (inet_pton(family, host_text.c_str(), addr.address.data()) != 1) return std::nullopt;
    return addr;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr) return std::nullopt;
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        // Copied into a local structure, so the caller's buffer needs no particular alignment.
        std::memcpy(&in, addr, sizeof in);
        SocketAddr out{Family::V4, {}, ntohs(in.sin_port)};
        std::memcpy(out.address.data(), &in.sin_addr, 4);
        return out;
    }
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        SocketAddr out{Family::V6, {}, ntohs(in6.sin6_port)};
        std::memcpy(out.address.data(), &in6.sin6_addr, 16);
        return out;
    }
    return std::nullopt;
}

std::string SocketAddr::to_string() const {
    // Sized for the longest IPv6 text, which also leaves room for any IPv4 text.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v4() ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    return is_v4() ? fmt::format("{}:{}", text, port) : fmt::format("[{}]:{}", text, port);
}

}  // namespace vpn_stack
