/*
 * Runs a client TLS session as two stages that share one TlsShared. The first write after
 * convert_connect_addr connects, shakes hands, stores the stream and opens the gate; the reading
 * stage waits on that gate before it touches the stream. Later writes seal batches, and flush
 * sends what the socket left over. When a TLS call would block, the stage waits for the socket and
 * tries the same call again. An orderly shutdown sends the close notification, one with an error
 * resets the TCP connection.
 */
#include "net/tls/tls_stages.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "runtime/future.hpp"
#include "runtime/time.hpp"
#include "zbytes/reader.hpp"

namespace net::tls {

namespace {

constexpr const char* kLogTarget = "net::tls";
constexpr std::int64_t kSlowHandshakeMs = 1000;

// Waits until the socket reports either direction ready again. The TLS library may need to
// read while writing and the other way round, so both are cleared and the first to return
// ends the wait.
runtime::Task<void> wait_for_socket(runtime::TcpReadinessHandle handle) {
    // Old readiness would end the wait at once and make the caller spin. The wake-up does not tell
    // which direction is ready, so callers repeat their call in a loop.
    handle.clear_readiness();
    handle.clear_writeiness();
    co_await runtime::select(handle.readable(), handle.writable());
}

std::unexpected<common::IoError> not_connected(const char* text) {
    return common::io_fail(common::IoErrorKind::NotConnected, text);
}

// The gate keeps one error for the waiting side while the sink returns its own, hence the copy.
std::shared_ptr<const common::IoError> shared_copy(const common::IoError& error) {
    return std::make_shared<const common::IoError>(error.copy());
}

// Decrypted bytes for `read_from`, at most `budget` per pump so that one busy connection
// cannot hold its worker.
class LimitedTlsReader final : public zbytes::Reader {
public:
    LimitedTlsReader(TlsConnection& connection, std::size_t budget) : connection_(connection), budget_(budget) {}

    common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // The fourth full record of 16384 bytes uses up a budget of 65536; the next read then
        // answers WouldBlock without asking the connection, which ends this pump.
        if (budget_ == 0) {
            return common::io_fail(common::IoErrorKind::WouldBlock, "tls inbound chunk limit reached");
        }
        // TlsConnection::read takes only a positive count for success, so an empty buffer must not
        // reach it.
        if (buffer.empty()) {
            return 0;
        }
        for (;;) {
            auto n = connection_.read(buffer.first(std::min(buffer.size(), budget_)));
            if (n) {
                budget_ -= *n;
                return *n;
            }
            const TlsError& error = n.error();
            if (error.code == SSL_ERROR_ZERO_RETURN) {
                return 0;
            }
            // The peer closed the TCP stream without a close notification (the stream BIO
            // reports no end-of-file state, so the library calls it a failed system call):
            // the end of the stream, like a plain TCP peer's.
            if (error.code == SSL_ERROR_SYSCALL && !error.io) {
                return 0;
            }
            // No stream error means the socket did not block, so waiting for it could hang; the
            // read is simply repeated.
            if (error.code == SSL_ERROR_WANT_READ && !error.io) {
                continue;
            }
            return std::unexpected(error.io_or_other());
        }
    }

    common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) override {
        std::size_t total = 0;
        for (const iovec& buffer : buffers) {
            auto n = read(std::span(static_cast<std::uint8_t*>(buffer.iov_base), buffer.iov_len));
            if (!n) {
                if (total > 0) break;  // the error shows again on the next call
                return n;
            }
            total += *n;
            // A short read ends the call rather than asking for more. An empty buffer passes this
            // test, as 0 is not less than 0, and the next one is filled.
            if (*n < buffer.iov_len) break;
        }
        return total;
    }

private:
    TlsConnection& connection_;
    std::size_t budget_;
};

}  // namespace

std::optional<runtime::TcpReadinessHandle> TlsShared::current_readiness() const {
    if (!tcp) return std::nullopt;
    return tcp->readiness_handle();
}

// Only remembers the address; the connection is made by the first write that follows, even one
// with an empty list.
runtime::ConnectAddr TlsClientDeviceToInternetSinkStage::convert_connect_addr(runtime::ConnectAddr addr) {
    pending_connect_ = addr;
    return addr;
}

// Every failing path hands its error to the gate before returning; without that the source stage
// would stay waiting in pump_once.
runtime::Task<common::IoResult<void>> TlsClientDeviceToInternetSinkStage::connect_and_handshake(
    runtime::ConnectAddr addr) {
    TlsShared& shared = *shared_;
    auto connected = co_await tcp::connect_with_timeout(shared.connector, addr);
    if (!connected) {
        shared.gate.fulfill_err(shared_copy(connected.error()));
        co_return std::unexpected(std::move(connected.error()));
    }
    std::optional<runtime::TcpStream> stream = shared.connector->take_working_stream();
    if (!stream) {
        const common::IoError error(common::IoErrorKind::NotConnected,
                                    "tcp connector has no working stream for tls handshake");
        shared.gate.fulfill_err(shared_copy(error));
        co_return std::unexpected(error);
    }
    shared.tcp = std::move(*stream);
    const runtime::TcpReadinessHandle readiness = shared.tcp->readiness_handle();
    // Taken after the TCP connect, so that the connect time is left out. A handshake of exactly
    // 1000 ms is not logged, one of 1001 ms is.
    const runtime::Time started = runtime::Time::now();

    auto created = TlsConnection::create(shared.context.get(), shared.server_name, !shared.skip_cert_verify,
                                         shared.tcp->into_io_handle());
    if (!created) {
        shared.gate.fulfill_err(shared_copy(created.error()));
        co_return std::unexpected(std::move(created.error()));
    }
    // Kept local until the handshake succeeds, so the other methods do not find a half-open
    // session in `shared.stream`.
    TlsConnection connection = std::move(*created);
    for (;;) {
        auto step = connection.handshake_step();
        if (step) break;
        if (TlsConnection::is_retry(step.error())) {
            co_await wait_for_socket(readiness);
            continue;
        }
        common::IoError error = mid_handshake_failure_to_io({std::move(connection), std::move(step.error())});
        shared.gate.fulfill_err(shared_copy(error));
        co_return std::unexpected(std::move(error));
    }

    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Time::now().duration_since_time(started)).count();
    if (elapsed_ms > kSlowHandshakeMs) {
        LOG_WARN(kLogTarget, "tls handshake to {} took {}ms", shared.server_name, elapsed_ms);
    }
    shared.stream = std::move(connection);
    shared.gate.fulfill_ok();
    co_return common::IoResult<void>{};
}

runtime::Task<common::IoResult<std::size_t>> TlsClientDeviceToInternetSinkStage::write(zbytes::BytesList& list,
                                                                                      runtime::SinkNode*) {
    TlsShared& shared = *shared_;
    if (!pending_connect_ && !shared.stream) {
        co_return not_connected("tls stage has no working tcp stream");
    }
    if (pending_connect_ && !shared.stream) {
        runtime::ConnectAddr addr = std::move(*pending_connect_);
        // Cleared before the wait: a failed attempt is not repeated, and the next write reports
        // NotConnected.
        pending_connect_.reset();
        auto ready = co_await connect_and_handshake(std::move(addr));
        if (!ready) {
            co_return std::unexpected(std::move(ready.error()));
        }
    }
    if (list.is_empty()) {
        co_return 0;
    }
    // A TLS stream implies a TCP stream, as connect_and_handshake sets `tcp` first, so the
    // readiness is there.
    const runtime::TcpReadinessHandle readiness = *shared.current_readiness();
    for (;;) {
        // write_batch fails only when it sealed nothing, so a repeated call cannot send a chunk
        // twice. After a wait it pushes the held records first.
        auto written = shared.stream->write_batch(list, kWriteBatchBytes);
        if (written) {
            co_return *written;
        }
        const TlsError& error = written.error();
        if (error.code == SSL_ERROR_WANT_READ && !error.io) {
            continue;
        }
        common::IoError io = error.io_or_other();
        if (io.kind() != common::IoErrorKind::WouldBlock) {
            co_return std::unexpected(std::move(io));
        }
        co_await wait_for_socket(readiness);
    }
}

runtime::Task<common::IoResult<void>> TlsClientDeviceToInternetSinkStage::flush(runtime::SinkNode*) {
    TlsShared& shared = *shared_;
    while (shared.stream && shared.stream->has_held()) {
        auto pushed = shared.stream->push_held();
        // Success means the buffer is empty; a partial write comes back as WouldBlock and loops.
        if (pushed) break;
        if (pushed.error().kind() != common::IoErrorKind::WouldBlock) {
            co_return pushed;
        }
        co_await wait_for_socket(*shared.current_readiness());
    }
    co_return common::IoResult<void>{};
}

bool TlsClientDeviceToInternetSinkStage::has_pending_work() const {
    return pending_connect_.has_value() || (shared_->stream && shared_->stream->has_held());
}

runtime::Task<common::IoResult<void>> TlsClientDeviceToInternetSinkStage::shutdown(
    std::optional<common::IoError> error, runtime::SinkNode*) {
    // A connection not yet made is given up: a later write without a stream fails instead of
    // connecting.
    pending_connect_.reset();
    TlsShared& shared = *shared_;
    if (!shared.tcp || !shared.stream) {
        co_return common::IoResult<void>{};
    }
    if (error) {
        shared.tcp->reset();
        co_return common::IoResult<void>{};
    }
    const runtime::TcpReadinessHandle readiness = *shared.current_readiness();
    for (;;) {
        // One successful call is enough, whether or not the peer has answered with its own
        // notification. Held records leave before it, because the BIO pushes them ahead of any
        // direct write.
        auto sent = shared.stream->shutdown();
        if (sent) {
            co_return common::IoResult<void>{};
        }
        if (sent.error().code == SSL_ERROR_WANT_READ || sent.error().code == SSL_ERROR_WANT_WRITE) {
            co_await wait_for_socket(readiness);
            continue;
        }
        common::IoError io = boring_ssl_error_to_io(sent.error());
        // The peer dropped the connection already: there is nobody left to notify.
        if (io.kind() == common::IoErrorKind::NotConnected || io.kind() == common::IoErrorKind::BrokenPipe) {
            co_return common::IoResult<void>{};
        }
        co_return std::unexpected(std::move(io));
    }
}

runtime::Task<common::IoResult<runtime::PumpProgress>> TlsClientInternetToDeviceSourceStage::pump_once(
    zbytes::BytesListWriter& writer) {
    auto opened = co_await connector_gate::ConnectGateWait(shared_->gate);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    // The sink stores the stream and its TCP connection before it opens the gate.
    const runtime::TcpReadinessHandle readiness = *shared_->current_readiness();
    // A new reader per pump starts with a full budget.
    LimitedTlsReader reader(*shared_->stream, kReadBudget);
    for (;;) {
        zbytes::ReadFromOutcome outcome = writer.read_from(reader);
        using Kind = zbytes::ReadFromOutcome::Kind;
        switch (outcome.kind) {
            case Kind::Eof: co_return runtime::PumpProgress{outcome.bytes, true};
            case Kind::Full: co_return runtime::PumpProgress{outcome.bytes, false};
            case Kind::WouldBlock:
                // WouldBlock comes from the socket or from the used-up budget. Bytes in hand are
                // passed on at once; only an empty pump waits, and then the cause is the socket,
                // as a spent budget means bytes were read.
                if (outcome.bytes > 0) {
                    co_return runtime::PumpProgress{outcome.bytes, false};
                }
                co_await wait_for_socket(readiness);
                break;
            case Kind::Error: co_return std::unexpected(std::move(*outcome.error));
        }
    }
}

common::IoResult<TlsClientStages> new_tls_client_stages(const TlsClientConfig& config,
                                                        std::shared_ptr<tcp::TcpConnector> connector) {
    if (auto name = check_server_name(config.server_name.view()); !name) {
        return std::unexpected(std::move(name.error()));
    }
    // The context may be shared with other connections of this thread, so nothing here changes it;
    // per-connection settings go on the SSL object.
    auto context = shared_client_context(config.skip_cert_verify, config.alpn);
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    auto shared = std::make_shared<TlsShared>();
    shared->server_name = config.server_name.str();
    shared->connector = std::move(connector);
    shared->context = std::move(*context);
    shared->skip_cert_verify = config.skip_cert_verify;
    return TlsClientStages{std::make_unique<TlsClientDeviceToInternetSinkStage>(shared),
                           std::make_unique<TlsClientInternetToDeviceSourceStage>(shared)};
}

}  // namespace net::tls
