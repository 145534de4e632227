/*
 * Connects TCP streams to the ends of a pump: sinks write byte lists to a stream and sources read
 * from one. The connector stages share a TcpConnector between the two directions. The write side
 * is given a target, connects on its first write or flush, and thereby opens the gate on which the
 * read side waits. The plain stages work on a stream half they already hold. With timing turned
 * on, the connector's write side also gathers counters and prints them to stderr.
 */
#include "net/tcp/tcp_stages.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace net::tcp {
namespace {

using runtime::Task;
using Clock = std::chrono::steady_clock;

// Compares before adding, since the sum itself could wrap. For an 8-bit T, 250 + 10 gives 10 > 255
// - 250, so the result is 255. The test holds only for values that aren't negative.
template <class T>
void saturating_add(T& sum, T value) {
    sum = value > std::numeric_limits<T>::max() - sum ? std::numeric_limits<T>::max() : sum + value;
}

// The steady clock never runs back, so the count is never negative.
std::uint64_t elapsed_ns(Clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// Nanoseconds to microseconds per call: 3000 ns over 2 calls gives 1.5. No calls gives 0 instead
// of a division by zero.
double average_us(std::uint64_t sum_ns, std::uint64_t calls) {
    return calls == 0 ? 0.0 : static_cast<double>(sum_ns) / static_cast<double>(calls) / 1000.0;
}

// An empty result also tells the caller to skip the counters, so the clock isn't read when timing
// is off.
std::optional<Clock::time_point> start_if_timing() {
    return tcp_connector_timing_log_enabled() ? std::optional(Clock::now()) : std::nullopt;
}

runtime::PumpProgress progress(runtime::ReadResult read) { return runtime::PumpProgress{read.bytes, read.eof}; }

// Ends the sending side: in order (FIN) without an error, by reset with one.
common::IoResult<void> end_stream(const runtime::TcpWriteOps& stream, const std::optional<common::IoError>& error) {
    // The reset yields no result to pass on, so this path counts as success.
    if (error) {
        stream.reset();
        return {};
    }
    return stream.shutdown_write();
}

// If this stage's own end failed, that error is returned and the next stage isn't shut down.
// Arguments are taken by value because the callers are plain functions whose locals are gone
// before this task finishes.
Task<common::IoResult<void>> shutdown_then_next(common::IoResult<void> own, std::optional<common::IoError> error,
                                                runtime::SinkNode* next) {
    if (!own) {
        co_return own;
    }
    co_return co_await runtime::SinkNode::shutdown_next(next, std::move(error));
}

}  // namespace

TcpConnectorWriteSinkStage::TcpConnectorWriteSinkStage(std::shared_ptr<TcpConnector> connector)
    : connector_(std::move(connector)) {
    timing_.last_report = Clock::now();
}

// Uses up the pending target, and does nothing without one. The target is cleared before the
// await, so a failed connect isn't retried: the next write finds neither target nor stream and
// returns NotConnected.
Task<common::IoResult<void>> TcpConnectorWriteSinkStage::connect_step() {
    if (!pending_target_) {
        co_return common::IoResult<void>{};
    }
    runtime::ConnectAddr target = std::move(*pending_target_);
    pending_target_.reset();
    const auto started = start_if_timing();
    auto connected = co_await connect_with_timeout(connector_, std::move(target));
    if (started) {
        saturating_add(timing_.connect_calls, std::uint64_t{1});
        saturating_add(timing_.connect_ns, elapsed_ns(*started));
    }
    co_return connected;
}

Task<common::IoResult<std::size_t>> TcpConnectorWriteSinkStage::write(zbytes::BytesList& list, runtime::SinkNode*) {
    // A pending target is enough to go on, because connect_step below turns it into a stream or
    // returns its error.
    if (!pending_target_ && connector_->working_stream() == nullptr) {
        co_return common::io_fail(common::IoErrorKind::NotConnected, "tcp connector has no working stream");
    }
    if (auto connected = co_await connect_step(); !connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    // Started after connect_step, so connecting time isn't counted as write time.
    const auto started = start_if_timing();
    // A copy of the handle: the stream stays usable for this write even if it is taken.
    const runtime::TcpStream stream = *connector_->working_stream();
    auto written = co_await stream.write_bytes_list(list);
    if (started) {
        saturating_add(timing_.write_calls, std::uint64_t{1});
        // A failed write still counts as a call and adds its time, but no bytes.
        if (written) {
            saturating_add(timing_.write_bytes, static_cast<std::uint64_t>(*written));
        }
        saturating_add(timing_.write_ns, elapsed_ns(*started));
        report_timing();
    }
    co_return written;
}

Task<common::IoResult<void>> TcpConnectorWriteSinkStage::shutdown(std::optional<common::IoError> error,
                                                                  runtime::SinkNode* next) {
    // Dropped first, so that a flush after the shutdown can't open a new connection. If there is
    // no stream yet, this stage has nothing to end and `own` stays a success.
    pending_target_.reset();
    common::IoResult<void> own;
    if (const runtime::TcpStream* stream = connector_->working_stream()) {
        own = end_stream(*stream, error);
    }
    return shutdown_then_next(std::move(own), std::move(error), next);
}

// Also makes the connection, so the read side can start before there is data to write. The flush
// time includes that connect, which connect_step counts a second time under its own counters.
Task<common::IoResult<void>> TcpConnectorWriteSinkStage::flush(runtime::SinkNode*) {
    const auto started = start_if_timing();
    auto connected = co_await connect_step();
    if (started) {
        saturating_add(timing_.flush_calls, std::uint64_t{1});
        saturating_add(timing_.flush_ns, elapsed_ns(*started));
        report_timing();
    }
    co_return connected;
}

// Only notes the target; nothing is opened here. A second call before the first write or flush
// replaces it.
runtime::ConnectAddr TcpConnectorWriteSinkStage::convert_connect_addr(runtime::ConnectAddr addr) {
    pending_target_ = addr;
    return addr;
}

runtime::StageProbe TcpConnectorWriteSinkStage::prepare() {
    runtime::StageProbe probe;
    probe.buffer_multiplier = runtime::kSocketSinkBufferMultiplier;
    return probe;
}

// Runs only after a timed write or flush, so an idle stage prints nothing and the next line may
// cover far more than a second. The printed interval is the real one, and the counters start again
// from zero after it.
void TcpConnectorWriteSinkStage::report_timing() {
    const auto now = Clock::now();
    const auto interval = now - timing_.last_report;
    if (interval < std::chrono::seconds(1)) {
        return;
    }
    const Timing& t = timing_;
    fmt::print(stderr,
               "tcp connector timing interval_ms={} connect_calls={} connect_avg_us={:.3f} write_calls={} "
               "write_bytes={} write_avg_us={:.3f} flush_calls={} flush_avg_us={:.3f}\n",
               std::chrono::duration_cast<std::chrono::milliseconds>(interval).count(), t.connect_calls,
               average_us(t.connect_ns, t.connect_calls), t.write_calls, t.write_bytes,
               average_us(t.write_ns, t.write_calls), t.flush_calls, average_us(t.flush_ns, t.flush_calls));
    timing_ = Timing{};
    timing_.last_report = now;
}

// May run before the write side has connected: the gate holds it until the connect succeeds or
// fails, and a failed connect comes back here as the read error.
Task<common::IoResult<runtime::PumpProgress>> TcpConnectorReadSourceStage::pump_once(zbytes::BytesListWriter& writer) {
    if (auto opened = co_await connector_gate::ConnectGateWait(connector_->gate()); !opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    const runtime::TcpStream* stream = connector_->working_stream();
    if (stream == nullptr) {
        co_return common::io_fail(common::IoErrorKind::Other, "connect gate signalled Ok but working stream is missing");
    }
    // A copy of the handle, as in write(): the pointer belongs to the connector, which may change
    // its stream during the await.
    const runtime::TcpStream held = *stream;
    auto read = co_await held.read_into(writer);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    co_return progress(*read);
}

Task<common::IoResult<runtime::PumpProgress>> TcpReadSourceStage::pump_once(zbytes::BytesListWriter& writer) {
    auto read = co_await half_.read_into(writer);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    co_return progress(*read);
}

Task<common::IoResult<std::size_t>> TcpWriteSinkStage::write(zbytes::BytesList& list, runtime::SinkNode*) {
    return half_.write_bytes_list(list);
}

// `error` is read by end_stream first and moved only afterwards, in the next statement.
Task<common::IoResult<void>> TcpWriteSinkStage::shutdown(std::optional<common::IoError> error, runtime::SinkNode* next) {
    auto own = end_stream(half_, error);
    return shutdown_then_next(std::move(own), std::move(error), next);
}

// write() passes its list straight to the stream and this stage keeps nothing back, so there is
// nothing to flush.
Task<common::IoResult<void>> TcpWriteSinkStage::flush(runtime::SinkNode*) {
    co_return common::IoResult<void>{};
}

}  // namespace net::tcp
