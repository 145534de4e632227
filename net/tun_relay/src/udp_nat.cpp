/*
 * Relays UDP between the TUN device and one socket per flow. An outgoing datagram finds or creates
 * the entry for its flow id and leaves through that entry's socket, while a read task started with
 * the entry turns replies into IPv4 packets for the device. Entry and task share the time of last
 * activity and a cancel token, and a table's tasks share one reply buffer. Nothing here takes a
 * lock, so the table and its tasks must run on the same thread. Entries end through release, which
 * stops the task and closes the socket; refused datagrams are answered with ICMP instead.
 */
#include "net/tun_relay/udp_nat.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "net/tun/big_endian.hpp"
#include "net/tun/checksum.hpp"
#include "net/tun/fragments.hpp"
#include "net/tun/packet.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"

namespace net::tun::udp {

namespace {

constexpr std::string_view kLogTarget = "net::tun::udp";
constexpr std::size_t kUdpHeaderLen = 8;
constexpr std::size_t kIcmpHeaderLen = 8;
constexpr std::size_t kMaxIpv4Payload = 65515;  // 65,535 minus the IPv4 header
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kProtocolIcmp = 1;

// A missing endpoint counts as IPv6 too, so once this is false the address may be dereferenced.
bool is_ipv6(const std::optional<runtime::SocketAddr>& a) { return !a || a->family != runtime::SocketAddr::Family::V4; }

common::IoError ipv6_unsupported() { return common::IoError(common::IoErrorKind::Unsupported, "tun UDP IPv6 is not supported"); }

// The checksum of an IPv4 UDP datagram to send, in memory order; 0 is sent as all ones.
std::uint16_t udp_checksum(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
                           std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
    const std::uint16_t c = checksum::udp_ipv4(source, destination, header, payload);
    // A field of 0 would say that no checksum was made; 0xffff is the same value in ones'
    // complement.
    return c == 0 ? 0xffff : c;
}

common::IoResult<void> write_one(TunPacketWriter& writer, const zbytes::Bytes& packet) {
    auto written = writer.write(packet.as_slice());
    if (!written) {
        return std::unexpected(written.error());
    }
    return {};
}

bool same_remote(const runtime::SocketAddr& a, const runtime::SocketAddr& b) { return a == b; }

// Identifications of the datagrams this process cuts into fragments.
std::atomic<std::uint16_t> next_fragmented_id{1};

// A datagram larger than the device's MTU goes to it as fragments, which the application's
// kernel puts back together, as a link of that MTU would carry it. `packet` starts with
// `prefix_len` bytes of packet information, which each fragment gets in front too.
common::IoResult<void> write_fragments(TunPacketWriter& writer, std::span<const std::uint8_t> packet,
                                       std::size_t prefix_len) {
    // The identification is taken once per datagram, since the receiver joins fragments that carry
    // the same one. The counter wraps at 16 bits.
    const auto fragments = packet::fragment_ipv4(packet.subspan(prefix_len), writer.mtu(),
                                                 next_fragmented_id.fetch_add(1, std::memory_order_relaxed));
    if (!fragments) {
        return common::io_fail(common::IoErrorKind::InvalidInput,
                               fmt::format("tun MTU {} is too small for a fragment", writer.mtu()));
    }
    // The first vector owns the bytes and the second only points at them, so both must live until
    // the write returns.
    std::vector<std::vector<std::uint8_t>> framed;
    std::vector<std::span<const std::uint8_t>> spans;
    framed.reserve(fragments->size());
    for (const auto& fragment : *fragments) {
        auto& one = framed.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(prefix_len));
        one.insert(one.end(), fragment.begin(), fragment.end());
        spans.emplace_back(one);
    }
    auto written = writer.write_vectored(spans);
    if (!written) {
        return std::unexpected(written.error());
    }
    return {};
}

}  // namespace

// Tells a lost network or route from other send errors, by the error's kind or by the system's
// code. The table keeps or retries a flow on the strength of this.
bool network_gone(const common::IoError& error) noexcept {
    if (error.kind() == common::IoErrorKind::NetworkUnreachable) {
        return true;
    }
    const auto code = error.raw_os_error();
    return code && (*code == ENETDOWN || *code == ENETUNREACH || *code == EHOSTUNREACH);
}

// Both conditions are needed: NotConnected without a cancel is a real failure and gets logged. It
// relies on release cancelling the token before it closes the socket.
bool cancelled_socket_read(const common::IoError& error, const runtime::CancellationToken& cancel) noexcept {
    return cancel.is_cancelled() && error.kind() == common::IoErrorKind::NotConnected;
}

// The id already points in the direction of the reply, so its source, the remote side, becomes the
// IP source. The prefix is the packet information some devices expect in front.
common::IoResult<void> write_udp_packet_to_tun(TunPacketWriter& writer, const SocketId& id,
                                               std::span<const std::uint8_t> payload, bool prefix) {
    if (is_ipv6(id.source) || is_ipv6(id.destination)) {
        return std::unexpected(ipv6_unsupported());
    }
    const std::size_t n = payload.size();
    // The largest payload is 65507 bytes: with the 8-byte header it makes 65515, and one byte more
    // is refused.
    if (n + kUdpHeaderLen > kMaxIpv4Payload) {
        return common::io_fail(common::IoErrorKind::InvalidInput,
                               fmt::format("build tun UDP IPv4 header failed: {}",
                                           fmt::format("payload of {} bytes does not fit an IPv4 packet", n)));
    }
    const auto source = packet::ipv4_of(id.source);
    const auto destination = packet::ipv4_of(id.destination);
    std::array<std::uint8_t, packet::kIpv4HeaderLen> ip{};
    packet::write_ipv4_header(ip, source, destination, kProtocolUdp, n + kUdpHeaderLen + packet::kIpv4HeaderLen);
    std::array<std::uint8_t, kUdpHeaderLen> udp{};
    put16(udp.data(), id.source->port);
    put16(udp.data() + 2, id.destination->port);
    put16(udp.data() + 4, static_cast<std::uint16_t>(n + kUdpHeaderLen));
    // Computed while the checksum field of the header is still zero, as the sum requires.
    const std::uint16_t sum = udp_checksum(source, destination, udp, payload);
    // The sum is already in memory order, so it is copied as it stands; put16 would order its
    // bytes again.
    std::memcpy(udp.data() + 6, &sum, 2);
    const zbytes::Bytes packet = prefix ? packet::assemble_packet(payload, {packet::kPacketInfoPrefix, ip, udp})
                                        : packet::assemble_packet(payload, {ip, udp});
    const std::size_t prefix_len = prefix ? packet::kPrefixLen : 0;
    // The prefix does not count towards the MTU. At an MTU of 1500, a payload of 1472 gives 1500
    // bytes and goes out whole, while 1473 gives 1501 and is fragmented.
    if (packet.len() - prefix_len <= writer.mtu()) {
        return write_one(writer, packet);
    }
    return write_fragments(writer, packet.as_slice(), prefix_len);
}

TunUdpNatTable::TunUdpNatTable(std::shared_ptr<TunPacketWriter> writer, std::size_t capacity,
                               runtime::Duration idle_timeout, bool packet_information)
    : idle_timeout_(idle_timeout),
      writer_(std::move(writer)),
      entries_(capacity, SocketIdHash::random()),
      packet_information_(packet_information),
      reply_buffer_(std::make_shared<std::vector<std::uint8_t>>(kReplyBufferLen)) {}

// The other factories end here. The table must be owned by a shared_ptr, because create_and_send
// gives its tasks weak_from_this(); without an owner that pointer is empty and a task would stop
// at its first reply.
std::shared_ptr<TunUdpNatTable> TunUdpNatTable::with_capacity_and_packet_information(
    std::shared_ptr<TunPacketWriter> writer, std::size_t capacity, runtime::Duration idle_timeout,
    bool packet_information) {
    return std::shared_ptr<TunUdpNatTable>(
        new TunUdpNatTable(std::move(writer), capacity, idle_timeout, packet_information));
}

std::shared_ptr<TunUdpNatTable> TunUdpNatTable::with_capacity(std::shared_ptr<TunPacketWriter> writer,
                                                              std::size_t capacity, runtime::Duration idle_timeout) {
    return with_capacity_and_packet_information(std::move(writer), capacity, idle_timeout, kDevicePacketInformation);
}

std::shared_ptr<TunUdpNatTable> TunUdpNatTable::new_with_packet_information(std::shared_ptr<TunPacketWriter> writer,
                                                                            bool packet_information) {
    return with_capacity_and_packet_information(std::move(writer), kDefaultCapacity, kDefaultIdleTimeout,
                                                packet_information);
}

std::shared_ptr<TunUdpNatTable> TunUdpNatTable::create(std::shared_ptr<TunPacketWriter> writer) {
    return new_with_packet_information(std::move(writer), kDevicePacketInformation);
}

// By default the datagram goes to the address the application sent it to, which is the id's
// source.
common::IoResult<void> TunUdpNatTable::receive_udp_segment(TunUdpSegment segment) {
    if (!segment.id.source) {
        return std::unexpected(ipv6_unsupported());
    }
    const runtime::SocketAddr remote = *segment.id.source;
    return receive_udp_segment_with_remote_addr(std::move(segment), remote);
}

// The remote may differ from the id's source. Replies are still written under the id, so the
// application sees them come from the address it used.
common::IoResult<void> TunUdpNatTable::receive_udp_segment_with_remote_addr(TunUdpSegment segment,
                                                                            const runtime::SocketAddr& remote) {
    const runtime::Time t = now();
    const auto payload = segment.payload.as_slice();
    auto it = entries_.empty() ? entries_.end() : entries_.find(segment.id);
    // A socket is reused only for the same remote, because its read task accepts replies from that
    // one alone.
    if (it != entries_.end() && same_remote(it->second.remote, remote)) {
        auto sent = it->second.socket.send_to(payload, remote);
        if (sent) {
            *it->second.last_activity = t;
            return {};
        }
        // The entry goes in either case, which makes the iterator invalid; only the key, the
        // payload and the remote are used after this.
        remove_socket(segment.id);
        // Other errors go to the caller, and the flow's next datagram starts with a new socket.
        if (!network_gone(sent.error())) {
            return std::unexpected(sent.error());
        }
        // The network moved: one more try on a fresh socket on the current upstream.
        return create_and_send(segment.id, remote, payload, t);
    }
    // The flow now goes to another remote, so the old socket and its task are ended before the key
    // is used again.
    if (it != entries_.end()) {
        remove_socket(segment.id);
    }
    return create_and_send(segment.id, remote, payload, t);
}

// Opens a flow and sends its first datagram. Callers remove an existing entry first, since
// overwriting one would skip its release.
common::IoResult<void> TunUdpNatTable::create_and_send(const SocketId& key, const runtime::SocketAddr& remote,
                                                       std::span<const std::uint8_t> payload, runtime::Time t) {
    if (remote.family != runtime::SocketAddr::Family::V4) {
        return std::unexpected(ipv6_unsupported());
    }
    // Port 0 lets the system choose, so each flow gets a local port of its own.
    auto socket = runtime::UdpSocket::bind(runtime::SocketAddr::v4({0, 0, 0, 0}, 0));
    if (!socket) {
        return std::unexpected(socket.error());
    }
    Entry entry{remote, *socket, std::make_shared<runtime::Time>(t), runtime::CancellationToken()};
    // A full task table refuses the flow instead of ending the process.
    auto spawned = runtime::try_spawn(udp_socket_read_task(weak_from_this(), key, remote, entry.socket,
                                                           entry.last_activity, entry.cancel, packet_information_,
                                                           reply_buffer_));
    if (!spawned) {
        release(entry);
        return common::io_fail(common::IoErrorKind::Other, fmt::format("tun UDP flow refused: {}", spawned.error().what()));
    }
    entries_.insert_or_assign(key, std::move(entry));
    // The entry has been moved into the table, so the send goes through the local handle of the
    // same socket.
    auto sent = socket->send_to(payload, remote);
    if (sent) {
        *entries_.at(key).last_activity = t;
        return {};
    }
    // After a network loss the entry stays, although the error is returned. The flow's next
    // datagram then fails on the old socket, or gets through if the network is back, and a failure
    // leads to the retry on a fresh one.
    if (!network_gone(sent.error())) {
        remove_socket(key);
    }
    return std::unexpected(sent.error());
}

// Takes its arguments by value, so they stay valid in the coroutine after the entry is erased. The
// weak pointer lets the table be destroyed while the task waits.
runtime::Task<void> TunUdpNatTable::udp_socket_read_task(std::weak_ptr<TunUdpNatTable> table, SocketId key,
                                                         runtime::SocketAddr remote, runtime::UdpSocket socket,
                                                         std::shared_ptr<runtime::Time> last_activity,
                                                         runtime::CancellationToken cancel, bool prefix,
                                                         std::shared_ptr<std::vector<std::uint8_t>> buffer) {
    std::array<runtime::UdpRecvMeta, 1> meta{};
    while (!cancel.is_cancelled()) {
        // Waits for a datagram or the cancel, whichever comes first; index 1 is the cancel and
        // ends the task without a log line.
        auto got = co_await runtime::select(socket.recv_batch(meta, 1, *buffer), cancel.wait_cancelled());
        if (got.index() == 1) {
            co_return;
        }
        auto& received = std::get<0>(got);
        // Locked only after the wait and let go at the end of each round, so a sleeping task does
        // not keep the table alive.
        auto owner = table.lock();
        if (!owner) {
            co_return;
        }
        if (!received) {
            if (cancelled_socket_read(received.error(), cancel)) {
                co_return;
            }
            LOG_WARN(kLogTarget, "[tun udp nat_table] tun UDP socket recv failed for {}: {}", key,
                     received.error().to_string());
            // This also cancels the token of the running task, which returns right after.
            owner->remove_socket(key);
            co_return;
        }
        // The socket is not tied to one peer, so datagrams from other addresses are dropped here.
        // They do not refresh the idle time either.
        if (*received == 0 || !same_remote(meta[0].source, remote)) {
            continue;
        }
        *last_activity = owner->now();
        // There must be no co_await between here and the write: the buffer is shared, and another
        // flow's read could overwrite the reply during a suspension.
        const auto reply = std::span<const std::uint8_t>(*buffer).first(meta[0].len);
        if (auto written = write_udp_packet_to_tun(*owner->writer_, key, reply, prefix); !written) {
            LOG_WARN(kLogTarget, "[tun udp nat_table] tun UDP write-back failed for {}: {}", key,
                     written.error().to_string());
            owner->remove_socket(key);
            co_return;
        }
    }
}

// The cancel comes first, so a read that fails because of the close finds the token set and ends
// quietly.
void TunUdpNatTable::release(Entry& entry) {
    entry.cancel.cancel();
    entry.socket.close();
}

// An unknown id is ignored. The entry leaves the map before it is released, so code woken by the
// cancel no longer finds it there.
void TunUdpNatTable::remove_socket(const SocketId& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        return;
    }
    Entry entry = std::move(it->second);
    entries_.erase(it);
    release(entry);
}

void TunUdpNatTable::close_all_sockets() {
    auto former = std::move(entries_);
    // A moved-from map need not be empty, so it is cleared to leave the table ready for new flows.
    entries_.clear();
    for (auto& [id, entry] : former) {
        release(entry);
    }
}

// The activity time is shared with the read task, so both sent datagrams and accepted replies keep
// a flow alive. With a timeout of 60 seconds, 59 idle seconds keep it and 60 remove it.
void TunUdpNatTable::cleanup_expired() {
    const runtime::Time t = now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (t.duration_since_time(*it->second.last_activity) >= idle_timeout_) {
            Entry entry = std::move(it->second);
            // erase returns the following entry, so this branch must not advance the iterator
            // again.
            it = entries_.erase(it);
            release(entry);
        } else {
            ++it;
        }
    }
}

// Needs no entry for the flow and does not refresh its idle time.
common::IoResult<void> TunUdpNatTable::write_raw_udp_to_tun(const SocketId& id, std::span<const std::uint8_t> payload) {
    return write_udp_packet_to_tun(*writer_, id, payload, packet_information_);
}

// Tells the application that its datagram was refused. The id is in the reply direction, while the
// ports, length and checksum are those of the refused datagram and are quoted as received.
common::IoResult<void> TunUdpNatTable::write_icmp_v4_port_unreachable_to_tun(const SocketId& id,
                                                                              std::uint16_t source_port,
                                                                              std::uint16_t destination_port,
                                                                              std::uint16_t length,
                                                                              std::uint16_t checksum,
                                                                              std::size_t payload_len) {
    if (is_ipv6(id.source) || is_ipv6(id.destination)) {
        return common::io_fail(common::IoErrorKind::Unsupported, "tun ICMPv4 reject only supports IPv4");
    }
    if (payload_len + kUdpHeaderLen > 0xffff) {
        return common::io_fail(common::IoErrorKind::InvalidInput, "embedded UDP payload too large");
    }
    // Sums from 65516 to 65535 would fit the UDP length field but not a packet with its 20-byte
    // IPv4 header, hence the second limit.
    if (payload_len + kUdpHeaderLen > kMaxIpv4Payload) {
        return common::io_fail(common::IoErrorKind::InvalidInput,
                               fmt::format("build embedded IPv4 header for ICMP reject failed: {}",
                                           fmt::format("payload of {} bytes does not fit an IPv4 packet", payload_len)));
    }
    const auto remote = packet::ipv4_of(id.source);
    const auto application = packet::ipv4_of(id.destination);
    // The refused datagram's first 28 bytes as the application sent them.
    std::array<std::uint8_t, packet::kIpv4HeaderLen + kUdpHeaderLen> embedded{};
    // The quoted header runs from the application to the remote and gives the full size of the
    // refused datagram, not of the quoted part: 128 for a payload of 100.
    packet::write_ipv4_header(std::span<std::uint8_t, packet::kIpv4HeaderLen>(embedded.data(), packet::kIpv4HeaderLen),
                              application, remote, kProtocolUdp, payload_len + kUdpHeaderLen + packet::kIpv4HeaderLen);
    // The UDP header starts at byte 20, right behind the IPv4 header.
    put16(embedded.data() + 20, source_port);
    put16(embedded.data() + 22, destination_port);
    put16(embedded.data() + 24, length);
    put16(embedded.data() + 26, checksum);

    // Type 3 with code 3 is ICMP's port unreachable. The checksum bytes stay zero until the sum is
    // made.
    std::array<std::uint8_t, kIcmpHeaderLen> icmp{3, 3, 0, 0, 0, 0, 0, 0};
    // The ICMP checksum covers its header and the quoted bytes, so the sum of the first is carried
    // into the second. The 8-byte header is even, which keeps the 16-bit words aligned across the
    // two.
    const std::uint16_t sum =
        static_cast<std::uint16_t>(~checksum::fold(checksum::sum_scalar(embedded, checksum::sum_scalar(icmp, 0))));
    std::memcpy(icmp.data() + 2, &sum, 2);

    std::array<std::uint8_t, packet::kIpv4HeaderLen> outer{};
    // Sent in the remote's name, so the application's system can match it to the socket that sent
    // the datagram.
    packet::write_ipv4_header(outer, remote, application, kProtocolIcmp,
                              packet::kIpv4HeaderLen + kIcmpHeaderLen + embedded.size());
    const zbytes::Bytes packet = packet_information_
                                     ? packet::assemble_packet(embedded, {packet::kPacketInfoPrefix, outer, icmp})
                                     : packet::assemble_packet(embedded, {outer, icmp});
    // The packet is always 20 + 8 + 28 = 56 bytes without the prefix, so it is written whole with
    // no MTU test.
    return write_one(*writer_, packet);
}

common::IoResult<void> TunUdpNatTable::write_icmp_v4_port_unreachable_to_tun(const TunUdpSegment& refused) {
    // The payload must still be in the segment, because its length is read from there.
    return write_icmp_v4_port_unreachable_to_tun(refused.id, refused.source_port, refused.destination_port,
                                                 refused.length, refused.checksum, refused.payload.len());
}

}  // namespace net::tun::udp
