/*
 * Converts IP addresses between number, text, socket-address and byte forms, and hashes them. The
 * conversions meet in a 4-byte or 16-byte array in network order, and is_v4() decides which of the
 * two the text and hash code reads.
 */
#include "dns/message/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

namespace dns {

IpAddress IpAddress::from_v4_number(std::uint32_t value) {
    return IpAddress(Ipv4Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string owned(text);
    Ipv4Bytes v4;
    if (inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return IpAddress(v4);
    Ipv6Bytes v6;
    if (inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return IpAddress(v6);
    return std::nullopt;
}

std::uint32_t IpAddress::v4_number() const {
    const auto& b = v4();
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

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        // The family decides how many bytes are copied, so the caller's storage must hold that
        // family's whole structure. Port and scope id are dropped.
        std::memcpy(&in, address, sizeof in);
        Ipv4Bytes bytes;
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return IpAddress(bytes);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        Ipv6Bytes bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return IpAddress(bytes);
    }
    return std::nullopt;
}

}  // namespace dns

std::size_t std::hash<dns::IpAddress>::operator()(const dns::IpAddress& address) const noexcept {
    // The view borrows the address's own bytes, which is enough because hashing ends before the
    // return.
    std::string_view bytes = address.is_v4()
        ? std::string_view(reinterpret_cast<const char*>(address.v4().data()), 4)
        : std::string_view(reinterpret_cast<const char*>(address.v6().data()), 16);
    return std::hash<std::string_view>{}(bytes);
}
