#pragma once
// The flow dispatcher of the TUN readers: each IPv4 packet read from the device goes to the
// inbox of its TCP flow (a new flow on a pure SYN, on the least-loaded worker of the engine's
// shared worker load), to the UDP
// thread, or is dropped. The table is shared by every reader thread and the engine; a reader
// is the only thread that ever waits here, when a queue it feeds is full.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "net/tun/fragments.hpp"
#include "net/tun/segment.hpp"
#include "net/tun_relay/socket_id_hash.hpp"
#include "net/tun_relay/udp_segment.hpp"
#include "runtime/channel.hpp"
#include "runtime/worker_load.hpp"
#include "zbytes/bytes.hpp"

namespace net::tun::nat_table {

// Segments a flow's inbox holds before its reader waits.
inline constexpr std::size_t kInboxCapacity = 128;
inline constexpr std::size_t kDefaultFlowCapacity = 4096;

// What `dispatch_ip_packet_inner` did with a packet.
inline constexpr int kDispatched = 0;  // delivered, or dropped after being logged
inline constexpr int kNotTcpOrUdp = 1;
inline constexpr int kMalformed = 2;

// The worker's side of one flow: its key, the shared closed flag and the inbox.
class TunTcpConnectionTaskInit {
public:
    TunTcpConnectionTaskInit(SocketId id, std::shared_ptr<std::atomic<bool>> closed,
                             runtime::Receiver<TunTcpSegment> inbox)
        : id(std::move(id)), closed_(std::move(closed)), inbox_(std::move(inbox)) {}

    // The oldest queued segment, or none when the inbox is empty or closed. Taking one from a
    // full inbox admits the oldest waiting reader's segment.
    std::optional<TunTcpSegment> try_recv();
    // Waits for the next segment; fails once the inbox is closed or every reader is gone.
    runtime::Receiver<TunTcpSegment>::Recv recv() noexcept { return inbox_.recv(); }
    bool is_closed() const noexcept { return closed_->load(std::memory_order_acquire); }

    SocketId id;

private:
    std::shared_ptr<std::atomic<bool>> closed_;
    runtime::Receiver<TunTcpSegment> inbox_;
};

// The message that announces a new flow to its worker.
struct TunTcpNewConnection {
    SocketId id;
    TunTcpConnectionTaskInit task;
};

// How often a reader found a queue full and had to wait.
struct StallCounters {
    std::atomic<std::uint64_t> inbox{0};
    std::atomic<std::uint64_t> udp{0};
    std::atomic<std::uint64_t> worker{0};
};

// The reader's side of one live flow.
class TunTcpConnectionDispatchEntry {
public:
    static std::pair<std::shared_ptr<TunTcpConnectionDispatchEntry>, TunTcpConnectionTaskInit> create(
        const SocketId& id, std::size_t worker);

    // Queues a segment; false when the flow is finished (closed flag or inbox gone). Waits
    // while the inbox is full; such waits are counted in `stalls` and logged.
    bool enqueue(TunTcpSegment segment, StallCounters* stalls = nullptr);
    void close() noexcept { closed_->store(true, std::memory_order_release); }
    bool is_closed() const noexcept { return closed_->load(std::memory_order_acquire); }

    const SocketId id;
    const std::size_t worker;

private:
    TunTcpConnectionDispatchEntry(SocketId id, std::size_t worker, std::shared_ptr<std::atomic<bool>> closed,
                                  runtime::Sender<TunTcpSegment> inbox)
        : id(std::move(id)), worker(worker), closed_(std::move(closed)), inbox_(std::move(inbox)) {}

    std::shared_ptr<std::atomic<bool>> closed_;
    runtime::Sender<TunTcpSegment> inbox_;
};

// The sending end of one worker's message channel, as the dispatcher sees it.
class TunWorkerChannel {
public:
    using SendResult = std::expected<void, runtime::SendError<TunTcpNewConnection>>;
    virtual ~TunWorkerChannel() = default;
    virtual SendResult try_send(TunTcpNewConnection message) = 0;
    virtual SendResult send_blocking(TunTcpNewConnection message) = 0;
};

// A worker channel whose message type has a `TunTcpNewConnection` alternative.
template <class Message>
class ChannelTunWorker final : public TunWorkerChannel {
public:
    explicit ChannelTunWorker(runtime::Sender<Message> sender) : sender_(std::move(sender)) {}

    SendResult try_send(TunTcpNewConnection message) override { return back(sender_.try_send(Message(std::move(message)))); }
    SendResult send_blocking(TunTcpNewConnection message) override {
        return back(sender_.send_blocking(Message(std::move(message))));
    }

private:
    static SendResult back(std::expected<void, runtime::SendError<Message>> r) {
        if (r) {
            return {};
        }
        return std::unexpected(runtime::SendError<TunTcpNewConnection>{
            r.error().error, std::get<TunTcpNewConnection>(std::move(r.error().value))});
    }

    runtime::Sender<Message> sender_;
};

class GlobalTunNatTable {
public:
    // Workers in worker order; `load` counts the live connections of the same workers (one
    // count per channel) and is shared with the engine's other roads to them.
    static std::shared_ptr<GlobalTunNatTable> create(std::vector<std::unique_ptr<TunWorkerChannel>> workers,
                                                     runtime::Sender<TunUdpSegment> udp,
                                                     std::shared_ptr<runtime::WorkerLoad> load,
                                                     std::size_t flow_capacity = kDefaultFlowCapacity);

    // One IPv4 packet without a packet-information prefix; see the code constants. A fragment
    // is held until its datagram is whole, which is then dispatched as one packet.
    int dispatch_ip_packet_inner(zbytes::Bytes packet);
    // Removes a live flow: sets its closed flag and gives back its worker's count once.
    void remove_flow(const SocketId& id);
    std::size_t flow_count() const;
    const StallCounters& stalls() const noexcept { return stalls_; }
    packet::ReassemblyCounters fragment_counters() const;
    // UDP datagrams dropped as a host's stack drops them (its UdpInErrors): a cut header, a
    // length field below 8 or beyond the packet, or a checksum that fails once the packet is
    // cut to a shorter length field.
    std::uint64_t malformed_udp() const noexcept { return malformed_udp_.load(std::memory_order_relaxed); }

private:
    GlobalTunNatTable(std::vector<std::unique_ptr<TunWorkerChannel>> workers, runtime::Sender<TunUdpSegment> udp,
                      std::shared_ptr<runtime::WorkerLoad> load, std::size_t flow_capacity);

    using EntryPtr = std::shared_ptr<TunTcpConnectionDispatchEntry>;
    struct Shard {
        std::mutex mu;
        std::unordered_map<SocketId, EntryPtr, SocketIdHash> flows;
    };
    static constexpr std::size_t kShards = 64;

    // The top bits pick the shard; the map inside uses the low ones.
    Shard& shard_of(const SocketId&, std::size_t hash) { return shards_[(static_cast<std::uint64_t>(hash) >> 58) % kShards]; }
    EntryPtr find(const SocketId& id);
    // Inserts unless present; returns the entry now in the map.
    EntryPtr insert_if_absent(const SocketId& id, EntryPtr entry);
    int dispatch_udp(zbytes::Bytes packet, std::size_t header_len, std::size_t total_len);
    int drop_malformed_udp();
    void dispatch_new_flow(TunTcpSegment segment);

    SocketIdHash hasher_;
    mutable std::array<Shard, kShards> shards_;
    std::vector<std::unique_ptr<TunWorkerChannel>> workers_;
    std::shared_ptr<runtime::WorkerLoad> load_;
    runtime::Sender<TunUdpSegment> udp_;
    StallCounters stalls_;
    // Fragments are rare: one lock for all readers.
    mutable std::mutex fragments_mu_;
    packet::Ipv4Reassembler fragments_;
    std::atomic<std::uint64_t> malformed_udp_{0};
};

// Sends on a bounded channel from a thread without a runtime: a full channel is counted in
// `stalls`, logged, and then waited for.
template <class T>
std::expected<void, runtime::SendError<T>> send_counting_stall(runtime::Sender<T>& sender, T value,
                                                               std::atomic<std::uint64_t>& stalls,
                                                               std::string_view what);

void log_stall(std::atomic<std::uint64_t>& stalls, std::string_view what);

template <class T>
std::expected<void, runtime::SendError<T>> send_counting_stall(runtime::Sender<T>& sender, T value,
                                                               std::atomic<std::uint64_t>& stalls,
                                                               std::string_view what) {
    auto sent = sender.try_send(std::move(value));
    if (sent || sent.error().error != runtime::ChannelError::Full) {
        return sent;
    }
    log_stall(stalls, what);
    return sender.send_blocking(std::move(sent.error().value));
}

}  // namespace net::tun::nat_table
