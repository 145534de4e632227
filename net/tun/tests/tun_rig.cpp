/*
 * Runs both ends of one TCP connection across a TUN device in a network namespace: the endpoint
 * under test as coroutines on its own runtime thread, and a client on ordinary kernel sockets.
 * Packets read from the device go through reader_task into the connection's handle, while
 * source_task and sink_task play the relay on the same record. Both directions carry a seeded
 * pseudo-random stream, so each side's hash can be checked against stream_hash without keeping the
 * data. The rig must exist before either end starts and must outlive both, since they borrow its
 * descriptor and namespace.
 */
#include "tun_rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "common/siphash.hpp"
#include "net/tun/device_reader.hpp"
#include "runtime/registration.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/block_on.hpp"

namespace net::tun::testing {

namespace {

// xorshift64*: a cheap deterministic stream.
class Stream {
public:
    // The added 1 gives seed 0 a usable state: xorshift maps zero to zero, so a zero state would
    // repeat forever.
    explicit Stream(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    // Each call starts on a fresh 8-byte word and throws away what is left of the last one. Two
    // fills of 4 bytes therefore give other bytes than one fill of 8.
    void fill(std::span<std::uint8_t> out) {
        std::size_t i = 0;
        while (i < out.size()) {
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            const std::uint64_t v = state_ * 0x2545F4914F6CDD1DULL;
            const std::size_t n = std::min<std::size_t>(8, out.size() - i);
            std::memcpy(out.data() + i, &v, n);
            i += n;
        }
    }

private:
    std::uint64_t state_;
};

// The stream is cut into 8-byte words by position, so fill sizes must stay multiples of 8
// except for the last; both sides use the same cut.
constexpr std::size_t kStreamBlock = 1320;

// Callers feed pieces of different sizes, such as recv results, stream blocks or queued chunks,
// and compare the results, so the hash must depend on the bytes alone and not on how they were
// cut.
class Hasher {
public:
    void feed(std::span<const std::uint8_t> bytes) { h_.write(bytes); }
    std::uint64_t finish() const { return h_.finish(); }

private:
    // The keys are fixed so that hashes made by separate objects can be compared.
    common::SipHasher13 h_{0x1234, 0x5678};
};

// Drops every Nth packet or super-packet that carries TCP payload; everything else goes to
// the device.
class DroppingWriter final : public TunPacketWriter {
public:
    DroppingWriter(std::shared_ptr<TunPacketWriter> inner, int every) : inner_(std::move(inner)), every_(every) {}
    // Returns the size of the whole batch, dropped packets included, so the sender takes them as
    // sent and has to recover them by retransmission.
    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override {
        std::vector<std::span<const std::uint8_t>> kept;
        std::size_t total = 0;
        for (const auto& p : packets) {
            total += p.size();
            // Assumes a 20-byte IPv4 header, so byte 32 holds the TCP data offset in 32-bit words.
            // With 0x50 there, the headers take 20 + 5 * 4 = 40 bytes, and a 40-byte packet is a
            // bare ACK.
            const bool data = p.size() > static_cast<std::size_t>(20 + (p[32] >> 4) * 4);
            // The short circuit keeps packets without payload out of the count. With every_ at 50,
            // the 50th, 100th and so on are left out; every_ must not be 0.
            if (data && ++seen_ % every_ == 0) continue;
            kept.push_back(p);
        }
        if (auto r = inner_->write_vectored(kept); !r) return r;
        return total;
    }
    TunDeviceMode mode() const noexcept override { return inner_->mode(); }
    common::IoResult<void> write_super_packet(std::span<const std::uint8_t> headers,
                                              std::span<const std::span<const std::uint8_t>> payload,
                                              std::size_t segment_size) override {
        // Shares the counter with write_vectored and reports success for the dropped super-packet,
        // which loses its whole run of segments at once.
        if (++seen_ % every_ == 0) return {};
        return inner_->write_super_packet(headers, payload, segment_size);
    }

private:
    std::shared_ptr<TunPacketWriter> inner_;
    int every_;
    std::uint64_t seen_ = 0;
};

// The two receivers are the relay's ends of the signal channels whose senders went into the
// record.
struct Connection {
    tcp::TcbRef record;
    std::optional<tcp::RuntimeTunTcpConnectionHandle> handle;
    std::optional<tcp::SignalReceiver> read_rx;
    std::optional<tcp::SignalReceiver> drain_rx;
};

// Shared by the reader and the relay, which run on one thread, so there are no locks. plan and
// result point to objects owned by the caller of run_endpoint.
struct EndpointState {
    const EndpointPlan* plan;
    int fd;
    TunFdReader reader;
    std::shared_ptr<TunPacketWriter> writer;
    std::optional<Connection> conn;
    runtime::Sender<int> created_tx;
    EndpointResult* result;
    bool reader_done = false;
};

// Ends by itself only on a read error; otherwise it runs until endpoint_main's select finishes
// with the relay.
runtime::Task<void> reader_task(EndpointState& s, runtime::Registration& reg) {
    for (std::uint32_t packets = 1;; ++packets) {
        // Let the relay take what arrived, as the engine's worker does between inbox turns.
        if (packets % 32 == 0) co_await runtime::yield_now();
        auto packet = s.reader.read();
        if (!packet) {
            if (packet.error().kind() == common::IoErrorKind::WouldBlock) {
                // The read has just found the device empty, so the old readiness must be cleared
                // before waiting, or the wait could end at once and the loop would spin.
                reg.clear_ready(runtime::Interest::Read);
                co_await reg.ready(runtime::Interest::Read);
                continue;
            }
            s.result->error = fmt::format("tun read: {}", packet.error().to_string());
            co_return;
        }
        auto seg = packet::parse_ipv4_tcp(std::move(*packet));
        if (!seg) continue;
        if (!s.conn) {
            // Until a connection exists, only a plain SYN to the service port counts. That SYN is
            // not consumed here: it goes on to receive_segment below, which answers it.
            if (!seg->flags.syn || seg->flags.ack || seg->destination_port != kServicePort) continue;
            auto [rtx, rrx] = runtime::unbounded<tcp::Signal>();
            auto [dtx, drx] = runtime::bounded<tcp::Signal>(1);
            Connection c;
            c.record = tcp::RuntimeTunTcbShared::create(seg->id, 1, std::move(rtx), std::move(dtx), s.writer, false);
            c.handle.emplace(c.record);
            c.read_rx.emplace(std::move(rrx));
            c.drain_rx.emplace(std::move(drx));
            // The connection has to be in place before created_tx signals, because the relay
            // dereferences s.conn as soon as it wakes.
            s.conn.emplace(std::move(c));
            (void)s.created_tx.try_send(1);
        }
        // Segments of other flows are ignored. The borrow is a temporary that ends with this
        // condition, before receive_segment runs.
        if (!(seg->id == s.conn->record->borrow_mut()->id())) continue;
        if (auto r = s.conn->handle->receive_segment(std::move(*seg)); !r) {
            s.result->error = fmt::format("receive_segment: {}", r.error().to_string());
        }
    }
}

// The relay's read side: payload in order, hashed, until the peer's FIN or a reset.
runtime::Task<void> source_task(EndpointState& s, Hasher& hasher) {
    Connection& c = *s.conn;
    for (;;) {
        auto got = co_await c.read_rx->recv();
        // Takes the payload before looking at got: the last bytes may still be queued when the
        // signal channel has already ended.
        zbytes::BytesList taken = c.handle->take_read_payload(1 << 20);
        for (const zbytes::Bytes& chunk : taken.chunks()) {
            if (s.plan->verify) hasher.feed(chunk.as_slice());
            s.result->received += chunk.len();
        }
        if (!got) {
            // The channel ends on a FIN as well as on a reset; only the first counts as a proper
            // end of the stream.
            s.result->read_eof = !c.record->borrow_mut()->tcb.aborted;
            co_return;
        }
    }
}

// The relay's write side: the stream in chunks with header room, under the send limit.
runtime::Task<void> sink_task(EndpointState& s, bool& source_done) {
    Connection& c = *s.conn;
    Stream stream(s.plan->seed);
    std::uint64_t left = s.plan->send_bytes;
    while (left > 0) {
        {
            // The borrow lasts for this inner block only, so it is released before the wait on
            // drain_rx, during which the reader needs the record.
            auto r = c.record->borrow_mut();
            // Sending moves bytes from unsent to unacked and leaves this sum unchanged; only
            // acknowledgments make room.
            const std::size_t queued = r->tcb.unacked.len() + r->tcb.unsent.len();
            if (r->terminal()) co_return;
            if (queued < r->send_limit()) {
                std::size_t room = r->send_limit() - queued;
                while (room > 0 && left > 0) {
                    // Chunks are whole stream blocks even when room is smaller, so the queue may
                    // pass the limit by less than one block. With room at 100, a 1320-byte chunk
                    // overshoots by 1220.
                    const std::size_t n = std::min<std::uint64_t>(kStreamBlock, left);
                    zbytes::Bytes chunk = zbytes::Bytes::with_headroom(n, 80);
                    if (s.plan->verify) stream.fill(chunk.as_mut_slice());
                    r->tcb.unsent.push(std::move(chunk));
                    left -= n;
                    // Capped at room, because the unsigned value would otherwise wrap and the loop
                    // would go on queuing.
                    room -= std::min(room, n);
                }
                if (r->in_flight() < r->scaled_send_window()) {
                    if (auto sent = r->send_path(); !sent) {
                        s.result->error = fmt::format("send path: {}", sent.error().to_string());
                    }
                } else {
                    r->note_window_full_if_needed();
                }
                // Needed on both paths, since either may have changed what the timer has to wait
                // for.
                r->reschedule_timer();
                continue;
            }
        }
        // An ended channel means the connection is over, so there is nothing left to close.
        if (!co_await c.drain_rx->recv()) co_return;
    }
    // Without close_after_send the endpoint closes second: it waits until source_task has seen the
    // end of the client's stream.
    if (!s.plan->close_after_send) {
        while (!source_done) co_await runtime::sleep(std::chrono::milliseconds(2));
    }
    auto r = c.record->borrow_mut();
    // Data may still be unsent here; the FIN then follows the last segment.
    r->request_close();
    r->reschedule_timer();
}

// Waits for the connection, runs both directions at once, then copies the final state into the
// result. One deadline covers all the steps after the start.
runtime::Task<void> relay(EndpointState& s, runtime::Receiver<int>& created_rx) {
    const auto deadline = runtime::now().add_duration(s.plan->limit).value();
    auto wait_created = co_await runtime::select(created_rx.recv(), runtime::sleep(s.plan->limit));
    if (wait_created.index() == 1) {
        s.result->error = "no connection arrived";
        co_return;
    }
    Hasher hasher;
    bool source_done = false;
    // The coroutine uses the lambda's captures, so the closure is a named local that outlives the
    // task made from it.
    auto source = [&]() -> runtime::Task<void> {
        co_await source_task(s, hasher);
        source_done = true;
    };
    auto both = runtime::join(source(), sink_task(s, source_done));
    auto raced = co_await runtime::select(both, runtime::sleep(deadline.duration_since_time(runtime::now())));
    if (raced.index() == 1) {
        s.result->error = "relay did not finish in time";
    }
    // The last acknowledgments may still be on their way.
    while (!s.conn->handle->terminal() && runtime::now() < deadline) {
        co_await runtime::sleep(std::chrono::milliseconds(5));
    }
    // With verify off nothing was fed, so this hash can't be compared with stream_hash.
    s.result->received_hash = hasher.finish();
    auto r = s.conn->record->borrow_mut();
    s.result->final_state = r->tcb.state;
    s.result->aborted = r->tcb.aborted;
    s.result->retransmitted = r->tcb.retransmitted_bytes;
}

runtime::Task<void> endpoint_main(EndpointState& s, runtime::Receiver<int>& created_rx) {
    auto reg = runtime::Registration::register_fd(s.fd);
    if (!reg) {
        s.result->error = "register tun fd: " + reg.error().to_string();
        co_return;
    }
    // The reader ends with the relay, before the registration goes.
    co_await runtime::select(reader_task(s, *reg), relay(s, created_rx));
}

}  // namespace

// The source is left with -1, so its destructor doesn't close the descriptor now owned here.
TunRig::TunRig(TunRig&& other) noexcept
    : netns_(std::move(other.netns_)), fd_(std::exchange(other.fd_, -1)), mode_(other.mode_) {}

TunRig::~TunRig() {
    if (fd_ >= 0) ::close(fd_);
}

common::Result<TunRig> TunRig::create(TunDeviceMode mode) {
    auto ns = testing_support::NetNamespace::create("tun");
    if (!ns) return std::unexpected(ns.error());
    int fd = -1;
    {
        // The device is created in the namespace that is current at this moment. The descriptor
        // stays attached to it after the thread has left.
        auto entered = ns->enter();
        if (!entered) return std::unexpected(entered.error());
        auto opened = open_tun_device("tun0", mode);
        if (!opened) return common::fail(fmt::format("open tun0: {}", opened.error().to_string()));
        fd = *opened;
    }
    // From here the rig owns the namespace and the descriptor, so a failing command below releases
    // both.
    TunRig rig(std::move(*ns), fd, mode);
    // IPv6 goes off before the link comes up; otherwise the kernel would send its own IPv6 packets
    // into the device.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"},
             {"ip", "addr", "add", "198.18.0.1/15", "dev", "tun0"},
             {"ip", "link", "set", "tun0", "up"}}) {
        if (auto r = rig.netns_.run(argv); !r) return std::unexpected(r.error());
    }
    return rig;
}

common::Result<std::uint64_t> TunRig::checksum_errors() const {
    // The file shows the counters of the reading process's namespace, hence a command run inside
    // it.
    auto text = netns_.run({"cat", "/proc/net/snmp"});
    if (!text) return std::unexpected(text.error());
    // Lines come in pairs: "Tcp: Name1 Name2 ..." then "Tcp: value1 value2 ...".
    std::istringstream in(*text);
    std::string names, values;
    std::uint64_t total = 0;
    int found = 0;
    while (std::getline(in, names) && std::getline(in, values)) {
        std::istringstream n(names), v(values);
        std::string name, value, proto;
        n >> proto;
        // Skips the label of the value line so that names and values stay in step.
        v >> value;
        // Values are read as text because some columns can be negative; only the two wanted
        // counters are converted.
        while (n >> name && v >> value) {
            if ((proto == "Tcp:" && name == "InCsumErrors") || (proto == "Ip:" && name == "InHdrErrors")) {
                total += std::stoull(value);
                ++found;
            }
        }
    }
    // A counter that is absent is an error, so it can't pass for zero errors.
    if (found != 2) return common::fail("checksum counters not found in /proc/net/snmp");
    return total;
}

// Cuts the stream as the senders do: a length of 3000 gives blocks of 1320, 1320 and 360.
std::uint64_t stream_hash(std::uint64_t seed, std::uint64_t length) {
    Stream stream(seed);
    Hasher h;
    std::vector<std::uint8_t> block(kStreamBlock);
    while (length > 0) {
        const std::size_t n = std::min<std::uint64_t>(kStreamBlock, length);
        stream.fill(std::span(block.data(), n));
        h.feed(std::span(block.data(), n));
        length -= n;
    }
    return h.finish();
}

EndpointResult run_endpoint(const TunRig& rig, const EndpointPlan& plan) {
    const int tun_fd = rig.fd();
    EndpointResult result;
    // The lambda writes result through a reference, so this relies on the call returning only
    // after the thread is done.
    runtime::testing::on_fresh_thread([&] {
        auto [tx, rx] = runtime::unbounded<int>();
        std::shared_ptr<TunPacketWriter> writer = std::make_shared<TunFdWriter>(tun_fd, rig.mode());
        if (plan.drop_every > 0) writer = std::make_shared<DroppingWriter>(writer, plan.drop_every);
        EndpointState state{&plan, tun_fd, TunFdReader(tun_fd, rig.mode()), writer, std::nullopt, std::move(tx), &result};
        runtime::testing::block_on(endpoint_main(state, rx));
    });
    return result;
}

ClientResult run_client(const testing_support::NetNamespace& netns, const ClientPlan& plan) {
    ClientResult result;
    int fd = -1;
    {
        // A socket belongs to the namespace it was created in, so only its creation has to happen
        // inside; connect and the sender thread work from outside.
        auto entered = netns.enter();
        if (!entered) {
            result.error = entered.error().what();
            return result;
        }
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        result.error = "socket failed";
        return result;
    }
    // Set before connect, because the window scale is fixed in the SYN.
    if (plan.receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &plan.receive_buffer, sizeof plan.receive_buffer);
    }
    // A stalled peer makes a blocking call fail after 60 seconds, which ends up in error instead
    // of hanging the test.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServicePort);
    std::memcpy(&addr.sin_addr, kServiceAddress.data(), 4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result.error = fmt::format("connect: {}", std::strerror(errno));
        ::close(fd);
        return result;
    }

    std::string send_error;
    // May run on the sender thread while the read loop sets result.error, so it reports through
    // send_error. The shutdown at its end closes only the sending direction; reading goes on.
    auto send_all = [&] {
        Stream stream(plan.seed);
        std::vector<std::uint8_t> block(kStreamBlock * 16);
        std::uint64_t left = plan.send_bytes;
        while (left > 0) {
            // Whole stream blocks keep both sides cutting the stream alike.
            const std::size_t n = std::min<std::uint64_t>(block.size(), left);
            for (std::size_t at = 0; plan.verify && at < n; at += kStreamBlock) {
                stream.fill(std::span(block.data() + at, std::min(kStreamBlock, n - at)));
            }
            std::size_t done = 0;
            while (done < n) {
                // MSG_NOSIGNAL turns a write to a reset connection into an error; SIGPIPE would
                // end the test process. A short write is continued from done.
                const ssize_t w = ::send(fd, block.data() + done, n - done, MSG_NOSIGNAL);
                if (w <= 0) {
                    if (w < 0 && errno == EINTR) continue;
                    send_error = fmt::format("send: {}", w < 0 ? std::strerror(errno) : "closed");
                    return;
                }
                done += static_cast<std::size_t>(w);
            }
            left -= n;
        }
        ::shutdown(fd, SHUT_WR);
    };

    std::optional<std::thread> sender;
    // Sending beside the read loop loads both directions at once. With send_after_eof the data
    // goes out only after the endpoint's FIN, over the half-closed connection.
    if (!plan.send_after_eof) sender.emplace(send_all);
    Hasher hasher;
    std::vector<std::uint8_t> buf(plan.read_chunk);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = fmt::format("recv: {}", std::strerror(errno));
            break;
        }
        if (plan.verify) hasher.feed(std::span(buf.data(), static_cast<std::size_t>(n)));
        result.received += static_cast<std::uint64_t>(n);
        // The pause lets the receive buffer fill up, which closes the window towards the endpoint.
        if (plan.read_pause.count() > 0) std::this_thread::sleep_for(plan.read_pause);
    }
    if (plan.send_after_eof && result.error.empty()) send_all();
    // The join has to come before send_error is read and before the descriptor is closed.
    if (sender) sender->join();
    if (result.error.empty()) result.error = send_error;
    result.received_hash = hasher.finish();
    ::close(fd);
    return result;
}

}  // namespace net::tun::testing
