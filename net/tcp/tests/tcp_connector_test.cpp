// The connector over loopback with a scripted resolver: the gate, IP and domain connects,
// their errors and time-out, and the TCP stages around them.

#include <poll.h>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "net/tcp/connection_id.hpp"
#include "net/tcp/tcp_connector.hpp"
#include "net/tcp/tcp_literal_resolver.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "runtime/io/pump.hpp"
#include "tcp_test_support.hpp"
#include "runtime_testing/block_on.hpp"
#include "runtime_testing/counting_waker.hpp"

namespace net::tcp {
namespace {

using namespace std::chrono_literals;
using runtime::testing::block_on;
using runtime::testing::on_fresh_thread;
using testing::Listener;
using testing::RecordingObserver;
using testing::ScriptedResolver;

// Drives the TCP connector against real loopback sockets, on fresh threads with a scripted or
// literal-only resolver, so that ids and runtime state do not leak between cases. The first tests
// check the parts on their own: id counter, one-shot gate, address queue, error classes and
// literal resolver. The connect tests then follow a target through resolver, attempts and gate,
// and check that the caller and a later waiter on the gate see the same outcome. The stage tests
// start from a prepared target, which is connected lazily by a write or flush, and end by telling
// a reset from an orderly close as the server sees it.
common::IoError not_found_record() {
    return common::IoError(common::IoErrorKind::NotFound, "c-ares returned no address record");
}

// The resolver and observer are shared, so a test can keep its own handle and read the recorded
// calls after the connect. Without an observer the connector is given a null one.
std::shared_ptr<TcpConnector> connector_with(std::shared_ptr<dns::Resolver> resolver,
                                             std::shared_ptr<RecordingObserver> observer = nullptr) {
    auto connector = std::make_shared<TcpConnector>(std::move(resolver));
    connector->set_observer(observer);
    return connector;
}

// The first thread counts 0, 1, then jumps to 40 once the initial value is set. The second thread
// still starts at 0, so setting the initial value affects the calling thread alone.
TEST(ConnectionId, CountsPerThreadFromTheInitialValue) {
    on_fresh_thread([] {
        EXPECT_EQ(connection_id::allocate_connection_id(), 0u);
        EXPECT_EQ(connection_id::allocate_connection_id(), 1u);
        connection_id::set_connection_id_initial(40);
        EXPECT_EQ(connection_id::allocate_connection_id(), 40u);
    });
    on_fresh_thread([] { EXPECT_EQ(connection_id::allocate_connection_id(), 0u); });
}

TEST(ConnectGate, SettlesOnceAndWakesWaitersOnce) {
    struct Case {
        bool ok_first;
        ConnectGate::State final;
    };
    // Both orders are tried, since the first outcome must win whichever it is: the opposite call
    // that follows must neither change the state nor wake the waiter again.
    for (const Case c : {Case{true, ConnectGate::State::Ok}, Case{false, ConnectGate::State::Err}}) {
        ConnectGate gate;
        runtime::testing::CountingWaker waiter;
        runtime::Context cx{waiter.waker()};
        connector_gate::ConnectGateWait wait(gate);
        EXPECT_TRUE(wait.poll(cx).is_pending());
        EXPECT_TRUE(wait.poll(cx).is_pending());  // a second poll keeps one waker
        auto error = std::make_shared<const common::IoError>(common::IoErrorKind::TimedOut, "too slow");
        if (c.ok_first) {
            gate.fulfill_ok();
            gate.fulfill_err(error);
        } else {
            gate.fulfill_err(error);
            gate.fulfill_ok();
        }
        EXPECT_EQ(gate.state(), c.final);
        // Two pending polls registered the same waiter and two fulfil calls followed, yet one wake
        // is expected. A count of 2 would mean a waker stored twice or a second settlement that
        // got through.
        EXPECT_EQ(waiter.count(), 1);
        auto result = wait.poll(cx);
        ASSERT_TRUE(result.is_ready());
        if (c.ok_first) {
            EXPECT_TRUE(result.value());
        } else {
            ASSERT_FALSE(result.value());
            EXPECT_EQ(result.value().error().kind(), common::IoErrorKind::TimedOut);
            // The waiter gets the kind and text of the error object given to the gate, not a
            // generic failure.
            EXPECT_EQ(result.value().error().to_string(), "too slow");
        }
    }
}

TEST(ConnectSchedulerState, KeepsDistinctAddressesAndCountsAttemptsPerFamily) {
    ConnectSchedulerState state;
    const auto a = runtime::SocketAddr::v4({192, 0, 2, 1}, 443);
    const auto b = runtime::SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
    const auto a_other_port = runtime::SocketAddr::v4({192, 0, 2, 1}, 80);
    EXPECT_TRUE(state.new_dns_addr_coming(a));
    EXPECT_FALSE(state.new_dns_addr_coming(a));
    EXPECT_TRUE(state.new_dns_addr_coming(b));
    EXPECT_TRUE(state.new_dns_addr_coming(a_other_port));
    std::vector<std::size_t> order;
    while (auto next = state.next_socket_addr_to_connect()) order.push_back(next->first);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(state.ipv4_attempts_started(), 2u);
    EXPECT_EQ(state.ipv6_attempts_started(), 1u);
}

// The second list guards the boundary: a time-out, a reset, a failed lookup and an unclassified
// error must not count as immediate connect errors.
TEST(ImmediateConnectErrors, AreTheFiveUnreachableKinds) {
    using K = common::IoErrorKind;
    for (K kind : {K::ConnectionRefused, K::HostUnreachable, K::NetworkUnreachable, K::AddrNotAvailable, K::NetworkDown}) {
        EXPECT_TRUE(is_immediate_connect_error(common::IoError(kind, "x")));
    }
    for (K kind : {K::TimedOut, K::ConnectionReset, K::NotFound, K::Other}) {
        EXPECT_FALSE(is_immediate_connect_error(common::IoError(kind, "x")));
    }
}

TEST(LiteralResolver, AnswersOnlyIpLiterals) {
    struct Case {
        const char* host;
        // Empty for a host that is not a literal, where the resolver must send an error item
        // instead of an address.
        std::optional<runtime::SocketAddr> address;
    };
    const Case cases[] = {
        {"192.0.2.7", runtime::SocketAddr::v4({192, 0, 2, 7}, 443)},
        {"[2001:db8::1]", runtime::SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443)},
        {"2001:db8::1", runtime::SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443)},
        {"example.test", std::nullopt},
    };
    for (const Case& c : cases) {
        on_fresh_thread([&] {
            // The unbounded channel lets the resolver finish before anything is received, so the
            // test can run it to its end and then look at what was sent.
            auto [tx, rx] = runtime::unbounded<dns::ResolveItem>();
            LiteralResolver resolver;
            block_on(resolver.resolve(c.host, 443, std::move(tx)));
            // Two layers are unpacked here: the outer one tells whether an item was sent, the
            // inner one whether that item is an address or an error.
            auto item = rx.try_recv();
            ASSERT_TRUE(item) << c.host;
            if (c.address) {
                ASSERT_TRUE(*item) << c.host;
                EXPECT_EQ(**item, *c.address) << c.host;
            } else {
                ASSERT_FALSE(*item) << c.host;
                EXPECT_EQ(item->error().kind(), common::IoErrorKind::NotFound);
                EXPECT_EQ(item->error().to_string(), "example.test is not an IP address");
            }
            EXPECT_FALSE(rx.try_recv()) << "the stream ends after one item";
        });
    }
}

// The listener need not accept for the connect to succeed, because the kernel completes the
// handshake and queues the connection in the backlog.
TEST(ConnectIp, SuccessStoresTheStreamOnce) {
    on_fresh_thread([] {
        Listener listener;
        auto observer = std::make_shared<RecordingObserver>();
        auto connector = connector_with(std::make_shared<LiteralResolver>(), observer);
        ASSERT_TRUE(block_on(connect_with_timeout(connector, listener.address())));
        EXPECT_EQ(connector->gate().state(), ConnectGate::State::Ok);
        ASSERT_TRUE(connector->working_local_addr());
        ASSERT_EQ(observer->connected.size(), 1u);
        EXPECT_EQ(observer->connected[0], connector->working_local_addr());
        // A connect on a connector that holds a stream does nothing, whatever the target.
        ASSERT_TRUE(block_on(connect_with_timeout(connector, testing::refused_address())));
        EXPECT_EQ(observer->connected.size(), 1u);

        // Once a stage took the stream, the connector's own reader has nothing to read.
        ASSERT_TRUE(connector->take_working_stream());
        // The gate still says Ok although the stream is gone, so the reader passes the gate and
        // must then report the missing stream as an error.
        TcpConnectorReadSourceStage reader(connector);
        zbytes::BytesListWriter buffer(16);
        auto read = block_on(reader.pump_once(buffer));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), "connect gate signalled Ok but working stream is missing");
    });
}

TEST(ConnectIp, FailureIsStoredInTheGate) {
    on_fresh_thread([] {
        auto connector = connector_with(std::make_shared<LiteralResolver>());
        auto result = block_on(connect_with_timeout(connector, testing::refused_address()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), common::IoErrorKind::ConnectionRefused);
        EXPECT_EQ(connector->gate().state(), ConnectGate::State::Err);
        // The read side waiting for the connect ends with the same error instead of hanging.
        TcpConnectorReadSourceStage reader(connector);
        zbytes::BytesListWriter buffer(16);
        auto read = block_on(reader.pump_once(buffer));
        ASSERT_FALSE(read);
        // The OS error number survives the trip through the gate, so the read side can still tell
        // a refusal from other failures by errno.
        EXPECT_EQ(read.error().raw_os_error(), ECONNREFUSED);
    });
}

// Each row plays one resolver script against the connector. Failing rows check the error twice, as
// returned by the connect and as read from the gate, because readers learn of the failure through
// the gate alone.
TEST(ConnectDomain, ResolverOutcomes) {
    struct Case {
        const char* name;
        std::vector<ScriptedResolver::Step> script;
        bool listener_answers;  // the script's last address is the listener
        // Empty when the connect must succeed; the kind below is compared only in rows that expect
        // an error.
        std::optional<std::string> error;
        common::IoErrorKind kind = common::IoErrorKind::Other;
    };
    Listener listener;
    std::vector<Case> cases;
    cases.push_back({"resolver error only", {{0ms, std::unexpected(not_found_record())}}, false,
                     "c-ares returned no address record", common::IoErrorKind::NotFound});
    // An empty script ends the resolution without sending an item, so the connector has to supply
    // an error of its own, naming host and port.
    cases.push_back({"nothing resolved", {}, false, "no socket address resolved for example.test:443",
                     common::IoErrorKind::NotFound});
    // The refusal happens at once and the resolver's error follows 20 ms later. The later one is
    // reported, so a refused attempt must not end the connect while the resolver may still send
    // items.
    cases.push_back({"refused, then resolver error", {{0ms, testing::refused_address()}, {20ms, std::unexpected(not_found_record())}},
                     false, "c-ares returned no address record", common::IoErrorKind::NotFound});
    // One refused address must not fail the whole connect when another one answers.
    cases.push_back({"refused then answering", {{0ms, testing::refused_address()}, {0ms, listener.address()}}, true,
                     std::nullopt});
    // The same address sent twice must still give one success and one reported DNS wait.
    cases.push_back({"answer repeated", {{0ms, listener.address()}, {0ms, listener.address()}}, true, std::nullopt});
    for (Case& c : cases) {
        on_fresh_thread([&] {
            auto observer = std::make_shared<RecordingObserver>();
            auto connector = connector_with(std::make_shared<ScriptedResolver>(c.script), observer);
            auto result = block_on(connect_with_timeout(connector, runtime::ConnectAddr::from_domain("example.test", 443)));
            if (!c.error) {
                ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
                EXPECT_EQ(connector->gate().state(), ConnectGate::State::Ok) << c.name;
                // The wait is reported for the first answer only, even in the rows where the
                // script sends two.
                EXPECT_EQ(observer->dns_waits.size(), 1u) << c.name;
                // Leaves the lambda for this row only; the backlog is still drained and the next
                // row runs.
                return;
            }
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), c.kind) << c.name;
            EXPECT_EQ(result.error().to_string(), *c.error) << c.name;
            // The gate is taken by value, so the coroutine frame holds its own copy while it
            // waits. It has already settled here, so the wait yields the stored error.
            auto gate_error = block_on([](ConnectGate gate) -> runtime::Task<common::IoResult<void>> {
                co_return co_await connector_gate::ConnectGateWait(gate);
            }(connector->gate()));
            ASSERT_FALSE(gate_error) << c.name;
            EXPECT_EQ(gate_error.error().to_string(), *c.error) << c.name;
        });
        // Each accepted connection was closed by its test; drain the backlog.
        while (true) {
            // A zero time-out only asks whether a connection is queued, so the blocking accept is
            // called just when it can return at once. The returned descriptor is a temporary and
            // closes immediately.
            pollfd p{listener.fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            listener.accept();
        }
    }
}

// The connect gives up at about 5 s, while the answers are due at 5300 ms and 5400 ms. The late
// answer may still be measured, but it must not start an attempt or change the failed outcome.
TEST(ConnectDomain, TimesOutAfterFiveSecondsAndReportsTheFirstLateAnswerOnce) {
    on_fresh_thread([] {
        Listener listener;
        auto observer = std::make_shared<RecordingObserver>();
        // The first answers come after the connect has given up.
        auto resolver = std::make_shared<ScriptedResolver>(
            std::vector<ScriptedResolver::Step>{{5300ms, listener.address()}, {100ms, listener.address()}});
        auto connector = connector_with(resolver, observer);
        auto result = block_on(connect_with_timeout(connector, runtime::ConnectAddr::from_domain("example.test", 443)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), common::IoErrorKind::TimedOut);
        EXPECT_EQ(result.error().to_string(), "tcp connect to example.test:443 timed out after 5s");
        EXPECT_EQ(connector->gate().state(), ConnectGate::State::Err);
        EXPECT_TRUE(observer->dns_waits.empty());

        // Carries on to about 5700 ms, past both scripted answers, so the checks below see the
        // effect of the second one too.
        block_on([]() -> runtime::Task<void> { co_await runtime::sleep(700ms); }());
        ASSERT_EQ(observer->dns_waits.size(), 1u);
        // The wait is in microseconds and runs on past the time-out: the first answer at 5300 ms
        // gives about 5,300,000.
        EXPECT_GE(observer->dns_waits[0], 5'000'000u);
        EXPECT_TRUE(observer->connected.empty());
        pollfd p{listener.fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "no attempt may start after the connect ended";
    });
}

// --- stages ---

TEST(TcpConnectorWriteSinkStage, ShutdownBeforeAnyWriteNeverConnects) {
    on_fresh_thread([] {
        auto resolver = std::make_shared<ScriptedResolver>(std::vector<ScriptedResolver::Step>{});
        auto connector = connector_with(resolver);
        runtime::SinkNode chain(std::make_unique<TcpConnectorWriteSinkStage>(connector));
        EXPECT_FALSE(chain.has_pending_work());
        chain.prepare(runtime::ConnectAddr::from_domain("example.test", 443));
        EXPECT_TRUE(chain.has_pending_work());
        ASSERT_TRUE(block_on(chain.stage().shutdown(std::nullopt, chain.next())));
        EXPECT_FALSE(chain.has_pending_work());
        EXPECT_EQ(resolver->calls, 0);
        EXPECT_EQ(connector->working_stream(), nullptr);
    });
}

TEST(TcpConnectorWriteSinkStage, FlushConnectsAndLaterWritesGoStraightOut) {
    on_fresh_thread([] {
        Listener listener;
        auto resolver = std::make_shared<ScriptedResolver>(std::vector<ScriptedResolver::Step>{{0ms, listener.address()}});
        auto connector = connector_with(resolver);
        runtime::SinkNode chain(std::make_unique<TcpConnectorWriteSinkStage>(connector));
        EXPECT_EQ(chain.probe_chain().direction_buffer_multiplier(), 16u);
        // Only the second address counts.
        chain.prepare(testing::refused_address());
        chain.prepare(runtime::ConnectAddr::from_domain("example.test", 443));
        // No bytes were written yet, so this flush alone makes the connection. It would fail with
        // a refusal if the first prepared address were still used.
        ASSERT_TRUE(block_on(chain.flush_chain()));
        EXPECT_EQ(resolver->calls, 1);
        EXPECT_FALSE(chain.has_pending_work());

        zbytes::BytesList list(zbytes::Bytes::with_size(5));
        auto written = block_on(chain.stage().write(list, chain.next()));
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, 5u);
        // The count stays at 1 because the write reuses the stream that the flush opened.
        EXPECT_EQ(resolver->calls, 1);
        common::OwnedFd server = listener.accept();
        char buf[8];
        EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 5);
    });
}

// Nothing was prepared, so there is no address to connect to. The list keeps its 3 bytes, which
// shows that a failed write takes nothing from the caller.
TEST(TcpConnectorWriteSinkStage, WriteWithoutTargetOrStreamIsNotConnected) {
    on_fresh_thread([] {
        TcpConnectorWriteSinkStage stage(connector_with(std::make_shared<LiteralResolver>()));
        zbytes::BytesList list(zbytes::Bytes::with_size(3));
        auto written = block_on(stage.write(list, nullptr));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind(), common::IoErrorKind::NotConnected);
        EXPECT_EQ(written.error().to_string(), "tcp connector has no working stream");
        EXPECT_EQ(list.len(), 3u);
    });
}

// A source that hands out some bytes and then fails, as a client that vanishes mid-upload.
class FailingSource final : public runtime::SourceStage {
public:
    // The first call yields four bytes, the next one fails, so the sink has data to send before
    // the relay breaks.
    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override {
        if (!sent_) {
            sent_ = true;
            const std::uint8_t bytes[4] = {1, 2, 3, 4};
            writer.write(bytes);
            co_return runtime::PumpProgress{4, false};
        }
        co_return common::io_fail(common::IoErrorKind::ConnectionAborted, "client vanished");
    }

private:
    bool sent_ = false;
};

// Both sinks must turn a failed source into a TCP reset. With a normal close the server would read
// end of stream and could take a cut-off upload for a complete one.
TEST(TcpSinkStages, AnAbortedRelayResetsTheServerSide) {
    for (bool through_connector : {true, false}) {
        on_fresh_thread([&] {
            Listener listener;
            std::unique_ptr<runtime::SinkStage> sink;
            // Declared outside the branch so that the stream lives as long as the sink built on
            // its write half.
            std::optional<runtime::TcpStream> direct;
            if (through_connector) {
                auto connector = connector_with(std::make_shared<LiteralResolver>());
                sink = std::make_unique<TcpConnectorWriteSinkStage>(connector);
            } else {
                direct = block_on(runtime::TcpStream::connect_async(listener.address())).value();
                sink = std::make_unique<TcpWriteSinkStage>(direct->split().second);
            }
            runtime::SinkNode chain(std::move(sink));
            chain.prepare(listener.address());
            runtime::DirectionPair pair(std::make_unique<FailingSource>(), std::move(chain));
            auto outcome = block_on(runtime::pump_direction(std::move(pair), runtime::AbortSignal(), 0));
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.where, runtime::kEndedAtSource);

            common::OwnedFd server = listener.accept();
            char buf[16];
            ssize_t n = ::recv(server.get(), buf, sizeof buf, 0);
            // The reset may overtake the four bytes or arrive after them. If the first read
            // returned the data, a second one is needed to meet the reset.
            if (n == 4) n = ::recv(server.get(), buf, sizeof buf, 0);
            EXPECT_EQ(n, -1) << (through_connector ? "connector stage" : "stream stage");
            EXPECT_EQ(errno, ECONNRESET) << (through_connector ? "connector stage" : "stream stage");
        });
    }
}

TEST(TcpSinkStages, AnOrderlyEndSendsEndOfStream) {
    on_fresh_thread([] {
        Listener listener;
        auto connector = connector_with(std::make_shared<LiteralResolver>());
        runtime::SinkNode chain(std::make_unique<TcpConnectorWriteSinkStage>(connector));
        chain.prepare(listener.address());
        runtime::DirectionPair pair(std::make_unique<FailingSource>(), std::move(chain));
        // The two prefetched bytes are marked as the end of the input, so the failing source is
        // not pumped: its four bytes do not reach the server and its error does not show.
        pair = std::move(pair).with_prefetched(zbytes::BytesList(zbytes::Bytes::with_size(2)), true);
        auto outcome = block_on(runtime::pump_direction(std::move(pair), runtime::AbortSignal(), 0));
        EXPECT_FALSE(outcome.error);
        common::OwnedFd server = listener.accept();
        char buf[16];
        // MSG_WAITALL keeps reading towards 16 bytes and stops short only at the end of the
        // stream, an error or a signal, so 2 means nothing followed the prefetched bytes. The next
        // read returns 0 for an orderly end, where a reset would give -1.
        EXPECT_EQ(::recv(server.get(), buf, sizeof buf, MSG_WAITALL), 2);
        EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 0);
    });
}

}  // namespace
}  // namespace net::tcp
