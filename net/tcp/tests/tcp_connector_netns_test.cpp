// The connector against a server namespace: one address answers, some are silently
// dropped, one is unreachable. Checks the pacing of attempts, the fast-failure wake-up, the
// 5 s time-out, that no attempt outlives its connect, and a 100 MB relay there and back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/siphash.hpp"
#include "net/tcp/tcp_connector.hpp"
#include "net/tcp/tcp_literal_resolver.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "runtime/io/pump.hpp"
#include "tcp_test_support.hpp"
#include "runtime_testing/block_on.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"

namespace net::tcp {
namespace {

using namespace std::chrono_literals;
using runtime::SocketAddr;
using runtime::testing::block_on;
using runtime::testing::on_fresh_thread;
using testing::ScriptedResolver;
using testing_support::UplinkRig;

constexpr std::uint16_t kPort = 443;
// All are IPv4, so they count towards one family's pacing, and their order in a test decides which
// one has to wait.
const SocketAddr kAnswering = SocketAddr::v4({203, 0, 113, 1}, kPort);
const SocketAddr kDropped = SocketAddr::v4({203, 0, 113, 2}, kPort);
const SocketAddr kDroppedToo = SocketAddr::v4({203, 0, 113, 4}, kPort);
const SocketAddr kUnreachable = SocketAddr::v4({203, 0, 113, 3}, kPort);

// The rig, the dropped addresses (nft), the unreachable route and a listener that echoes
// every connection back to its sender.
class ConnectorNetns : public ::testing::Test {
protected:
    // A skip or a failed assertion leaves this function early, and TearDown still runs, so it must
    // cope with a rig that is only half built.
    void SetUp() override {
        if (auto reason = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *reason;
        if (!testing_support::have_program("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
        auto made = UplinkRig::create();
        ASSERT_TRUE(made) << made.error().what();
        rig_.emplace(std::move(*made));
        // The server must own these addresses, or the packets would not reach its input hook,
        // where the rule below drops them.
        for (const char* extra : {"203.0.113.2/32", "203.0.113.4/32"}) {
            ASSERT_TRUE(rig_->server.run({"ip", "addr", "add", extra, "dev", "lo"}));
        }
        // A dropped SYN gets no answer at all, neither a reset nor an ICMP error, so a connect to
        // these addresses hangs until someone gives it up.
        for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
                 {"nft", "add", "table", "inet", "blackhole"},
                 {"nft", "add", "chain", "inet", "blackhole", "in", "{ type filter hook input priority 0 ; }"},
                 {"nft", "add", "rule", "inet", "blackhole", "in", "ip", "daddr", "{ 203.0.113.2, 203.0.113.4 }", "drop"}}) {
            auto done = rig_->server.run(argv);
            ASSERT_TRUE(done) << done.error().what();
        }
        // The route sits on the engine's side: the kernel refuses the connect locally with a
        // host-unreachable error, one of the kinds is_immediate_connect_error accepts.
        ASSERT_TRUE(rig_->engine.run({"ip", "route", "add", "unreachable", "203.0.113.3/32"}));
        {
            // A socket stays in the namespace it was created in. Only its creation needs this
            // block; the echo thread can accept on it from outside.
            auto inside = rig_->server.enter();
            ASSERT_TRUE(inside);
            listener_ = common::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_storage storage{};
            const socklen_t len = kAnswering.to_sockaddr(storage);
            ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&storage), len), 0);
            ASSERT_EQ(::listen(listener_.get(), 16), 0);
        }
        echo_ = std::thread([fd = listener_.get()] { echo_connections(fd); });
    }

    void TearDown() override {
        // On Linux this makes a blocked accept4 fail, which ends the echo loop; without it the
        // join below would wait for ever. The descriptor itself stays open until the thread is
        // gone.
        if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
        if (echo_.joinable()) echo_.join();
    }

    // Serves one connection at a time, in the order of the listen queue, and returns when accept4
    // fails.
    static void echo_connections(int listener) {
        while (true) {
            common::OwnedFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid()) return;
            std::vector<char> buf(256 * 1024);
            ssize_t n;
            // A result of 0 is the client's FIN. The loop then ends and the shutdown below sends a
            // FIN back, which is how the reading side learns that the echo is complete.
            while ((n = ::recv(conn.get(), buf.data(), buf.size(), 0)) > 0) {
                for (ssize_t off = 0; off < n;) {
                    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a
                    // closed peer into an error return instead of a SIGPIPE that would end the
                    // test process.
                    const ssize_t sent = ::send(conn.get(), buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                    if (sent <= 0) return;
                    off += sent;
                }
            }
            ::shutdown(conn.get(), SHUT_WR);
        }
    }

    // Runs `body` on a fresh thread inside the engine namespace.
    template <class Fn>
    void in_engine(Fn&& body) {
        // A network namespace is entered per thread, so the change stays on this thread. A failed
        // ASSERT in `body` only leaves `body`.
        on_fresh_thread([&] {
            auto inside = rig_->engine.enter();
            ASSERT_TRUE(inside) << inside.error().what();
            body();
        });
    }

    // Sockets of the engine namespace still trying to connect.
    std::string syn_sent_sockets() const {
        // With -H there is no header line, so an empty string means no such socket. If ss can't
        // run, the replacement text makes a comparison with "" fail instead of passing unnoticed.
        return rig_->engine.run({"ss", "-Htn", "state", "syn-sent"}).value_or("ss failed");
    }

    // Members are destroyed in reverse order, the listener before the namespaces. echo_ must have
    // been joined by then, since destroying a joinable std::thread ends the process.
    std::optional<UplinkRig> rig_;
    common::OwnedFd listener_;
    std::thread echo_;
};

struct Timed {
    common::IoResult<void> result;
    std::chrono::steady_clock::duration took;
};

// Runs one connect by name against scripted answers, sent in the given order with no delay between
// them, and measures it. `hold` is how long the resolver keeps its task after the answers.
Timed connect_domain(std::vector<SocketAddr> answers, std::chrono::milliseconds hold) {
    std::vector<ScriptedResolver::Step> script;
    for (const SocketAddr& a : answers) script.push_back({0ms, a});
    auto connector = std::make_shared<TcpConnector>(std::make_shared<ScriptedResolver>(script, hold));
    const auto start = std::chrono::steady_clock::now();
    auto result = block_on(connect_with_timeout(connector, runtime::ConnectAddr::from_domain("example.test", kPort)));
    return {std::move(result), std::chrono::steady_clock::now() - start};
}

// In the first run neither hanging attempt fails, so the third address sits out the full pacing.
// In the second, the unreachable address sets the family's flag and sends a FastFailure, so the
// third starts without that wait, whichever of the two the scheduler sees first.
TEST_F(ConnectorNetns, ConnectRaceFollowsPacingAndFastFailure) {
    in_engine([&] {
        // Two hanging attempts start at once; the third waits 250 ms before it starts.
        Timed paced = connect_domain({kDropped, kDroppedToo, kAnswering}, 1000ms);
        ASSERT_TRUE(paced.result) << paced.result.error().to_string();
        // Only a lower bound: the connect itself comes on top of the wait.
        EXPECT_GE(paced.took, kAttemptPacing);

        // An attempt refused at once (unreachable route) lets the third start without the wait.
        Timed fast = connect_domain({kUnreachable, kDropped, kAnswering}, 1000ms);
        ASSERT_TRUE(fast.result) << fast.result.error().to_string();
        EXPECT_LT(fast.took, paced.took);
        // The attempts that were still hanging were closed when the connect won.
        EXPECT_EQ(syn_sent_sockets(), "");
    });
}

// The unreachable address fails early, but that error is only remembered, because the dropped one
// is still trying. The deadline then decides, so the result is TimedOut and not the earlier error.
TEST_F(ConnectorNetns, DomainTimeOutClosesEveryAttempt) {
    in_engine([&] {
        // The hold is longer than the 5 s limit, so the resolver's task is still there when the
        // deadline passes.
        Timed timed_out = connect_domain({kUnreachable, kDropped}, 6000ms);
        ASSERT_FALSE(timed_out.result);
        EXPECT_EQ(timed_out.result.error().kind(), common::IoErrorKind::TimedOut);
        EXPECT_EQ(timed_out.result.error().to_string(), "tcp connect to example.test:443 timed out after 5s");
        EXPECT_EQ(syn_sent_sockets(), "");
    });
}

// A literal address goes through connect_ip, so the resolver isn't asked and the message names the
// address itself. The gate must end up in Err, or a waiting reader would never be released.
TEST_F(ConnectorNetns, IpLiteralTimeOutOpensTheGateWithTheError) {
    in_engine([&] {
        auto connector = std::make_shared<TcpConnector>(std::make_shared<LiteralResolver>());
        auto result = block_on(connect_with_timeout(connector, kDropped));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), common::IoErrorKind::TimedOut);
        EXPECT_EQ(result.error().to_string(), "tcp connect to 203.0.113.2:443 timed out after 5s");
        EXPECT_EQ(connector->gate().state(), ConnectGate::State::Err);
        EXPECT_EQ(syn_sent_sockets(), "");
    });
}

// Produces `total` pseudo-random bytes in 64 KiB reads and hashes what it produced.
class GeneratorSource final : public runtime::SourceStage {
public:
    GeneratorSource(std::size_t total, std::shared_ptr<common::SipHasher13> hash) : left_(total), hash_(std::move(hash)) {}

    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override {
        // The end is reported by a separate call with no bytes, after the last block has gone out.
        if (left_ == 0) co_return runtime::PumpProgress{0, true};
        // The smallest of what is left, the writer's free space and 64 KiB. With enough space in
        // the writer, 100 MiB takes 1600 calls.
        std::vector<std::uint8_t> block(std::min<std::size_t>({left_, writer.remaining(), 64 * 1024}));
        for (auto& b : block) {
            // One xorshift step per byte, of which the low 8 bits are used. The start value is
            // fixed, so every run sends the same bytes.
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            b = static_cast<std::uint8_t>(state_);
        }
        hash_->write(block);
        left_ -= block.size();
        writer.write(block);
        co_return runtime::PumpProgress{block.size(), false};
    }

private:
    std::size_t left_;
    std::shared_ptr<common::SipHasher13> hash_;
    // Must not be zero: shifts and XORs of zero stay zero, and every byte would be the same.
    std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// Hashes and counts everything written to it.
class HashingSink final : public runtime::SinkStage {
public:
    explicit HashingSink(std::shared_ptr<common::SipHasher13> hash, std::shared_ptr<std::size_t> count)
        : hash_(std::move(hash)), count_(std::move(count)) {}

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode*) override {
        // Taken before clear(), which would leave a length of 0 to report.
        const std::size_t n = list.len();
        for (const auto& chunk : list.chunks()) hash_->write(chunk.as_slice());
        list.clear();
        *count_ += n;
        co_return n;
    }
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError>, runtime::SinkNode*) override {
        co_return common::IoResult<void>{};
    }
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode*) override { co_return common::IoResult<void>{}; }

private:
    std::shared_ptr<common::SipHasher13> hash_;
    std::shared_ptr<std::size_t> count_;
};

// Sends generated data through the connector to the echo listener and compares what returns by
// length and hash. Both directions share one connector: `up` makes the connection, and `down`
// waits at the gate until it is there.
TEST_F(ConnectorNetns, HundredMegabytesThereAndBack) {
    constexpr std::size_t kTotal = 100u * 1024 * 1024;
    in_engine([&] {
        // Both hashers must start from the same arguments, or equal data would give different
        // results. Chunks may be cut differently on the way back; the hash has to depend on the
        // bytes alone.
        auto sent_hash = std::make_shared<common::SipHasher13>(1, 2);
        auto back_hash = std::make_shared<common::SipHasher13>(1, 2);
        auto back_count = std::make_shared<std::size_t>(0);
        auto connector = std::make_shared<TcpConnector>(std::make_shared<LiteralResolver>());

        runtime::SinkNode up_chain(std::make_unique<TcpConnectorWriteSinkStage>(connector));
        // Hands the target to the chain. The connection is opened only later, by the sink's first
        // write or flush.
        up_chain.prepare(kAnswering);
        runtime::DirectionPair up(std::make_unique<GeneratorSource>(kTotal, sent_hash), std::move(up_chain));
        runtime::DirectionPair down(std::make_unique<TcpConnectorReadSourceStage>(connector),
                                    runtime::SinkNode(std::make_unique<HashingSink>(back_hash, back_count)));
        // The lambda is a coroutine but captures nothing: its parameters and `signal` live in the
        // coroutine's frame and last until the pump has finished.
        auto joined = block_on([](runtime::DirectionPair a, runtime::DirectionPair b) -> runtime::Task<runtime::DirectionOutcome> {
            runtime::AbortSignal signal;
            co_return co_await runtime::pump_connection(std::move(a), std::move(b), signal);
        }(std::move(up), std::move(down)));
        EXPECT_FALSE(joined.error) << joined.error->to_string();
        // Checked beside the hash, so that lost or extra data shows up as a byte count and not
        // just as a mismatch.
        EXPECT_EQ(*back_count, kTotal);
        EXPECT_EQ(back_hash->finish(), sent_hash->finish());
    });
}

}  // namespace
}  // namespace net::tcp
