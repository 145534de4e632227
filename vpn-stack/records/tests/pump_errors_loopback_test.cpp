// A relayed connection between two real loopback peers, pumped both ways with the accounting
// stages at the chain heads; the end of each scenario is classified and written into the
// record as the runner does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "net/tcp/tcp_stages.hpp"
#include "runtime/io/abort_signal.hpp"
#include "runtime/io/pump.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/io/tcp.hpp"
#include "runtime_testing/block_on.hpp"
#include "socket_addr_text.hpp"
#include "vpn_stack/records/accounting_stage.hpp"
#include "vpn_stack/records/pump_errors.hpp"

namespace vpn_stack {
namespace {

using common::IoError;
using common::IoErrorKind;
using connection_table::ConnectionRecord;
using runtime::testing::block_on_fresh_thread;
using testing::socket_addr;

// Leaves the port at zero, so the kernel picks a free one and parallel runs do not collide;
// connected_pair reads it back. A failed bind or listen aborts the process, since no scenario can
// go on without a listener.
int loopback_listener() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) std::abort();
    return fd;
}

// A connected pair through a loopback listener: (connecting end, accepted end).
std::pair<int, int> connected_pair() {
    const int listener = loopback_listener();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Replaces the zeroed address with the one the kernel assigned; without it connect would have
    // no port to go to.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(out, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
    // One thread can do both ends: the kernel completes the handshake through the listen backlog,
    // so the blocking connect above returns before accept4 is called.
    const int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return {out, in};
}

// Loops because send may take part of the data. MSG_NOSIGNAL turns a vanished peer into an error
// return instead of a SIGPIPE that would end the test process. A failure returns quietly, so a
// short transfer shows up in the byte counts checked elsewhere.
void send_all(int fd, std::size_t n) {
    const std::vector<char> data(n, 'x');
    for (std::size_t sent = 0; sent < n;) {
        const ssize_t k = send(fd, data.data() + sent, n - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<std::size_t>(k);
    }
}

// Reads until `n` bytes arrived (or the end); returns the count.
std::size_t receive(int fd, std::size_t n) {
    std::vector<char> buffer(65536);
    std::size_t got = 0;
    while (got < n) {
        // The cap keeps a call from taking more than the bytes still wanted; anything beyond `n`
        // stays queued in the socket.
        const ssize_t k = recv(fd, buffer.data(), std::min(buffer.size(), n - got), 0);
        if (k <= 0) break;
        got += static_cast<std::size_t>(k);
    }
    return got;
}

// The limit is out of reach, so this runs until recv reports the end of the stream or an error; a
// reset ends it just as a clean close does.
std::size_t receive_to_end(int fd) { return receive(fd, SIZE_MAX); }

// An abortive close: the peer gets a reset.
void reset_close(int fd) {
    // Lingering switched on with a timeout of zero makes close drop unsent data and send RST
    // instead of the usual FIN.
    const linger abort_now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    close(fd);
}

struct Peers {
    int client;
    int server;
};

// What the signal above the connection does once both directions are waiting.
using SignalAction = std::function<void(const runtime::AbortSignal&)>;

// Hands the merged outcome back to the test, which checks where and in which direction the relay
// ended; the rest is read from the record.
struct Ended {
    runtime::DirectionOutcome merged;
};

// Relays between the client's and the server's connection on a runtime thread of its own,
// then closes the record from the merged outcome.
Ended relay(int engine_inbound, int engine_outbound, const std::shared_ptr<ConnectionRecord>& record,
            SignalAction on_started) {
    Ended ended;
    // Mirrors the two ways a connection can end. With an error, the record gets a phase, a numeric
    // code, a source derived from side and direction, and the text; without one, it gets code 0
    // and a phase.
    const auto close_record = [&](runtime::DirectionOutcome merged) {
        const auto& error = merged.error;
        if (error) {
            const auto classified = ClassifiedConnectionError::from_pump_error(*error, merged.where, merged.direction);
            record->mark_closed_with_source(final_phase(error), encode_io_error(*error), classified.source,
                                            error->to_string(), connection_table::now_millis());
        } else {
            record->mark_closed(final_phase(error), 0, connection_table::now_millis());
        }
        // Comes last because `error` is a reference into `merged`, which must stay intact until
        // the record is written.
        ended.merged = std::move(merged);
    };
    // The lambda captures locals of this function by reference, and `ended` is read right after
    // the call, so the call has to block until the coroutine has finished.
    block_on_fresh_thread([&]() -> runtime::Task<void> {
        const runtime::AbortSignal worker_signal;
        // The two engine descriptors are handed over here. The tests close the client and server
        // ends themselves and do not touch these again.
        const auto inbound = runtime::TcpStream::from(common::OwnedFd(engine_inbound));
        const auto outbound = runtime::TcpStream::from(common::OwnedFd(engine_outbound));
        auto [client_read, client_write] = inbound.split();
        auto [server_read, server_write] = outbound.split();

        // Each direction passes through its accounting stage before the socket write. The flag
        // picks the counter: false feeds tx for client-to-server bytes, true feeds rx for
        // server-to-client bytes.
        runtime::SinkNode upload(std::make_unique<ConnectionAccountingSinkStage>(record, false));
        upload.set_next(runtime::SinkNode(std::make_unique<net::tcp::TcpWriteSinkStage>(server_write)));
        runtime::SinkNode download(std::make_unique<ConnectionAccountingSinkStage>(record, true));
        download.set_next(runtime::SinkNode(std::make_unique<net::tcp::TcpWriteSinkStage>(client_write)));

        // The pump listens on a child while the scenario acts on the parent, so the cancellation
        // cases also show that a signal travels down to the connection.
        const runtime::AbortSignal connection = worker_signal.child();
        auto both = runtime::pump_connection(
            runtime::DirectionPair(std::make_unique<net::tcp::TcpReadSourceStage>(client_read), std::move(upload)),
            runtime::DirectionPair(std::make_unique<net::tcp::TcpReadSourceStage>(server_read), std::move(download)),
            connection);
        // Polled after both directions, so it acts once they wait on their sockets.
        auto act_on_signal = [&]() -> runtime::Task<int> {
            co_await runtime::yield_now();
            if (on_started) on_started(worker_signal);
            co_return 0;
        };
        // The pump is passed first so that it is polled before the action. The join ends when both
        // are done, and only the pump's result is used.
        auto outcomes = co_await runtime::join(std::move(both), act_on_signal());
        close_record(std::move(outcomes.first));
    });
    return ended;
}

// Id and source address are fixed placeholders; no scenario checks them.
std::shared_ptr<ConnectionRecord> make_record() {
    connection_table::ConnectionRecordInit init;
    init.source = socket_addr("127.0.0.1:50000");
    init.id = connection_table::make_connection_id(0, 1);
    return std::make_shared<ConnectionRecord>(std::move(init));
}

// The tests fill this by position, so the field order matters. An empty message means the
// connection closed without an error, tx counts upload bytes and rx download bytes.
struct Expected {
    std::uint64_t phase;
    std::uint32_t code;
    std::uint8_t source;
    std::optional<std::string> message;
    std::uint64_t tx;
    std::uint64_t rx;
};

// The lifecycle is not part of Expected, because every scenario must leave the record closed.
void expect_record(const ConnectionRecord& record, const Expected& want) {
    EXPECT_EQ(record.phase_raw(), want.phase);
    EXPECT_EQ(record.lifecycle_raw(), connection_table::kLifecycleClosed);
    EXPECT_EQ(record.error_code(), want.code);
    EXPECT_EQ(record.error_source_raw(), want.source);
    EXPECT_EQ(record.error_message(), want.message);
    EXPECT_EQ(record.tx_bytes(), want.tx);
    EXPECT_EQ(record.rx_bytes(), want.rx);
}

const std::string kReset = IoError::from_errno(ECONNRESET).to_string();

// The client's reset makes the relay's read from the client fail. That is the source of the upload
// direction, so the error counts as local, with tx at 1000 and rx at 0.
TEST(PumpLoopbackTest, ClientResetWhileUploading) {
    auto [client, engine_inbound] = connected_pair();
    auto [engine_outbound, server] = connected_pair();
    std::promise<void> server_has_upload;
    std::thread client_peer([&, fd = client] {
        send_all(fd, 1000);
        // A reset can discard data still in flight. Waiting until the server holds all 1000 bytes
        // makes the expected tx count exact.
        server_has_upload.get_future().wait();
        reset_close(fd);
    });
    std::thread server_peer([&, fd = server] {
        EXPECT_EQ(receive(fd, 1000), 1000u);
        server_has_upload.set_value();
        // Keeps the server's connection open until the relay ends it, so the client's reset is the
        // one failure in the scenario.
        receive_to_end(fd);
        close(fd);
    });
    auto record = make_record();
    const Ended ended = relay(engine_inbound, engine_outbound, record, nullptr);
    client_peer.join();
    server_peer.join();

    EXPECT_EQ(ended.merged.where, runtime::kEndedAtSource);
    EXPECT_EQ(ended.merged.direction, kDirectionUpload);
    expect_record(*record, {connection_table::kPhaseFailed, ECONNRESET, connection_table::kErrorSourceLocal, kReset,
                            1000, 0});
}

// The mirror case: a failed read from the server is the source of the download direction, so the
// same ECONNRESET is now recorded as remote. Both byte counts are filled, 100 up and 5000 down.
TEST(PumpLoopbackTest, ServerResetWhileDownloading) {
    auto [client, engine_inbound] = connected_pair();
    auto [engine_outbound, server] = connected_pair();
    std::promise<void> client_has_download;
    std::thread client_peer([&, fd = client] {
        send_all(fd, 100);
        EXPECT_EQ(receive(fd, 5000), 5000u);
        client_has_download.set_value();
        receive_to_end(fd);
        close(fd);
    });
    std::thread server_peer([&, fd = server] {
        EXPECT_EQ(receive(fd, 100), 100u);
        send_all(fd, 5000);
        // The reset waits until the client has all 5000 bytes, which proves they passed through
        // the relay and were counted.
        client_has_download.get_future().wait();
        reset_close(fd);
    });
    auto record = make_record();
    const Ended ended = relay(engine_inbound, engine_outbound, record, nullptr);
    client_peer.join();
    server_peer.join();

    EXPECT_EQ(ended.merged.where, runtime::kEndedAtSource);
    EXPECT_EQ(ended.merged.direction, kDirectionDownload);
    expect_record(*record, {connection_table::kPhaseFailed, ECONNRESET, connection_table::kErrorSourceRemote, kReset,
                            100, 5000});
    // Download bytes arrived, so the time of the first one must have been noted.
    EXPECT_GT(record->first_rx_at_ms(), 0u);
}

// One direction ends while the other still has work. The client sends 300 bytes and stops writing,
// the server answers with 700 after seeing that end, and the record closes with no error and both
// counts complete.
TEST(PumpLoopbackTest, HalfCloseThenCleanClose) {
    auto [client, engine_inbound] = connected_pair();
    auto [engine_outbound, server] = connected_pair();
    std::thread client_peer([fd = client] {
        send_all(fd, 300);
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(receive_to_end(fd), 700u);
        close(fd);
    });
    std::thread server_peer([fd = server] {
        // Returns once the relay passes the client's half-close on; if it did not, the server
        // would wait here and the 700 bytes would not be sent.
        EXPECT_EQ(receive_to_end(fd), 300u);
        send_all(fd, 700);
        close(fd);
    });
    auto record = make_record();
    const Ended ended = relay(engine_inbound, engine_outbound, record, nullptr);
    client_peer.join();
    server_peer.join();

    EXPECT_FALSE(ended.merged.error);
    expect_record(*record, {connection_table::kPhaseEnded, 0, connection_table::kErrorSourceNone, std::nullopt, 300,
                            700});
}

// Neither peer sends anything, so the signal alone ends the pump. Both cases give code 4 and a
// local source, but a plain cancel is recorded as failed while the network change is recorded as
// cancelled.
TEST(PumpLoopbackTest, CancelledWhileBothDirectionsWait) {
    struct Case {
        const char* name;
        SignalAction action;
        Expected want;
    };
    const Case cases[] = {
        {"cancelled without an error", [](const runtime::AbortSignal& s) { s.cancel(); },
         {connection_table::kPhaseFailed, 4, connection_table::kErrorSourceLocal, "bidirectional pump cancelled", 0,
          0}},
        {"network change",
         [](const runtime::AbortSignal& s) {
             // The published error replaces the pump's own cancellation text in the record. Its
             // kind gives code 4, and kind and text together select the cancelled phase.
             s.publish(IoError(IoErrorKind::ConnectionReset, std::string(kNetworkInterfaceChanged)));
         },
         {connection_table::kPhaseCancelled, 4, connection_table::kErrorSourceLocal,
          std::string(kNetworkInterfaceChanged), 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, engine_inbound] = connected_pair();
        auto [engine_outbound, server] = connected_pair();
        // Both peers stay silent until the engine ends their connections.
        std::thread client_peer([fd = client] {
            receive_to_end(fd);
            close(fd);
        });
        std::thread server_peer([fd = server] {
            receive_to_end(fd);
            close(fd);
        });
        auto record = make_record();
        const Ended ended = relay(engine_inbound, engine_outbound, record, c.action);
        client_peer.join();
        server_peer.join();

        EXPECT_EQ(ended.merged.where, runtime::kEndedByCancel);
        // No direction failed by itself, yet the merged outcome names upload. The recorded source
        // does not depend on that, since a cancelled side is local in either direction.
        EXPECT_EQ(ended.merged.direction, kDirectionUpload);
        expect_record(*record, c.want);
    }
}

}  // namespace
}  // namespace vpn_stack
