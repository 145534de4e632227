#pragma once
// The UDP NAT of the TUN side: each UDP flow from the device gets an outbound socket on the
// upstream interface and a read task that writes the replies back into the device as IPv4
// packets from the address the application sent to. Also writes ready-made UDP packets and
// ICMP port-unreachable messages into the device. Everything lives on the UDP thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "net/tun/device_writer.hpp"
#include "net/tun/segment.hpp"
#include "net/tun_relay/socket_id_hash.hpp"
#include "net/tun_relay/udp_segment.hpp"
#include "runtime/io/cancellation_token.hpp"
#include "runtime/io/udp.hpp"
#include "runtime/time.hpp"

namespace net::tun::udp {

inline constexpr std::size_t kDefaultCapacity = 4096;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};
// The device is opened with IFF_NO_PI: packets carry no packet-information prefix.
inline constexpr bool kDevicePacketInformation = false;
// Any UDP datagram over IPv4 fits, so a reply is never cut.
inline constexpr std::size_t kReplyBufferLen = 65535;

// Whether a send error says the upstream network is gone (then a fresh socket is tried).
bool network_gone(const common::IoError& error) noexcept;
// True when `cancel` is cancelled and the error is the one a closed socket reports.
bool cancelled_socket_read(const common::IoError& error, const runtime::CancellationToken& cancel) noexcept;

// One UDP packet from `id.source` to `id.destination` carrying `payload`.
common::IoResult<void> write_udp_packet_to_tun(TunPacketWriter& writer, const SocketId& id,
                                               std::span<const std::uint8_t> payload, bool prefix);

class TunUdpNatTable : public std::enable_shared_from_this<TunUdpNatTable> {
public:
    using Clock = std::function<runtime::Time()>;

    static std::shared_ptr<TunUdpNatTable> with_capacity_and_packet_information(
        std::shared_ptr<TunPacketWriter> writer, std::size_t capacity, runtime::Duration idle_timeout,
        bool packet_information);
    static std::shared_ptr<TunUdpNatTable> with_capacity(std::shared_ptr<TunPacketWriter> writer,
                                                         std::size_t capacity, runtime::Duration idle_timeout);
    static std::shared_ptr<TunUdpNatTable> new_with_packet_information(std::shared_ptr<TunPacketWriter> writer,
                                                                       bool packet_information);
    static std::shared_ptr<TunUdpNatTable> create(std::shared_ptr<TunPacketWriter> writer);

    // Relays the payload to `remote` on the flow's socket (made on first use); on the current
    // thread's runtime.
    common::IoResult<void> receive_udp_segment_with_remote_addr(TunUdpSegment segment,
                                                                const runtime::SocketAddr& remote);
    // The same with remote = the flow's `source`.
    common::IoResult<void> receive_udp_segment(TunUdpSegment segment);
    // Removes every entry idle for at least the idle time-out.
    void cleanup_expired();
    void remove_socket(const SocketId& id);
    void close_all_sockets();
    std::size_t connection_count() const noexcept { return entries_.size(); }

    common::IoResult<void> write_raw_udp_to_tun(const SocketId& id, std::span<const std::uint8_t> payload);
    // An ICMP port unreachable for a refused datagram (its UDP header values and payload
    // length), from `id.source` to `id.destination`.
    common::IoResult<void> write_icmp_v4_port_unreachable_to_tun(const SocketId& id, std::uint16_t source_port,
                                                                 std::uint16_t destination_port, std::uint16_t length,
                                                                 std::uint16_t checksum, std::size_t payload_len);
    // The same for a refused datagram as the dispatcher handed it over.
    common::IoResult<void> write_icmp_v4_port_unreachable_to_tun(const TunUdpSegment& refused);

    bool packet_information() const noexcept { return packet_information_; }
    // Where the table takes the time from; tests drive a fake clock.
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    runtime::Time now() const { return clock_(); }

private:
    struct Entry {
        runtime::SocketAddr remote;
        runtime::UdpSocket socket;
        std::shared_ptr<runtime::Time> last_activity;
        runtime::CancellationToken cancel;
    };

    TunUdpNatTable(std::shared_ptr<TunPacketWriter> writer, std::size_t capacity, runtime::Duration idle_timeout,
                   bool packet_information);

    common::IoResult<void> create_and_send(const SocketId& key, const runtime::SocketAddr& remote,
                                           std::span<const std::uint8_t> payload, runtime::Time t);
    static runtime::Task<void> udp_socket_read_task(std::weak_ptr<TunUdpNatTable> table, SocketId key,
                                                    runtime::SocketAddr remote, runtime::UdpSocket socket,
                                                    std::shared_ptr<runtime::Time> last_activity,
                                                    runtime::CancellationToken cancel, bool prefix,
                                                    std::shared_ptr<std::vector<std::uint8_t>> buffer);
    static void release(Entry& entry);

    runtime::Duration idle_timeout_;
    std::shared_ptr<TunPacketWriter> writer_;
    std::unordered_map<SocketId, Entry, SocketIdHash> entries_;
    bool packet_information_;
    Clock clock_ = &runtime::Time::now;
    // One reply buffer for every read task of the table: a task receives into it and writes
    // the reply out in the same poll, so no two tasks ever use it at once.
    std::shared_ptr<std::vector<std::uint8_t>> reply_buffer_;
};

}  // namespace net::tun::udp
