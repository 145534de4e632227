#pragma once
// An IPv4 or IPv6 address with a port, as connection records and the connector observer
// carry it.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpn_stack {

struct SocketAddr {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // An IPv4 address uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
    static SocketAddr v6(std::array<std::uint8_t, 16> octets, std::uint16_t port);
    // "192.0.2.1:80" or "[2001:db8::1]:443".
    static std::optional<SocketAddr> parse(std::string_view text);
    // From a sockaddr_in or sockaddr_in6; none for other families.
    static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr, socklen_t len);

    bool is_v4() const { return family == Family::V4; }
    // Standard notation: address, colon, port; an IPv6 address in square brackets.
    std::string to_string() const;

    bool operator==(const SocketAddr&) const = default;
};

}  // namespace vpn_stack
