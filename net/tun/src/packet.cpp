/*
 * Builds and parses the IPv4/TCP packets exchanged with a tun device. On the way out, a flow id
 * and header fields become headers in a caller's buffer, in a new Bytes, or in the headroom of a
 * queued payload chunk. On the way in, the packet-information prefix has to be stripped before the
 * IPv4 and TCP headers are validated, and the packet itself is then cut down to its payload.
 * Unusable build arguments go to common::fatal, whereas bad input packets come back as
 * ParseFailure or false.
 */
#include "net/tun/packet.hpp"

#include <cstring>

#include "common/fatal.hpp"
#include "net/tun/big_endian.hpp"
#include "net/tun/checksum.hpp"

namespace net::tun::packet {

namespace {

constexpr std::string_view kLogTarget = "net::tun::packet";

// The data offset field counts 4-byte words, so an options length that is not a multiple of 4
// cannot be expressed; 12 bytes of options give a 32-byte header.
std::size_t tcp_header_len(const TcpHeaderFields& fields) {
    if (fields.options_len > kMaxTcpOptionsLen || fields.options_len % 4 != 0) {
        common::fatal(kLogTarget, "write tcp header");
    }
    return kTcpHeaderLen + fields.options_len;
}

// Prefix (when asked), IPv4 header and TCP header for a segment with `payload`, written to
// the front of `out`; returns their length.
std::size_t write_headers(std::span<std::uint8_t> out, const SocketId& id, const TcpHeaderFields& fields,
                          std::span<const std::uint8_t> payload, bool prefix) {
    const auto source = ipv4_of(id.source);
    const auto destination = ipv4_of(id.destination);
    std::size_t at = 0;
    if (prefix) {
        std::memcpy(out.data(), kPacketInfoPrefix.data(), kPrefixLen);
        at = kPrefixLen;
    }
    // The TCP length is needed before the IPv4 header is written, since the IPv4 total length
    // covers both headers and the payload. The prefix lies outside that total.
    const std::size_t tcp_len = tcp_header_len(fields);
    write_ipv4_header(out.subspan(at).first<kIpv4HeaderLen>(), source, destination, kProtocolTcp,
                      kIpv4HeaderLen + tcp_len + payload.size());
    at += kIpv4HeaderLen;
    at += write_tcp_header_with_fast_checksum_ipv4(source, destination, fields, payload, out.subspan(at));
    return at;
}

// Walks the options as kind, length, data. For the bytes 2 4 5 180 1 3 3 7 the index goes 0, 4, 5,
// 8 and the list is accepted; one that ends right after a kind needing a length is refused.
bool options_well_formed(std::span<const std::uint8_t> options) noexcept {
    std::size_t i = 0;
    while (i < options.size()) {
        const std::uint8_t kind = options[i];
        if (kind == 0) {
            return true;
        }
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= options.size()) {
            return false;
        }
        // The length counts the kind and length bytes themselves, so anything below 2 is invalid;
        // a length of 0 would also keep the index in place and the loop would not end.
        const std::size_t len = options[i + 1];
        if (len < 2 || i + len > options.size()) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

std::array<std::uint8_t, 4> ipv4_of(const std::optional<runtime::SocketAddr>& endpoint) {
    if (!endpoint || endpoint->family != runtime::SocketAddr::Family::V4) {
        common::fatal(kLogTarget, "tun packets are built for IPv4 flows only");
    }
    return {endpoint->address[0], endpoint->address[1], endpoint->address[2], endpoint->address[3]};
}

void write_ipv4_header(std::span<std::uint8_t, kIpv4HeaderLen> out, const std::array<std::uint8_t, 4>& source,
                       const std::array<std::uint8_t, 4>& destination, std::uint8_t protocol,
                       std::size_t total_length) {
    if (total_length > 0xffff) {
        common::fatal(kLogTarget, "ipv4 packet too long");
    }
    std::uint8_t* p = out.data();
    p[0] = 0x45;
    p[1] = 0;
    put16(p + 2, static_cast<std::uint16_t>(total_length));
    put16(p + 4, 0);
    // Sets the don't-fragment bit with a fragment offset of 0, which is why the identification
    // above can stay 0.
    put16(p + 6, 0x4000);
    p[8] = kTtl;
    p[9] = protocol;
    put16(p + 10, 0);
    std::memcpy(p + 12, source.data(), 4);
    std::memcpy(p + 16, destination.data(), 4);
    const std::uint16_t sum = checksum::ipv4_header(out);
    // Copied byte for byte instead of through put16: the checksum helper's result already lies in
    // memory in the order it has on the wire.
    std::memcpy(p + 10, &sum, 2);
}

namespace {

// The TCP header and its options with a zero checksum; returns its length.
std::size_t write_tcp_header_fields(const TcpHeaderFields& fields, std::span<std::uint8_t> out) {
    const std::size_t len = tcp_header_len(fields);
    if (out.size() < len) {
        common::fatal(kLogTarget, "write tcp header");
    }
    std::uint8_t* p = out.data();
    put16(p, fields.source_port);
    put16(p + 2, fields.destination_port);
    put32(p + 4, fields.seq);
    put32(p + 8, fields.ack);
    // The offset in words sits in the high four bits and NS in the lowest: a 32-byte header gives
    // 8 << 4 = 0x80, or 0x81 with NS.
    p[12] = static_cast<std::uint8_t>(((len / 4) << 4) | (fields.flags.ns ? 1 : 0));
    const TcpFlags& f = fields.flags;
    p[13] = static_cast<std::uint8_t>((f.fin ? 0x01 : 0) | (f.syn ? 0x02 : 0) | (f.rst ? 0x04 : 0) | (f.psh ? 0x08 : 0) |
                                      (f.ack ? 0x10 : 0) | (f.urg ? 0x20 : 0) | (f.ece ? 0x40 : 0) | (f.cwr ? 0x80 : 0));
    put16(p + 14, fields.window);
    put16(p + 16, 0);
    put16(p + 18, 0);
    std::memcpy(p + kTcpHeaderLen, fields.options.data(), fields.options_len);
    return len;
}

}  // namespace

// The fields go in first with a zero checksum, then the sum over addresses, header and payload
// replaces it. The payload is read but not written to `out`, so it must be the exact bytes that
// will follow the header.
std::size_t write_tcp_header_with_fast_checksum_ipv4(const std::array<std::uint8_t, 4>& source,
                                                     const std::array<std::uint8_t, 4>& destination,
                                                     const TcpHeaderFields& fields,
                                                     std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    const std::size_t len = write_tcp_header_fields(fields, out);
    const std::uint16_t sum = checksum::tcp_ipv4(source, destination, out.first(len), payload);
    std::memcpy(out.data() + 16, &sum, 2);
    return len;
}

std::array<std::uint8_t, kSuperPacketHeadersLen> super_packet_headers(const SocketId& id,
                                                                       const TcpHeaderFields& fields,
                                                                       std::size_t payload_len) {
    if (fields.options_len != 0 || payload_len == 0 || payload_len > kMaxSuperPacketPayload) {
        common::fatal(kLogTarget, "super-packet out of range");
    }
    const auto source = ipv4_of(id.source);
    const auto destination = ipv4_of(id.destination);
    std::array<std::uint8_t, kSuperPacketHeadersLen> out;
    const std::span<std::uint8_t> headers(out);
    write_ipv4_header(headers.first<kIpv4HeaderLen>(), source, destination, kProtocolTcp,
                      kSuperPacketHeadersLen + payload_len);
    write_tcp_header_fields(fields, headers.subspan(kIpv4HeaderLen));
    // Only the pseudo-header is summed, the partial value that checksum offload completes over the
    // TCP header and data. A 3000-byte payload counts as 20 + 3000 = 3020 here, while the IPv4
    // total length also includes its own header.
    const std::uint16_t pseudo =
        checksum::fold(checksum::pseudo_header_ipv4(source, destination, kTcpHeaderLen + payload_len));
    std::memcpy(out.data() + kIpv4HeaderLen + 16, &pseudo, 2);
    return out;
}

std::size_t control_packet_bytes(std::span<std::uint8_t> out, std::span<const std::uint8_t> header, bool prefix) {
    if (header.size() > kMaxControlHeaderLen || out.size() < kControlPacketBufferLen) {
        common::fatal(kLogTarget, "control packet header too large");
    }
    std::size_t at = 0;
    if (prefix) {
        std::memcpy(out.data(), kPacketInfoPrefix.data(), kPrefixLen);
        at = kPrefixLen;
    }
    std::memcpy(out.data() + at, header.data(), header.size());
    return at + header.size();
}

std::size_t build_control_packet(std::span<std::uint8_t, kControlPacketBufferLen> out, const SocketId& id,
                                 const TcpHeaderFields& fields, bool prefix) {
    std::array<std::uint8_t, kMaxControlHeaderLen> header;
    const std::size_t len = write_headers(header, id, fields, {}, false);
    return control_packet_bytes(out, std::span<const std::uint8_t>(header.data(), len), prefix);
}

// Equals what write_headers returns for the same fields, so a local chunk with this much headroom
// can take its headers in place in build_data_segment. The options length is used as given,
// without the check in tcp_header_len.
std::size_t data_header_len(const TcpHeaderFields& fields, bool prefix) noexcept {
    return (prefix ? kPrefixLen : 0) + kIpv4HeaderLen + kTcpHeaderLen + fields.options_len;
}

zbytes::Bytes build_data_segment(const SocketId& id, const TcpHeaderFields& fields, zbytes::BytesList& queue,
                                 std::size_t n, bool prefix) {
    std::array<std::uint8_t, kControlPacketBufferLen> header;
    std::size_t header_len = 0;
    bool in_place = false;
    {
        auto front = queue.front();
        if (!front || n == 0 || n > kMaxSegmentPayload || n > (*front)->len()) {
            common::fatal(kLogTarget, "data segment payload out of range");
        }
        const zbytes::Bytes& chunk = **front;
        header_len = write_headers(header, id, fields, chunk.as_slice().first(n), prefix);
        // The payload stays where it is only if the segment uses up the whole chunk, the chunk is
        // not remote and the headers fit in front of it; otherwise the bytes are copied.
        in_place = chunk.len() == n && !chunk.is_remote() && chunk.headroom() >= header_len;
    }
    const std::span<const std::uint8_t> headers(header.data(), header_len);
    if (in_place) {
        zbytes::Bytes packet = *queue.pop_front_chunk();
        (void)packet.try_prepend(headers);
        return packet;
    }
    // The bytes are copied before pop_front takes them off the queue. Whatever the chunk holds
    // beyond `n` stays queued: taking 1000 of 1500 bytes leaves 500.
    zbytes::Bytes packet = zbytes::Bytes::with_headroom(n, header_len);
    {
        auto front = queue.front();
        std::memcpy(packet.as_mut_slice().data(), (*front)->as_slice().data(), n);
    }
    queue.pop_front(n);
    if (!packet.try_prepend(headers)) {
        common::fatal(kLogTarget, "data segment headroom");
    }
    return packet;
}

zbytes::Bytes assemble_packet(std::span<const std::uint8_t> payload,
                              std::initializer_list<std::span<const std::uint8_t>> headers) {
    std::size_t room = 0;
    for (const auto& h : headers) {
        room += h.size();
    }
    zbytes::Bytes packet = zbytes::Bytes::with_headroom(payload.size(), room);
    if (!payload.empty()) {
        std::memcpy(packet.as_mut_slice().data(), payload.data(), payload.size());
    }
    // Prepending builds the packet backwards, so the last header goes on first: headers A, B give
    // A, B, payload.
    for (auto it = std::rbegin(headers); it != std::rend(headers); ++it) {
        if (!packet.try_prepend(*it)) {
            common::fatal(kLogTarget, "assemble packet headroom");
        }
    }
    return packet;
}

common::IoError icmp_header_error(std::string_view cause) {
    return common::IoError(common::IoErrorKind::InvalidInput,
                           fmt::format("build outer ICMP IPv4 header failed: {}", cause));
}

bool strip_packet_information(zbytes::Bytes& packet) {
    constexpr std::uint16_t kPacketStripped = 0x0001;  // TUN_PKT_STRIP
    const auto s = packet.as_slice();
    // The prefix carries flags in bytes 0-1 and the protocol in bytes 2-3. A packet the kernel
    // marked as cut short, or one whose protocol differs from that of `kPacketInfoPrefix`, is
    // refused and left unchanged.
    if (s.size() < kPrefixLen || (get16(s.data()) & kPacketStripped) != 0 ||
        get16(s.data() + 2) != get16(kPacketInfoPrefix.data() + 2)) {
        return false;
    }
    packet.pop_front(kPrefixLen);
    return true;
}

std::expected<Ipv4HeaderView, ParseFailure> parse_ipv4_header(std::span<const std::uint8_t> s) {
    if (s.size() < kIpv4HeaderLen) {
        return std::unexpected(ParseFailure::Malformed);
    }
    const std::size_t ihl = static_cast<std::size_t>(s[0] & 0x0f) * 4;
    const std::size_t total = get16(s.data() + 2);
    // `total` may be smaller than the buffer, since trailing bytes are tolerated, but the header
    // must fit in `total` and `total` in the buffer; parse_ipv4_tcp slices by these values.
    if ((s[0] >> 4) != 4 || ihl < kIpv4HeaderLen || ihl > s.size() || total < ihl || total > s.size()) {
        return std::unexpected(ParseFailure::Malformed);
    }
    return Ipv4HeaderView{ihl, total, s[9]};
}

std::expected<TunTcpSegment, ParseFailure> parse_ipv4_tcp(zbytes::Bytes packet) {
    const auto s = packet.as_slice();
    const auto header = parse_ipv4_header(s);
    if (!header) {
        return std::unexpected(header.error());
    }
    const std::size_t ihl = header->header_len;
    const std::size_t total = header->total_len;
    if (header->protocol != kProtocolTcp) {
        return std::unexpected(ParseFailure::NotTcp);
    }
    const auto tcp = s.subspan(ihl, total - ihl);
    if (tcp.size() < kTcpHeaderLen) {
        return std::unexpected(ParseFailure::Malformed);
    }
    const std::size_t doff = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (doff < kTcpHeaderLen || doff > tcp.size()) {
        return std::unexpected(ParseFailure::Malformed);
    }
    const auto options = tcp.subspan(kTcpHeaderLen, doff - kTcpHeaderLen);
    if (!options_well_formed(options)) {
        return std::unexpected(ParseFailure::Malformed);
    }
    TunTcpSegment seg;
    seg.source_port = get16(tcp.data());
    seg.destination_port = get16(tcp.data() + 2);
    seg.seq = get32(tcp.data() + 4);
    seg.ack = get32(tcp.data() + 8);
    seg.window = get16(tcp.data() + 14);
    seg.options_len = static_cast<std::uint8_t>(options.size());
    std::memcpy(seg.options.data(), options.data(), options.size());
    const std::uint8_t f = tcp[13];
    seg.flags = TcpFlags{.fin = (f & 0x01) != 0,
                         .syn = (f & 0x02) != 0,
                         .rst = (f & 0x04) != 0,
                         .psh = (f & 0x08) != 0,
                         .ack = (f & 0x10) != 0,
                         .urg = (f & 0x20) != 0,
                         .ece = (f & 0x40) != 0,
                         .cwr = (f & 0x80) != 0,
                         .ns = (tcp[12] & 0x01) != 0};
    // The id is seen from this side: the packet's destination becomes the source, so the same id
    // can be passed to the builders for replies without swapping.
    seg.id.source = runtime::SocketAddr::v4({s[16], s[17], s[18], s[19]}, seg.destination_port);
    seg.id.destination = runtime::SocketAddr::v4({s[12], s[13], s[14], s[15]}, seg.source_port);
    // The trailing bytes must go first, since `total` counts from the start of the packet. With
    // total 60, a 20-byte IPv4 header and a 32-byte TCP header, 8 payload bytes remain.
    packet.truncate(total);
    packet.pop_front(ihl + doff);
    seg.payload = std::move(packet);
    return seg;
}

}  // namespace net::tun::packet
