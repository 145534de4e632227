// Paced sending as the wire sees it. The client uploads through a link emulator on loopback
// (a bottleneck of 50 Mbit/s with a bounded queue, 20 ms each way) to the test server: a few
// chunks with idle time between them, so that a sender that does not pace puts a whole
// congestion window on the wire at once. The emulator keeps the kernel's arrival time of
// every datagram from the client, which on loopback is the time the client's system call
// sent it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/hysteria2/stages.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/block_on.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "testing_support/net_wait.hpp"

namespace net::hysteria2 {
namespace {

using namespace std::chrono_literals;
using testing::TestCertificates;

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A UDP link between the client and the server: datagrams from the client are serialised at
// `rate_bps` through a queue of at most `queue` of waiting time (beyond it they are dropped,
// as a router's full buffer drops them), then delayed by `delay`; the server's datagrams are
// only delayed. The client is whoever sent first.
class LinkEmulator {
public:
    struct Sent {
        std::int64_t at_ns = 0;  // the kernel's receive time, on the realtime clock
        std::size_t len = 0;
    };

    LinkEmulator(std::uint16_t server_port, std::uint64_t rate_bps, std::chrono::nanoseconds delay,
                 std::chrono::nanoseconds queue)
        : rate_bps_(rate_bps), delay_ns_(delay.count()), queue_ns_(queue.count()) {
        client_side_ = bound_socket(0);
        server_side_ = bound_socket(0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(server_port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(server_side_, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        const int on = 1;
        ::setsockopt(client_side_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        ::getsockname(client_side_, reinterpret_cast<sockaddr*>(&local), &len);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LinkEmulator() {
        stop_ = true;
        thread_.join();
        ::close(client_side_);
        ::close(server_side_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<Sent> sent_by_client() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    struct Held {
        std::int64_t release_ns;
        std::vector<std::uint8_t> bytes;
    };

    static int bound_socket(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        const int buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        return fd;
    }

    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            const std::int64_t now = monotonic_ns();
            release(to_server_, server_side_, nullptr, now);
            release(to_client_, client_side_, &client_, now);
            std::int64_t next = now + 10'000'000;
            for (const auto* queue : {&to_server_, &to_client_}) {
                if (!queue->empty()) next = std::min(next, queue->front().release_ns);
            }
            pollfd fds[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
            timespec wait{0, std::max<std::int64_t>(next - monotonic_ns(), 0)};
            ::ppoll(fds, 2, &wait, nullptr);
            from_client(buf);
            for (;;) {
                const ssize_t n = ::recv(server_side_, buf.data(), buf.size(), 0);
                if (n < 0) break;
                to_client_.push_back(
                    Held{monotonic_ns() + delay_ns_, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
            }
        }
    }

    void from_client(std::vector<std::uint8_t>& buf) {
        for (;;) {
            iovec iov{buf.data(), buf.size()};
            sockaddr_in from{};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof(from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            const ssize_t n = ::recvmsg(client_side_, &msg, 0);
            if (n < 0) return;
            client_ = from;
            Sent sent{0, static_cast<std::size_t>(n)};
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(cm), sizeof(ts));
                    sent.at_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                }
            }
            // The bottleneck: the datagram leaves it after those queued before it.
            const std::int64_t now = monotonic_ns();
            const std::int64_t start = std::max(now, link_free_ns_);
            std::lock_guard lock(mutex_);
            sent_.push_back(sent);
            if (start - now > queue_ns_) {
                ++dropped_;
                continue;
            }
            link_free_ns_ = start + static_cast<std::int64_t>(static_cast<std::uint64_t>(n) * 8 * 1'000'000'000 / rate_bps_);
            to_server_.push_back(Held{link_free_ns_ + delay_ns_, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
        }
    }

    static void release(std::deque<Held>& queue, int fd, const std::optional<sockaddr_in>* to, std::int64_t now) {
        while (!queue.empty() && queue.front().release_ns <= now) {
            const auto& bytes = queue.front().bytes;
            if (to == nullptr) {
                (void)::send(fd, bytes.data(), bytes.size(), 0);
            } else if (to->has_value()) {
                (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&**to),
                               sizeof(sockaddr_in));
            }
            queue.pop_front();
        }
    }

    std::uint64_t rate_bps_;
    std::int64_t delay_ns_;
    std::int64_t queue_ns_;
    int client_side_ = -1;
    int server_side_ = -1;
    std::uint16_t port_ = 0;
    std::optional<sockaddr_in> client_;
    std::int64_t link_free_ns_ = 0;
    std::deque<Held> to_server_;
    std::deque<Held> to_client_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::size_t dropped_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads and drops everything a connection sends.
class DiscardTarget {
public:
    DiscardTarget() {
        fd_ = testing_support::listen_on_loopback(port_);
        thread_ = std::thread([this] {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            char buf[65536];
            while (::recv(conn, buf, sizeof(buf), 0) > 0) {
            }
            ::close(conn);
        });
    }
    ~DiscardTarget() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

constexpr std::size_t kChunk = 512 * 1024;
constexpr int kChunks = 4;

struct Uploaded {
    std::string error;
    PacingPeaks peaks;
};

// Writes the chunks with idle time between them, ends the stream and waits for its end to
// come back from the target (through the server).
runtime::Task<Uploaded> upload(Hysteria2Endpoint endpoint, std::uint16_t target_port) {
    auto shared = std::make_shared<Hysteria2SharedTcpStream>();
    Hysteria2ClientDeviceToInternetSinkStage sink(shared);
    Hysteria2ClientInternetToDeviceSourceStage source(shared);
    sink.set_pending_connect(Hysteria2PendingConnect{
        std::move(endpoint), runtime::ConnectAddr(runtime::SocketAddr::v4({127, 0, 0, 1}, target_port)), nullptr,
        nullptr});
    std::string error;
    for (int i = 0; i < kChunks && error.empty(); ++i) {
        zbytes::BytesList list(zbytes::Bytes::from_vec_with_start(
            std::vector<std::uint8_t>(kChunk, static_cast<std::uint8_t>('a' + i)), 0));
        while (!list.is_empty() && error.empty()) {
            auto wrote = co_await sink.write(list, nullptr);
            if (!wrote) error = wrote.error().to_string();
            if (wrote && *wrote == 0) {
                if (auto flushed = co_await sink.flush(nullptr); !flushed) error = flushed.error().to_string();
            }
        }
        if (auto flushed = co_await sink.flush(nullptr); !flushed) error = flushed.error().to_string();
        // Idle long enough that the whole chunk is acknowledged: the next one finds the
        // congestion window open.
        co_await runtime::sleep(400ms);
    }
    (void)co_await sink.shutdown(std::nullopt, nullptr);
    PacingPeaks peaks;
    if (shared->handle()) peaks = shared->handle()->session->client().connection().pacing_peaks();
    for (;;) {
        zbytes::BytesListWriter writer(4096);
        auto got = co_await source.pump_once(writer);
        if (!got) {
            error = got.error().to_string();
            break;
        }
        if (got->end_of_stream) break;
    }
    close_hysteria2_sessions();
    co_return Uploaded{error, peaks};
}

// The most bytes the client put on the wire within any `window`.
std::size_t densest(const std::vector<LinkEmulator::Sent>& sent, std::chrono::nanoseconds window) {
    std::size_t best = 0;
    std::size_t sum = 0;
    std::size_t first = 0;
    for (std::size_t last = 0; last < sent.size(); ++last) {
        sum += sent[last].len;
        while (sent[last].at_ns - sent[first].at_ns >= window.count()) sum -= sent[first++].len;
        best = std::max(best, sum);
    }
    return best;
}

// Bytes that may leave within `window`: the library's largest send quantum, then its fastest
// pacing rate over the window, the millisecond it lets a burst leave early and a millisecond
// of lateness of this worker (a late burst and the next one on time come close together).
std::size_t allowed_within(const PacingPeaks& peaks, std::chrono::nanoseconds window) {
    const auto span = window + 2ms;
    return peaks.largest_quantum +
           static_cast<std::size_t>(peaks.fastest_bytes_per_ns * static_cast<double>(span.count()));
}

TEST(Hysteria2Pacing, AfterIdleTheWindowLeavesAtThePacingRateInBurstsNoLargerThanTheLibraryAllows) {
    auto certs = TestCertificates::make();
    ASSERT_TRUE(certs.error.empty()) << certs.error;
    // With the defaults: pacing on, no maximum rate.
    hysteria2_test::ServerOptions options;
    options.cert_file = certs.cert_file.string();
    options.key_file = certs.key_file.string();
    auto server = hysteria2_test::Hysteria2TestServer::start(options);
    ASSERT_NE(server, nullptr);
    LinkEmulator link(server->port(), 50'000'000, 20ms, 40ms);
    DiscardTarget target;
    Hysteria2Endpoint endpoint;
    endpoint.password = "secret";
    endpoint.server = "127.0.0.1";
    endpoint.port = link.port();
    endpoint.sni = "hysteria.test";
    endpoint.skip_cert_verify = true;
    endpoint.pin_sha256 = SharedText(certs.fingerprint_sha256);

    const Uploaded uploaded =
        runtime::testing::block_on_fresh_thread([&] { return upload(endpoint, target.port()); });
    ASSERT_EQ(uploaded.error, "");
    ASSERT_GT(uploaded.peaks.fastest_bytes_per_ns, 0.0);
    ASSERT_GT(uploaded.peaks.largest_quantum, 0u);
    const auto sent = link.sent_by_client();
    std::size_t total = 0;
    for (const auto& s : sent) total += s.len;
    ASSERT_GT(total, kChunks * kChunk);
    // Without pacing, each chunk's first round trip puts the whole open window (several
    // hundred kilobytes) on the wire within a millisecond.
    for (const auto window : {1ms, 10ms}) {
        EXPECT_LE(densest(sent, window), allowed_within(uploaded.peaks, window))
            << "window " << std::chrono::duration_cast<std::chrono::microseconds>(window).count()
            << " us; pacing at up to " << uploaded.peaks.fastest_bytes_per_ns << " bytes/ns, quantum up to "
            << uploaded.peaks.largest_quantum << "; dropped at the bottleneck: " << link.dropped();
    }
}

}  // namespace
}  // namespace net::hysteria2
