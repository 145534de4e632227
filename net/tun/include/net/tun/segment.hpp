#pragma once
// The key of a TUN flow and one parsed TCP segment of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "runtime/socket_addr.hpp"
#include "zbytes/bytes.hpp"

namespace net::tun {

// `source` is the endpoint the application connected to (the endpoint impersonates it and
// sends from it); `destination` is the application's own endpoint.
struct SocketId {
    std::optional<runtime::SocketAddr> source;
    std::optional<runtime::SocketAddr> destination;

    // "SocketId { source: 198.18.0.9:443, destination: 198.18.0.1:50000 }"
    std::string debug_string() const;

    bool operator==(const SocketId&) const = default;
};

inline constexpr std::size_t kMaxTcpOptionsLen = 40;

// The nine flag bits of a TCP header.
struct TcpFlags {
    bool fin = false;
    bool syn = false;
    bool rst = false;
    bool psh = false;
    bool ack = false;
    bool urg = false;
    bool ece = false;
    bool cwr = false;
    bool ns = false;

    bool operator==(const TcpFlags&) const = default;
};

struct TunTcpSegment {
    SocketId id;
    // The TCP payload; the IPv4 and TCP headers have been consumed from the front.
    zbytes::Bytes payload;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    // As received, not scaled.
    std::uint16_t window = 0;
    std::array<std::uint8_t, kMaxTcpOptionsLen> options{};
    std::uint8_t options_len = 0;
    TcpFlags flags;
};

}  // namespace net::tun

template <>
struct fmt::formatter<net::tun::SocketId> : fmt::formatter<std::string_view> {
    auto format(const net::tun::SocketId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.debug_string(), ctx);
    }
};
