/*
 * Serves DNS over TCP, where each message follows a two-byte length. Accepted descriptors travel
 * through a channel from the blocking accept thread to the server task, which applies the client
 * limit and spawns one connection task each. A connection wraps its stream into a source and a
 * sink stage and runs the message loop on them. That loop collects bytes in one buffer, cuts off
 * complete queries, and writes each answer before it takes the next query; each wait on the client
 * races against the idle time-out.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <variant>

#include "common/log.hpp"
#include "fake_dns/server/servers.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "runtime/io/accept_loop.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "zbytes/bytes_list_writer.hpp"
#include "log_targets.hpp"

namespace fake_dns {
namespace {

// Only the initial reservation; the input buffer grows when a query needs more.
constexpr std::size_t kInputCapacity = 1024;
constexpr std::size_t kReadChunk = 4096;
// Keeps one place of the client limit taken for as long as the connection task lives.
class ClientSlot {
public:
    // The shared count is a plain number and not an atomic, so slots must be created and destroyed
    // on one thread.
    explicit ClientSlot(std::shared_ptr<std::size_t> live) : live_(std::move(live)) { ++*live_; }
    // The moved-from pointer is null, so the place is given back once and not twice.
    ClientSlot(ClientSlot&& other) noexcept = default;
    ClientSlot& operator=(ClientSlot&&) = delete;
    ~ClientSlot() {
        if (live_) --*live_;
    }

private:
    std::shared_ptr<std::size_t> live_;
};

// Writes all of `bytes` through `sink`, waiting for room at most the idle time-out each time.
runtime::Task<bool> write_all(runtime::SinkNode& sink, std::vector<std::uint8_t> bytes,
                              std::chrono::milliseconds idle_timeout) {
    zbytes::BytesList list;
    list.push(zbytes::Bytes::from_vec_with_start(std::move(bytes), 0));
    // One write may take only part of the list. The timer is made anew in each round, so a slow
    // client that keeps taking bytes is not cut off by the total time.
    while (!list.is_empty()) {
        auto written = runtime::SinkNode::write_to_next(&sink, list);
        auto idle = runtime::sleep(idle_timeout);
        auto raced = co_await runtime::select(written, idle);
        // Index 1 means that the timer won; otherwise index 0 holds the write result, which may be
        // an error.
        if (raced.index() == 1 || !std::get<0>(raced)) co_return false;
    }
    auto flushed = sink.flush_chain();
    auto idle = runtime::sleep(idle_timeout);
    auto raced = co_await runtime::select(flushed, idle);
    co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

}  // namespace

void run_fake_dns_tcp_accept(int listen_fd, runtime::Sender<common::OwnedFd> accepted,
                             const std::atomic<bool>& released) {
    runtime::run_blocking_accept(
        listen_fd, released,
        // Refused only when "fake-dns-tcp" is gone; the client closes with the value.
        [&accepted](common::OwnedFd client) { return accepted.try_send(std::move(client)).has_value(); },
        [](int error, bool) {
            LOG_WARN(kLogTarget, "fake-dns: tcp accept failed: {}", common::IoError::from_errno(error).to_string());
        });
}

runtime::Task<void> run_fake_dns_tcp_server(runtime::Receiver<common::OwnedFd> accepted,
                                            std::shared_ptr<const FakeDnsContext> context, TcpClientLimits limits) {
    auto live = std::make_shared<std::size_t>(0);
    bool refusing = false;  // logged once per run of refusals, so a flood cannot fill the log
    while (true) {
        auto next = co_await accepted.recv();
        // No value means that the accept side has dropped its sender, which is how a shutdown
        // arrives here.
        if (!next) break;
        // With the default limit of 128, a client that arrives while 128 are counted is refused.
        if (*live >= limits.max_clients) {
            if (!refusing) LOG_WARN(kLogTarget, "fake-dns: tcp clients refused: {} clients connected", *live);
            refusing = true;
            continue;  // the descriptor closes here
        }
        refusing = false;
        auto stream = runtime::TcpStream::try_from_std(std::move(*next));
        // A descriptor that cannot be turned into a stream costs only this client; the server goes
        // on.
        if (!stream) continue;
        auto spawned = runtime::try_spawn(run_fake_dns_tcp_connection(std::move(*stream), context, limits, live));
        if (!spawned) LOG_WARN(kLogTarget, "fake-dns: tcp client refused: {}", spawned.error().what());
    }
    runtime::stop_current_thread_runtime();
}

runtime::Task<void> run_fake_dns_tcp_connection(runtime::TcpStream stream,
                                                std::shared_ptr<const FakeDnsContext> context,
                                                TcpClientLimits limits, std::shared_ptr<std::size_t> live_clients) {
    // Declared before the stages, so it is destroyed after them: the place becomes free only when
    // both are gone.
    const ClientSlot slot(std::move(live_clients));
    auto [reader, writer] = stream.split();
    net::tcp::TcpReadSourceStage source(std::move(reader));
    runtime::SinkNode sink(std::make_unique<net::tcp::TcpWriteSinkStage>(std::move(writer)));
    co_await serve_fake_dns_tcp_messages(source, sink, std::move(context), limits);
}

// Complete messages already in the buffer are handled before more is read, so several queries sent
// in one go are answered in order without waiting for the client.
runtime::Task<void> serve_fake_dns_tcp_messages(runtime::SourceStage& source, runtime::SinkNode& sink,
                                                std::shared_ptr<const FakeDnsContext> context,
                                                TcpClientLimits limits) {
    std::vector<std::uint8_t> input;
    input.reserve(kInputCapacity);
    bool peer_closed = false;
    while (true) {
        if (input.size() >= 2) {
            // The length is big-endian: the bytes 0x01 0x2C give 300, and the query is complete
            // once 302 bytes are buffered. A length of 0 is complete at once and passes an empty
            // query to the handler.
            const std::size_t length = (std::size_t{input[0]} << 8) | input[1];
            if (length > limits.max_query_size) {
                LOG_WARN(kLogTarget, "fake-dns: tcp query of {} bytes refused, closing the connection", length);
                co_return;
            }
            if (input.size() >= length + 2) {
                std::vector<std::uint8_t> query(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
                // Removes just this message; bytes behind it are the start of the next one and
                // must stay.
                input.erase(input.begin(), input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
                auto answer = co_await handle_fake_dns_query(context, std::move(query));
                // Without an answer, or with one too long for the 16-bit prefix, nothing is
                // written and the connection goes on with the next query.
                if (!answer || answer->size() > kMaxTcpAnswer) continue;
                std::vector<std::uint8_t> framed;
                framed.reserve(answer->size() + 2);
                // High byte first: an answer of 300 bytes is prefixed with 1 and 44, since 300 = 1
                // x 256 + 44.
                framed.push_back(static_cast<std::uint8_t>(answer->size() >> 8));
                framed.push_back(static_cast<std::uint8_t>(answer->size()));
                framed.insert(framed.end(), answer->begin(), answer->end());
                if (!co_await write_all(sink, std::move(framed), limits.idle_timeout)) co_return;
                continue;
            }
        }
        // Checked only when no complete message is left, so queries that came together with the
        // end of the stream are still answered. An incomplete rest is dropped.
        if (peer_closed) co_return;
        zbytes::BytesListWriter writer(kReadChunk);
        auto read = source.pump_once(writer);
        // Started anew for each read, so the time the handler takes does not count as idle time.
        auto idle = runtime::sleep(limits.idle_timeout);
        auto raced = co_await runtime::select(read, idle);
        if (raced.index() == 1) co_return;  // idle: the client's place goes to another
        auto& result = std::get<0>(raced);
        if (!result) co_return;
        peer_closed = result->end_of_stream;
        // Adds the new bytes behind those already buffered, so a message split over several reads
        // comes together here.
        writer.list().write_all_to_vec_and_clear(input);
    }
}

}  // namespace fake_dns
