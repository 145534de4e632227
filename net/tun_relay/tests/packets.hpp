#pragma once
// IPv4 packets as an application would write them into the device.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/tun/big_endian.hpp"
#include "zbytes/bytes.hpp"

namespace net::tun::relay_testing {

struct TcpPacketSpec {
    std::array<std::uint8_t, 4> src{198, 18, 0, 1};
    std::array<std::uint8_t, 4> dst{198, 18, 0, 9};
    std::uint16_t sport = 50000;
    std::uint16_t dport = 443;
    std::uint32_t seq = 1000;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0x02;  // SYN
    std::uint8_t data_offset = 5;
    std::string payload;
};

// The IPv4 header only (checksums are not checked by the dispatcher).
inline std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::array<std::uint8_t, 4> src,
                                      std::array<std::uint8_t, 4> dst, std::size_t body_len) {
    std::vector<std::uint8_t> p(20 + body_len);
    p[0] = 0x45;
    put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = protocol;
    std::memcpy(p.data() + 12, src.data(), 4);
    std::memcpy(p.data() + 16, dst.data(), 4);
    return p;
}

inline std::vector<std::uint8_t> tcp_packet(const TcpPacketSpec& s) {
    const std::size_t header = std::max<std::size_t>(20, s.data_offset * 4u);
    auto p = ipv4(6, s.src, s.dst, header + s.payload.size());
    std::uint8_t* t = p.data() + 20;
    put16(t, s.sport);
    put16(t + 2, s.dport);
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    t[12] = static_cast<std::uint8_t>(s.data_offset << 4);
    t[13] = s.flags;
    put16(t + 14, 0xffff);
    std::memcpy(t + header, s.payload.data(), s.payload.size());
    return p;
}

inline std::vector<std::uint8_t> udp_packet(std::array<std::uint8_t, 4> src, std::uint16_t sport,
                                            std::array<std::uint8_t, 4> dst, std::uint16_t dport,
                                            const std::string& payload) {
    auto p = ipv4(17, src, dst, 8 + payload.size());
    std::uint8_t* u = p.data() + 20;
    put16(u, sport);
    put16(u + 2, dport);
    put16(u + 4, static_cast<std::uint16_t>(8 + payload.size()));
    put16(u + 6, 0xbeef);
    std::memcpy(u + 8, payload.data(), payload.size());
    return p;
}

// The 16-bit one's complement sum of `bytes` taken as big-endian words, folded.
inline std::uint32_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// Sets the length field of a `udp_packet` to `length` and its checksum to the one a sender
// writes for a datagram of the first `covered` bytes (none when 0).
inline void set_udp_length(std::vector<std::uint8_t>& p, std::uint16_t length, std::size_t covered) {
    std::uint8_t* u = p.data() + 20;
    put16(u + 4, length);
    put16(u + 6, 0);
    if (covered == 0) return;
    std::uint8_t pseudo[12] = {};
    std::memcpy(pseudo, p.data() + 12, 8);
    pseudo[9] = 17;
    put16(pseudo + 10, static_cast<std::uint16_t>(covered));
    const auto sum = static_cast<std::uint16_t>(~ones_sum(u, covered, ones_sum(pseudo, 12)));
    put16(u + 6, sum == 0 ? 0xffff : sum);
}

inline zbytes::Bytes bytes_of(const std::vector<std::uint8_t>& v) { return zbytes::Bytes::from_vec_with_start(v, 0); }

inline std::string text_of(const zbytes::Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.as_slice().data()), b.len());
}

}  // namespace net::tun::relay_testing
