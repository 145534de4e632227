/*
 * Sorts the IPv4 packets read from a TUN device into flows. UDP datagrams all go down one channel
 * to the UDP thread, while each TCP flow has a table entry with its own inbox and a worker chosen
 * by load. A TCP segment goes to the inbox of its flow, and only a SYN without ACK may open a new
 * one. The table is split into shards with a mutex each, fragments sit behind another mutex and
 * the counters are atomic, so several readers can dispatch at once. A new flow is inserted,
 * counted, given its SYN and then announced to the worker, in that order, so that remove_flow can
 * undo a failure at the later steps.
 */
#include "net/tun_relay/nat_table.hpp"

#include <bit>
#include <cstring>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "net/tun/big_endian.hpp"
#include "net/tun/checksum.hpp"
#include "net/tun/packet.hpp"

namespace net::tun::nat_table {

namespace {

constexpr std::string_view kLogTarget = "net::tun::nat_table";
constexpr std::size_t kUdpHeaderLen = 8;
constexpr std::uint8_t kProtocolUdp = 17;

}  // namespace

// The channel's reason for having no segment is dropped: the caller sees only nullopt.
std::optional<TunTcpSegment> TunTcpConnectionTaskInit::try_recv() {
    auto got = inbox_.try_recv();
    if (!got) {
        return std::nullopt;
    }
    return std::move(*got);
}

// Makes the two halves of a flow. The entry keeps the sender for the table, the task init takes
// the receiver to the worker, and both hold the same closed flag, so a close on one side shows on
// the other.
std::pair<std::shared_ptr<TunTcpConnectionDispatchEntry>, TunTcpConnectionTaskInit> TunTcpConnectionDispatchEntry::create(
    const SocketId& id, std::size_t worker) {
    auto [tx, rx] = runtime::bounded<TunTcpSegment>(kInboxCapacity);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TunTcpConnectionDispatchEntry> entry(
        new TunTcpConnectionDispatchEntry(id, worker, closed, std::move(tx)));
    return {std::move(entry), TunTcpConnectionTaskInit(id, std::move(closed), std::move(rx))};
}

// False means the segment was not delivered, and the callers here answer it by removing the flow.
bool TunTcpConnectionDispatchEntry::enqueue(TunTcpSegment segment, StallCounters* stalls) {
    if (is_closed()) {
        return false;
    }
    // Takes the count when the caller passes no counters; it is discarded on return.
    std::atomic<std::uint64_t> unused{0};
    auto sent = send_counting_stall(inbox_, std::move(segment), stalls ? stalls->inbox : unused, "flow inbox");
    if (sent) {
        return true;
    }
    LOG_ERROR(kLogTarget, "send tun TCP segment to per-connection inbox failed for socket {}: {}", id,
              runtime::channel_error_text(sent.error().error));
    return false;
}

void log_stall(std::atomic<std::uint64_t>& stalls, std::string_view what) {
    // fetch_add gives the old value, so the added one makes n the number of this wait: 1, 2, 4 and
    // 8 are logged, 3 and 5 to 7 are not.
    const std::uint64_t n = stalls.fetch_add(1, std::memory_order_relaxed) + 1;
    // Every stall is counted; the log shows the first and then every doubling, so a
    // worker that stays behind is visible without a line per packet.
    if (std::has_single_bit(n)) {
        LOG_WARN(kLogTarget, "tun reader waits on a full {} ({} waits so far)", what, n);
    }
}

GlobalTunNatTable::GlobalTunNatTable(std::vector<std::unique_ptr<TunWorkerChannel>> workers,
                                     runtime::Sender<TunUdpSegment> udp, std::shared_ptr<runtime::WorkerLoad> load,
                                     std::size_t flow_capacity)
    : hasher_(SocketIdHash::random()), workers_(std::move(workers)), load_(std::move(load)), udp_(std::move(udp)) {
    // A worker index picks both a channel and a load count, so the two must be equally long. The
    // members are tested because the parameters have been moved from.
    if (!load_ || load_->workers() != workers_.size()) {
        common::fatal(kLogTarget, "tun NAT table needs one load count per worker");
    }
    for (auto& shard : shards_) {
        // The capacity only sets the initial bucket count and does not limit the flows. The added
        // one keeps it above zero when the capacity is below kShards.
        shard.flows = std::unordered_map<SocketId, EntryPtr, SocketIdHash>(flow_capacity / kShards + 1, hasher_);
    }
}

std::shared_ptr<GlobalTunNatTable> GlobalTunNatTable::create(std::vector<std::unique_ptr<TunWorkerChannel>> workers,
                                                             runtime::Sender<TunUdpSegment> udp,
                                                             std::shared_ptr<runtime::WorkerLoad> load,
                                                             std::size_t flow_capacity) {
    return std::shared_ptr<GlobalTunNatTable>(
        new GlobalTunNatTable(std::move(workers), std::move(udp), std::move(load), flow_capacity));
}

// Shards are locked one after another, so under concurrent changes the sum need not match the
// table at a single moment.
std::size_t GlobalTunNatTable::flow_count() const {
    std::size_t n = 0;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mu);
        n += shard.flows.size();
    }
    return n;
}

// Copies the pointer under the lock, so the entry stays alive for the caller even if another
// thread removes the flow meanwhile.
GlobalTunNatTable::EntryPtr GlobalTunNatTable::find(const SocketId& id) {
    const std::size_t h = hasher_(id);
    Shard& shard = shard_of(id, h);
    std::lock_guard lock(shard.mu);
    auto it = shard.flows.find(id);
    return it == shard.flows.end() ? nullptr : it->second;
}

// Returns the entry that is in the table afterwards. An existing one is left as it is, so the
// caller learns whether it won by comparing the result with its own pointer.
GlobalTunNatTable::EntryPtr GlobalTunNatTable::insert_if_absent(const SocketId& id, EntryPtr entry) {
    const std::size_t h = hasher_(id);
    Shard& shard = shard_of(id, h);
    std::lock_guard lock(shard.mu);
    auto [it, inserted] = shard.flows.try_emplace(id, std::move(entry));
    return it->second;
}

// Whoever takes the entry out of the map also gives back the worker's count. A second call for the
// same removal finds nothing and returns, so the count is not lowered twice.
void GlobalTunNatTable::remove_flow(const SocketId& id) {
    EntryPtr removed;
    {
        const std::size_t h = hasher_(id);
        Shard& shard = shard_of(id, h);
        std::lock_guard lock(shard.mu);
        auto it = shard.flows.find(id);
        if (it == shard.flows.end()) {
            return;
        }
        removed = std::move(it->second);
        shard.flows.erase(it);
    }
    // Done after the shard lock is released, so other flows of the shard do not wait for it.
    removed->close();
    load_->give_back(removed->worker);
}

packet::ReassemblyCounters GlobalTunNatTable::fragment_counters() const {
    std::lock_guard lock(fragments_mu_);
    return fragments_.counters();
}

// kDispatched means only that the packet needs no other handling: it is also returned for a
// fragment still waiting for the rest and for a segment that belongs to no flow.
int GlobalTunNatTable::dispatch_ip_packet_inner(zbytes::Bytes packet) {
    auto header = packet::parse_ipv4_header(packet.as_slice());
    if (!header) {
        return kMalformed;
    }
    if (packet::is_ipv4_fragment(packet.as_slice())) {
        // Only a whole datagram has a transport header to read: a fragment's bytes are never
        // taken for a datagram or a segment of their own.
        std::optional<zbytes::Bytes> whole;
        {
            std::lock_guard lock(fragments_mu_);
            whole = fragments_.add(std::move(packet));
        }
        if (!whole) {
            return kDispatched;
        }
        packet = std::move(*whole);
        // The header parsed above belongs to the last fragment to arrive and carries that
        // fragment's length, so it is read again from the whole datagram.
        header = packet::parse_ipv4_header(packet.as_slice());
    }
    if (header->protocol == kProtocolUdp) {
        return dispatch_udp(std::move(packet), header->header_len, header->total_len);
    }
    if (header->protocol != packet::kProtocolTcp) {
        return kNotTcpOrUdp;
    }
    auto parsed = packet::parse_ipv4_tcp(std::move(packet));
    if (!parsed) {
        return parsed.error() == packet::ParseFailure::NotTcp ? kNotTcpOrUdp : kMalformed;
    }
    TunTcpSegment segment = std::move(*parsed);
    if (EntryPtr entry = find(segment.id)) {
        if (!entry->enqueue(std::move(segment), &stalls_)) {
            // The id comes from the entry because the segment has been moved away.
            remove_flow(entry->id);
        }
        return kDispatched;
    }
    // Without a flow, a late ACK, FIN or RST, or a SYN with ACK, has nothing to join and is
    // dropped.
    if (!segment.flags.syn || segment.flags.ack) {
        return kDispatched;
    }
    dispatch_new_flow(std::move(segment));
    return kDispatched;
}

int GlobalTunNatTable::drop_malformed_udp() {
    malformed_udp_.fetch_add(1, std::memory_order_relaxed);
    return kMalformed;
}

int GlobalTunNatTable::dispatch_udp(zbytes::Bytes packet, std::size_t header_len, std::size_t total_len) {
    // As a host's stack takes a datagram (RFC 768; Linux's udp_rcv): the length field lies
    // between the header's 8 bytes and what the packet carries. A shorter one ends the
    // datagram there; the checksum, when there is one, must then hold over what is left, so
    // a length field that merely lies fails it. (Only such a datagram has its checksum
    // checked: the kernel's own datagrams always fill their packet, and in offload mode their
    // checksum may be left partial.)
    const std::size_t carried = total_len - header_len;
    if (carried < kUdpHeaderLen) {
        return drop_malformed_udp();
    }
    const std::uint8_t* ip = packet.as_slice().data();
    const std::uint8_t* udp = ip + header_len;
    const std::size_t length = get16(udp + 4);
    // With a total length of 60 and a 20-byte header, 40 bytes are carried. A length field of 30
    // leaves 22 bytes of payload and cuts 10, while 45 or 7 drops the datagram.
    if (length < kUdpHeaderLen || length > carried) {
        return drop_malformed_udp();
    }
    // In UDP over IPv4 a checksum field of 0 means the sender made none, so there is nothing to
    // compare.
    if (length < carried && get16(udp + 6) != 0) {
        const std::span<const std::uint8_t> datagram(udp, length);
        // The sum includes the received checksum field, so an intact datagram gives 0.
        if (checksum::udp_ipv4({ip[12], ip[13], ip[14], ip[15]}, {ip[16], ip[17], ip[18], ip[19]},
                               datagram.first(kUdpHeaderLen), datagram.subspan(kUdpHeaderLen)) != 0) {
            return drop_malformed_udp();
        }
    }
    TunUdpSegment segment;
    segment.source_port = get16(udp);
    segment.destination_port = get16(udp + 2);
    segment.length = get16(udp + 4);
    segment.checksum = get16(udp + 6);
    // The id is written in the direction of the replies, so the UDP side can use it unchanged as
    // their source and destination.
    segment.id.source = runtime::SocketAddr::v4({ip[16], ip[17], ip[18], ip[19]}, segment.destination_port);
    segment.id.destination = runtime::SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, segment.source_port);
    // Both lengths count from the start of the packet, so the tail is cut before the front. With a
    // 20-byte header and a length of 30, 50 bytes are kept and 28 popped, which leaves 22.
    packet.truncate(header_len + length);
    packet.pop_front(header_len + kUdpHeaderLen);
    segment.payload = std::move(packet);
    auto sent = send_counting_stall(udp_, std::move(segment), stalls_.udp, "UDP thread channel");
    if (!sent) {
        // The datagram is lost, but the caller still gets kDispatched.
        LOG_ERROR(kLogTarget, "send tun udp datagram to udp thread failed: {}",
                  runtime::channel_error_text(sent.error().error));
    }
    return kDispatched;
}

void GlobalTunNatTable::dispatch_new_flow(TunTcpSegment segment) {
    const SocketId id = segment.id;
    LOG_INFO(kLogTarget, "tun new TCP SYN: {}", id);
    const auto worker = load_->least_loaded();
    if (!worker) {
        LOG_ERROR(kLogTarget, "tun NAT table has no worker available");
        return;
    }
    auto [entry, task] = TunTcpConnectionDispatchEntry::create(id, *worker);
    EntryPtr present = insert_if_absent(id, entry);
    if (present != entry) {
        // Another reader announced this flow first; the SYN joins its inbox.
        if (!present->enqueue(std::move(segment), &stalls_)) {
            remove_flow(id);
        }
        return;
    }
    // The live count goes up with the insertion, so a removal (which gives it back) never
    // meets a flow that was not counted.
    load_->add(*worker);
    // The SYN is in the inbox before the worker learns of the flow, so the task finds it waiting.
    if (!entry->enqueue(std::move(segment), &stalls_)) {
        remove_flow(id);
        return;
    }
    LOG_INFO(kLogTarget, "tun new TCP connection dispatched to worker {}: {}", *worker, id);
    auto& channel = *workers_[*worker];
    TunTcpNewConnection message{id, std::move(task)};
    auto sent = channel.try_send(std::move(message));
    // The first attempt does not block, so that a full channel can be counted and logged. The
    // error hands the message back for the blocking send.
    if (!sent && sent.error().error == runtime::ChannelError::Full) {
        log_stall(stalls_.worker, "worker channel");
        sent = channel.send_blocking(std::move(sent.error().value));
    }
    if (!sent) {
        LOG_ERROR(kLogTarget, "send TunTcpNewConnection to worker {} failed: {}", *worker,
                  runtime::channel_error_text(sent.error().error));
        // No worker will serve the flow, so its entry and its load count are taken back.
        remove_flow(id);
    }
}

}  // namespace net::tun::nat_table
