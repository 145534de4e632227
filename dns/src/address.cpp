/*
 * Converts IP and socket addresses between text, numbers and the system's sockaddr structures.
 * Address bytes stay in network order and are copied as they are, while ports and the IPv6 flow
 * information are held in host order and swapped on the way in and out. from_sockaddr and
 * to_sockaddr must therefore stay mirror images of each other.
 */
#include "dns/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace dns {

// The highest byte comes first: 0xC0000201 becomes 192.0.2.1.
IpAddress IpAddress::from_v4_number(std::uint32_t value) {
    return IpAddress(Ipv4Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    const std::string owned(text);
    Ipv4Bytes v4;
    if (inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return IpAddress(v4);
    Ipv6Bytes v6;
    if (inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return IpAddress(v6);
    return std::nullopt;
}

std::uint32_t IpAddress::v4_number() const {
    const auto& b = v4();
    // Each byte is widened before its shift; as a plain int, 192 << 24 would not fit.
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::string IpAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        inet_ntop(AF_INET, v4().data(), text, sizeof text);
    } else {
        inet_ntop(AF_INET6, v6().data(), text, sizeof text);
    }
    return text;
}

// The structure is chosen by family and copied whole, so the caller must supply as many bytes as
// that family's sockaddr has. Other families give nullopt.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        Ipv4Bytes bytes;
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return SocketAddress{IpAddress(bytes), ntohs(in.sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        Ipv6Bytes bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return SocketAddress{IpAddress(bytes), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id};
    }
    return std::nullopt;
}

// Returns the size of the structure actually written, the length that socket calls expect, not the
// size of the storage.
unsigned SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
    std::memset(&storage, 0, sizeof storage);
    if (ip.is_v4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, ip.v4().data(), 4);
        std::memcpy(&storage, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_flowinfo = htonl(flow_info);
    in6.sin6_scope_id = scope_id;
    std::memcpy(&in6.sin6_addr, ip.v6().data(), 16);
    std::memcpy(&storage, &in6, sizeof in6);
    return sizeof in6;
}

std::string SocketAddress::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    // The brackets keep the port apart from the colons of the address; the scope is not shown.
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace dns

// Hashes just the 4 or 16 address bytes, so equal addresses get equal hashes.
std::size_t std::hash<dns::IpAddress>::operator()(const dns::IpAddress& address) const noexcept {
    std::string_view bytes = address.is_v4()
        ? std::string_view(reinterpret_cast<const char*>(address.v4().data()), 4)
        : std::string_view(reinterpret_cast<const char*>(address.v6().data()), 16);
    return std::hash<std::string_view>{}(bytes);
}
