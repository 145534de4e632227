#pragma once
// An IPv4 or IPv6 address with a port, convertible to and from the kernel's sockaddr forms.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace runtime {

struct SocketAddr {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // An IPv4 address uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept;
    static SocketAddr v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) noexcept;
    // From a sockaddr_in or sockaddr_in6; none for other families or a short length.
    static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr, socklen_t len) noexcept;
    // The sockaddr form and its length, ready for connect or bind.
    socklen_t to_sockaddr(sockaddr_storage& out) const noexcept;

    // Address, colon, port; an IPv6 address in square brackets: "[2001:db8::1]:443".
    std::string to_string() const;

    bool operator==(const SocketAddr&) const = default;
};

}  // namespace runtime
