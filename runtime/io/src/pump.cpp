#include "runtime/io/pump.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/log.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "log_targets.hpp"

namespace runtime {
namespace {

// The shutdown of a direction that already has its outcome: a failure changes nothing but
// is worth a line.
Task<void> shutdown_after_error(SinkNode& chain, const common::IoError& error) {
    auto closed = co_await chain.stage().shutdown(copy_io_error(error), chain.next());
    if (!closed) {
        LOG_WARN(kPumpLogTarget, "[runtime] error shutdown failed: {}", closed.error().to_string());
    }
}

// Reads, writes and flushes one direction may finish in one poll of its task before it
// yields: a connection whose sockets never block must not starve the others on its worker.
constexpr std::size_t kOperationsPerPoll = 16;

class PollBudget {
public:
    // Counts one operation; true when this poll's budget is spent.
    bool spend() {
        const std::uint64_t now = current_poll_count();
        if (now != poll_) {
            poll_ = now;
            used_ = 0;
        }
        return ++used_ > kOperationsPerPoll;
    }

private:
    std::uint64_t poll_ = 0;
    std::size_t used_ = 0;
};

std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        return std::numeric_limits<std::size_t>::max();
    }
    return a * b;
}

// Awaits `operation` unless the signal fires first; none when it did (the operation is
// dropped, which cancels it). The signal is asked first: once it has fired, an operation that
// completes in the same turn may only have failed because of it (the sibling direction's
// shutdown resets a shared socket), and must not pass for the cause.
template <class T>
Task<std::optional<T>> unless_cancelled(Task<T> operation, const AbortSignal& signal) {
    auto cancelled = signal.wait();
    auto raced = co_await select(cancelled, operation);
    if (raced.index() == 0) {
        co_return std::nullopt;
    }
    co_return std::move(std::get<1>(raced));
}

}  // namespace

DirectionPair DirectionPair::with_prefetched(zbytes::BytesList bytes, bool finished) && {
    prefetched.append(std::move(bytes));
    source_finished = finished;
    return std::move(*this);
}

Direction Direction::make(DirectionPair pair) {
    const StageProbe probe = pair.chain.probe_chain();
    const std::size_t limit = std::max<std::size_t>(
        {saturating_mul(probe.max_pump_bytes(), probe.direction_buffer_multiplier()), pair.prefetched.len(), 1});
    zbytes::BytesListWriter buffer(limit);
    buffer.set_plan(probe.chunk_plan());
    buffer.list().append(std::move(pair.prefetched));
    return Direction{std::move(buffer), std::move(pair.source), std::move(pair.chain), pair.source_finished};
}

void Direction::report_error(const AbortSignal& signal, common::IoError error) {
    signal.publish(std::move(error));
    buffer.list().clear();
}

Task<DirectionOutcome> pump_direction(DirectionPair pair, AbortSignal signal, std::uint8_t direction) {
    Direction d = Direction::make(std::move(pair));
    std::optional<common::IoError> failure;
    std::uint8_t where = kEndedAtSink;
    PollBudget budget;
    while (!failure) {
        if (budget.spend()) {
            co_await yield_now();
        }
        if (signal.is_cancelled()) {
            auto published = signal.error();
            common::IoError error = published ? copy_io_error(*published) : cancelled_error();
            co_await shutdown_after_error(d.chain, error);
            co_return DirectionOutcome{std::move(error), kEndedByCancel, direction};
        }
        if (!d.buffer.is_empty()) {
            const std::size_t held = d.buffer.len();
            auto written = co_await unless_cancelled(d.chain.stage().write(d.buffer.list(), d.chain.next()), signal);
            if (!written) {
                continue;
            }
            if (!*written) {
                failure = std::move(written->error());
                break;
            }
            if (**written >= held) {
                continue;
            }
            // A partial write: flush before the rest is offered again.
        } else if (!d.chain.has_pending_work()) {
            if (d.is_drained()) {
                auto closed = co_await d.chain.stage().shutdown(std::nullopt, d.chain.next());
                if (!closed) {
                    co_return DirectionOutcome{std::move(closed.error()), kEndedAtSink, direction};
                }
                co_return DirectionOutcome{std::nullopt, kEndedAtSink, direction};
            }
            auto read = co_await unless_cancelled(d.source->pump_once(d.buffer), signal);
            if (!read) {
                continue;
            }
            if (!*read) {
                failure = std::move(read->error());
                where = kEndedAtSource;
                break;
            }
            if ((*read)->end_of_stream) {
                d.source_finished = true;
            }
            continue;
        }
        auto flushed = co_await unless_cancelled(d.chain.flush_chain(), signal);
        if (flushed && !*flushed) {
            failure = std::move(flushed->error());
        }
    }
    common::IoError error = copy_io_error(*failure);
    d.report_error(signal, copy_io_error(error));
    co_await shutdown_after_error(d.chain, error);
    co_return DirectionOutcome{std::move(error), where, direction};
}

Task<DirectionOutcome> pump_connection(DirectionPair direction0, DirectionPair direction1, AbortSignal signal) {
    auto both = co_await join(pump_direction(std::move(direction0), signal, 0),
                              pump_direction(std::move(direction1), signal, 1));
    co_return combine_direction_results_detailed(std::move(both.first), std::move(both.second));
}

common::IoError copy_io_error(const common::IoError& error) { return error.copy(); }

common::IoError cancelled_error() {
    return common::IoError(common::IoErrorKind::ConnectionReset, "bidirectional pump cancelled");
}

DirectionOutcome combine_direction_results_detailed(DirectionOutcome first, DirectionOutcome second) {
    if (!first.error) {
        return second;
    }
    if (!second.error) {
        return first;
    }
    if (first.where == kEndedByCancel && second.where != kEndedByCancel) {
        return second;
    }
    return first;
}

}  // namespace runtime
