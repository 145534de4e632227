#pragma once
// The IPv4 packets the TUN side writes back into the device: the fixed 20-byte IPv4 header,
// TCP headers with their checksum, control packets built on the stack, data segments built
// in front of their payload chunk when it has the room (else copied), and a generic
// assembler for packets of other protocols. Also the reading of one IPv4 TCP packet into a
// `TunTcpSegment`. Only IPv4 is built; a flow with another family is a broken invariant.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "net/tun/segment.hpp"
#include "zbytes/bytes.hpp"
#include "zbytes/bytes_list.hpp"

namespace net::tun::packet {

inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr std::size_t kPrefixLen = 4;
inline constexpr std::uint8_t kTtl = 64;
inline constexpr std::uint8_t kProtocolTcp = 6;
// The packet-information header of a device opened without IFF_NO_PI: the kernel's struct
// tun_pi, flags 0 and then the protocol, ETH_P_IP (0x0800) in network order.
inline constexpr std::array<std::uint8_t, kPrefixLen> kPacketInfoPrefix = {0, 0, 0x08, 0x00};
// Room a TCP header is serialised into.
inline constexpr std::size_t kTcpHeaderBufferLen = 100;
// IPv4 plus TCP header of a control packet, at most.
inline constexpr std::size_t kMaxControlHeaderLen = 120;
// The stack buffer of one control packet, prefix included.
inline constexpr std::size_t kControlPacketBufferLen = kMaxControlHeaderLen + kPrefixLen;

// The header template the endpoint fills for every packet it sends.
struct TcpHeaderFields {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint16_t window = 0;
    std::array<std::uint8_t, kMaxTcpOptionsLen> options{};
    std::uint8_t options_len = 0;  // a multiple of 4
    TcpFlags flags;
};

// The IPv4 address of a flow endpoint; a missing or IPv6 endpoint is fatal.
std::array<std::uint8_t, 4> ipv4_of(const std::optional<runtime::SocketAddr>& endpoint);

// Writes the 20-byte IPv4 header (DF, TTL 64, id 0) with its checksum.
void write_ipv4_header(std::span<std::uint8_t, kIpv4HeaderLen> out, const std::array<std::uint8_t, 4>& source,
                       const std::array<std::uint8_t, 4>& destination, std::uint8_t protocol,
                       std::size_t total_length);

// Serialises the TCP header and its options into `out` (at least 100 bytes) with the
// checksum over pseudo-header, header and payload; returns the header length.
std::size_t write_tcp_header_with_fast_checksum_ipv4(const std::array<std::uint8_t, 4>& source,
                                                     const std::array<std::uint8_t, 4>& destination,
                                                     const TcpHeaderFields& fields,
                                                     std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

// The payload of one segment the endpoint sends at most.
inline constexpr std::size_t kMaxSegmentPayload = 1320;
// IPv4 and TCP headers of a super-packet: neither has options.
inline constexpr std::size_t kSuperPacketHeadersLen = kIpv4HeaderLen + kTcpHeaderLen;
// The payload of one super-packet at most: whole segments of the endpoint's size within the
// 65,535 bytes an IPv4 packet can state.
inline constexpr std::size_t kMaxSuperPacketPayload = (0xffff - kSuperPacketHeadersLen) / kMaxSegmentPayload * kMaxSegmentPayload;

// The headers of a super-packet of flow `id` carrying `payload_len` bytes (1 to
// kMaxSuperPacketPayload; `fields` without options), for a device that cuts it into
// segments: the TCP checksum holds only the pseudo-header sum, which the device completes
// over the header and payload of each segment.
std::array<std::uint8_t, kSuperPacketHeadersLen> super_packet_headers(const SocketId& id,
                                                                       const TcpHeaderFields& fields,
                                                                       std::size_t payload_len);

// Copies finished header bytes into `out` (at least 124 bytes), behind the prefix when
// asked; returns the packet length.
std::size_t control_packet_bytes(std::span<std::uint8_t> out, std::span<const std::uint8_t> header, bool prefix);

// A control packet (no payload) of flow `id` in `out`; returns its length.
std::size_t build_control_packet(std::span<std::uint8_t, kControlPacketBufferLen> out, const SocketId& id,
                                 const TcpHeaderFields& fields, bool prefix);

// Bytes in front of a data segment's payload: IPv4 + TCP header (+ prefix).
std::size_t data_header_len(const TcpHeaderFields& fields, bool prefix) noexcept;

// One data segment carrying the first `n` bytes of `queue` (1 ≤ n ≤ 1,320, not beyond its
// front chunk), consumed from the queue. Built in place when the front chunk is exactly n
// bytes, owned and has the header room; else copied into a new chunk with that headroom.
zbytes::Bytes build_data_segment(const SocketId& id, const TcpHeaderFields& fields, zbytes::BytesList& queue,
                                 std::size_t n, bool prefix);

// A packet from `payload` and two or three headers (outermost first): a new chunk with the
// headers' room in front, the payload copied in, the headers prepended innermost first.
zbytes::Bytes assemble_packet(std::span<const std::uint8_t> payload,
                              std::initializer_list<std::span<const std::uint8_t>> headers);

// The error the ICMP port-unreachable writer reports when its outer header can't be built.
common::IoError icmp_header_error(std::string_view cause);

// Why a packet could not be read as an IPv4 TCP segment.
enum class ParseFailure {
    Malformed,   // too short, not IPv4, bad header or option lengths
    NotTcp,      // a well-formed IPv4 packet of another protocol
};

// The bounds of a well-formed IPv4 header at the front of a packet (no prefix).
struct Ipv4HeaderView {
    std::size_t header_len = 0;
    // The total length the header states; never beyond the bytes at hand.
    std::size_t total_len = 0;
    std::uint8_t protocol = 0;
};
// Malformed when too short, not version 4, or the lengths don't fit the packet.
std::expected<Ipv4HeaderView, ParseFailure> parse_ipv4_header(std::span<const std::uint8_t> packet);

// Takes the packet information off the front of a packet read from a device that carries
// it; false when the packet is to be dropped: shorter than the prefix, of another protocol
// than IPv4, or cut by the kernel (TUN_PKT_STRIP: it was larger than the read).
bool strip_packet_information(zbytes::Bytes& packet);

// Reads the IPv4 and TCP headers (no prefix) and consumes them from the front of the
// packet's buffer, which becomes the segment's payload without a copy. `source` of the
// segment's flow is the packet's destination endpoint and `destination` its source.
std::expected<TunTcpSegment, ParseFailure> parse_ipv4_tcp(zbytes::Bytes packet);

}  // namespace net::tun::packet
