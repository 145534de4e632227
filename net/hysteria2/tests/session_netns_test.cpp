// A large download through a Hysteria2 stream over an impaired link: the client in an
// "engine" namespace, the test server and the download's origin in a "server" namespace,
// with tc netem loss and delay on the veth between them (or, where the kernel has no netem,
// loss from nftables). What arrives must hash the same as what the origin sent.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/siphash.hpp"
#include "net/hysteria2/stages.hpp"
#include "runtime_testing/block_on.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"

namespace net::hysteria2 {
namespace {

using testing::TestCertificates;
using testing_support::UplinkRig;

constexpr std::uint64_t kHashKey0 = 0x0706050403020100ull;
constexpr std::uint64_t kHashKey1 = 0x0f0e0d0c0b0a0908ull;

// Sends `total` pseudo-random bytes to the first connection, hashing them, then closes it.
class DownloadOrigin {
public:
    explicit DownloadOrigin(std::size_t total) : total_(total) {
        fd_ = testing_support::listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~DownloadOrigin() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The hash of everything sent; call once the client saw the end (the origin is done).
    std::uint64_t sent_hash() {
        if (thread_.joinable()) thread_.join();
        return hash_.finish();
    }

private:
    void serve() {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::vector<std::uint8_t> block(64 * 1024);
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        for (std::size_t left = total_; left > 0;) {
            const std::size_t n = std::min(left, block.size());
            for (std::size_t i = 0; i < n; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                block[i] = static_cast<std::uint8_t>(state);
            }
            hash_.write(std::span<const std::uint8_t>(block).first(n));
            for (std::size_t off = 0; off < n;) {
                const ssize_t sent = ::send(conn, block.data() + off, n - off, MSG_NOSIGNAL);
                if (sent <= 0) {
                    ::close(conn);
                    return;
                }
                off += static_cast<std::size_t>(sent);
            }
            left -= n;
        }
        ::close(conn);
    }

    std::size_t total_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    common::SipHasher13 hash_{kHashKey0, kHashKey1};
    std::thread thread_;
};

struct Received {
    std::size_t bytes = 0;
    std::uint64_t hash = 0;
    std::string error;
};

// One connection's stages as a pump drives them: the client sends nothing and ends its
// direction, then reads to the end, hashing what arrives.
runtime::Task<Received> download(Hysteria2Endpoint endpoint, runtime::ConnectAddr target) {
    auto shared = std::make_shared<Hysteria2SharedTcpStream>();
    Hysteria2ClientDeviceToInternetSinkStage sink(shared);
    Hysteria2ClientInternetToDeviceSourceStage source(shared);
    sink.set_pending_connect(Hysteria2PendingConnect{std::move(endpoint), std::move(target), nullptr, nullptr});
    Received out;
    if (auto flushed = co_await sink.flush(nullptr); !flushed) {
        out.error = flushed.error().to_string();
        co_return out;
    }
    (void)co_await sink.shutdown(std::nullopt, nullptr);
    common::SipHasher13 hash(kHashKey0, kHashKey1);
    for (;;) {
        zbytes::BytesListWriter writer(64 * 1024);
        auto got = co_await source.pump_once(writer);
        for (const auto& chunk : writer.list().chunks()) hash.write(chunk.as_slice());
        out.bytes += writer.list().len();
        if (!got) {
            out.error = got.error().to_string();
            break;
        }
        if (got->end_of_stream) break;
    }
    out.hash = hash.finish();
    close_hysteria2_sessions();
    co_return out;
}

class Hysteria2Netns : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *reason;
        certs_.emplace(TestCertificates::make());
        ASSERT_TRUE(certs_->error.empty()) << certs_->error;
        auto made = UplinkRig::create();
        ASSERT_TRUE(made) << made.error().what();
        rig_.emplace(std::move(*made));
    }

    // The same netem discipline on both ends of the engine's first uplink, so that each
    // direction is delayed and loses packets. None when the kernel has no netem; otherwise
    // tc's complaint.
    std::optional<std::string> impair_uplink(const std::vector<std::string>& netem) {
        const std::pair<const testing_support::NetNamespace*, const char*> ends[] = {{&rig_->engine, "up-a"},
                                                                                     {&rig_->server, "dn-a"}};
        for (const auto& [ns, dev] : ends) {
            std::vector<std::string> argv{"tc", "qdisc", "add", "dev", dev, "root", "netem"};
            argv.insert(argv.end(), netem.begin(), netem.end());
            if (auto done = ns->run(argv); !done) return done.error().what();
        }
        return std::nullopt;
    }

    // Starts the server and the origin in the server namespace, downloads from the engine
    // namespace, and compares what arrived with what the origin sent.
    void expect_whole_download() {
        constexpr std::size_t kTotal = 100u * 1000 * 1000;
        // The server goes first: closing its relay ends an origin still sending after a failure.
        std::optional<DownloadOrigin> origin;
        std::unique_ptr<hysteria2_test::Hysteria2TestServer> server;
        {
            auto inside = rig_->server.enter();
            ASSERT_TRUE(inside) << inside.error().what();
            hysteria2_test::ServerOptions options;
            options.cert_file = certs_->cert_file.string();
            options.key_file = certs_->key_file.string();
            options.bind_address = UplinkRig::kTarget;
            options.congestion = hysteria2_test::Congestion::Bbr;
            server = hysteria2_test::Hysteria2TestServer::start(options);
            ASSERT_NE(server, nullptr);
            origin.emplace(kTotal);
        }
        Hysteria2Endpoint endpoint;
        endpoint.password = "secret";
        endpoint.server = SharedText(UplinkRig::kTarget);
        endpoint.port = server->port();
        endpoint.sni = "hysteria.test";
        endpoint.skip_cert_verify = true;
        endpoint.pin_sha256 = SharedText(certs_->fingerprint_sha256);
        // The origin listens on the server namespace's loopback, as the server sees it.
        const runtime::ConnectAddr target(runtime::SocketAddr::v4({127, 0, 0, 1}, origin->port()));

        Received received;
        const auto start = std::chrono::steady_clock::now();
        {
            auto inside = rig_->engine.enter();
            ASSERT_TRUE(inside) << inside.error().what();
            // The runtime's thread starts here and so lives in the engine namespace.
            received = runtime::testing::block_on_fresh_thread([&] { return download(endpoint, target); });
        }
        // Reported, not asserted: the closing note puts the lossy time beside the clean one.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("100 MB download took %.2f s\n", took.count());
        RecordProperty("download_seconds", std::to_string(took.count()));
        ASSERT_EQ(received.error, "");
        EXPECT_EQ(received.bytes, kTotal);
        EXPECT_EQ(received.hash, origin->sent_hash());
    }

    std::optional<TestCertificates> certs_;
    std::optional<UplinkRig> rig_;
};

TEST_F(Hysteria2Netns, HundredMegabytesArriveWholeOverALossyDelayedLink) {
    if (!testing_support::have_program("tc")) GTEST_SKIP() << "tc (iproute2) is not installed";
    // 1 % loss and 20 ms each way; the limit keeps netem's own queue from dropping more.
    if (auto failed = impair_uplink({"loss", "1%", "delay", "20ms", "limit", "100000"})) {
        if (failed->find("qdisc kind is unknown") != std::string::npos) {
            GTEST_SKIP() << "tc netem is not available on this kernel (no sch_netem): " << *failed;
        }
        FAIL() << *failed;
    }
    expect_whole_download();
}

// The same link without impairment: the time to compare the lossy transfers with.
TEST_F(Hysteria2Netns, HundredMegabytesArriveWholeOverTheCleanLink) { expect_whole_download(); }

// Loss alone, from nftables, for kernels without netem: every QUIC datagram is dropped on
// arrival with a chance of 1 in 100, in both namespaces and so in both directions. (A drop
// on the way out would fail the send itself, which ends the session.)
TEST_F(Hysteria2Netns, HundredMegabytesArriveWholeOverALossyLink) {
    if (!testing_support::have_program("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    for (const testing_support::NetNamespace* ns : {&rig_->engine, &rig_->server}) {
        for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
                 {"nft", "add", "table", "inet", "lossy"},
                 {"nft", "add", "chain", "inet", "lossy", "in", "{ type filter hook input priority 0 ; }"},
                 {"nft", "add", "rule", "inet", "lossy", "in", "meta", "l4proto", "udp", "numgen", "random", "mod",
                  "100", "0", "counter", "drop"}}) {
            auto done = ns->run(argv);
            ASSERT_TRUE(done) << done.error().what();
        }
    }
    expect_whole_download();
    // The link did lose datagrams both ways.
    for (const testing_support::NetNamespace* ns : {&rig_->engine, &rig_->server}) {
        auto listed = ns->run({"nft", "list", "chain", "inet", "lossy", "in"});
        ASSERT_TRUE(listed) << listed.error().what();
        const auto at = listed->find("counter packets ");
        ASSERT_NE(at, std::string::npos) << *listed;
        EXPECT_GT(std::stoull(listed->substr(at + 16)), 0u) << *listed;
    }
}

}  // namespace
}  // namespace net::hysteria2
