#pragma once
// IP addresses as plain values: ordered (every IPv4 address before every IPv6 address,
// then by bytes), hashable and printable.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct sockaddr;

namespace dns {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

class IpAddress {
public:
    IpAddress() : bytes_(Ipv4Bytes{}) {}
    IpAddress(Ipv4Bytes v4) : bytes_(v4) {}
    IpAddress(Ipv6Bytes v6) : bytes_(v6) {}

    static IpAddress from_v4_number(std::uint32_t value);
    // Accepts the usual text forms of both families; no zone, no brackets.
    static std::optional<IpAddress> parse(std::string_view text);
    // The address of a sockaddr_in or sockaddr_in6; none for other families.
    static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

    bool is_v4() const { return bytes_.index() == 0; }
    bool is_v6() const { return bytes_.index() == 1; }
    const Ipv4Bytes& v4() const { return std::get<Ipv4Bytes>(bytes_); }
    const Ipv6Bytes& v6() const { return std::get<Ipv6Bytes>(bytes_); }
    // The IPv4 address as a number, first octet most significant.
    std::uint32_t v4_number() const;

    std::string to_string() const;

    auto operator<=>(const IpAddress&) const = default;
    bool operator==(const IpAddress&) const = default;

private:
    std::variant<Ipv4Bytes, Ipv6Bytes> bytes_;
};

}  // namespace dns

template <>
struct std::hash<dns::IpAddress> {
    std::size_t operator()(const dns::IpAddress& address) const noexcept;
};
