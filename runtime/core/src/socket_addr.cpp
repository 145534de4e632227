/*
 * Converts IP addresses with ports between a small value type and the socket API's structures, and
 * formats them as text. Ports are kept in host byte order and swapped at the boundary, while
 * address bytes stay in network order throughout. IPv6 flow information and scope id are not
 * carried over.
 */
#include "runtime/socket_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace runtime {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept {
    SocketAddr a;
    a.family = Family::V4;
    // Fills just the first four bytes, which are the ones to_sockaddr and to_string read for this
    // family.
    std::copy(octets.begin(), octets.end(), a.address.begin());
    a.port = port;
    return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) noexcept {
    SocketAddr a;
    a.family = Family::V6;
    a.address = octets;
    a.port = port;
    return a;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr, socklen_t len) noexcept {
    if (addr == nullptr) {
        return std::nullopt;
    }
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        // Copied into a local after the length check, so neither a short buffer nor the alignment
        // of the caller's pointer matters.
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &in.sin_addr, 4);
        return v4(octets, ntohs(in.sin_port));
    }
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        std::array<std::uint8_t, 16> octets{};
        std::memcpy(octets.data(), &in6.sin6_addr, 16);
        return v6(octets, ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const noexcept {
    // Clears the whole storage, so bytes beyond the copied structure are zero; the returned length
    // covers only that structure.
    out = sockaddr_storage{};
    if (family == Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, address.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
}

std::string SocketAddr::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == Family::V4) {
        ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        return fmt::format("{}:{}", text, port);
    }
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    // The brackets separate the port from the colons of the address.
    return fmt::format("[{}]:{}", text, port);
}

}  // namespace runtime
