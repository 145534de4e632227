#pragma once
// The pump of one relayed direction: reads from the direction's source into a bounded
// buffer and writes the buffer through its sink chain, until the source ends (then the chain
// is shut down in order) or something fails (then the error is published on the abort
// signal, which ends the sibling direction, and the chain is shut down with the error).
// Every write, flush and read races the signal; shutdowns are awaited to their end.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "runtime/io/abort_signal.hpp"
#include "runtime/io_trait.hpp"
#include "runtime/task.hpp"
#include "zbytes/bytes_list.hpp"
#include "zbytes/bytes_list_writer.hpp"

namespace runtime {

// Where a direction ended (`DirectionOutcome::where`).
inline constexpr std::uint8_t kEndedAtSource = 0;
inline constexpr std::uint8_t kEndedAtSink = 1;
inline constexpr std::uint8_t kEndedByCancel = 2;

// One direction before it runs.
struct DirectionPair {
    std::unique_ptr<SourceStage> source;
    SinkNode chain;
    // Bytes read from the source before the pump starts (the client's first bytes).
    zbytes::BytesList prefetched;
    // The source has already reported its end.
    bool source_finished = false;

    DirectionPair(std::unique_ptr<SourceStage> src, SinkNode head) : source(std::move(src)), chain(std::move(head)) {}
    // Appends `bytes` to the prefetched bytes and sets `source_finished` to `finished`.
    DirectionPair with_prefetched(zbytes::BytesList bytes, bool finished) &&;
};

// The result of one direction; a clean end has no error.
struct DirectionOutcome {
    std::optional<common::IoError> error;
    std::uint8_t where = kEndedAtSource;
    std::uint8_t direction = 0;
};

// A running direction: its buffer (sized from the chain's merged probe), source and chain.
struct Direction {
    zbytes::BytesListWriter buffer;
    std::unique_ptr<SourceStage> source;
    SinkNode chain;
    bool source_finished;

    // Probes the chain, sizes the buffer and puts the prefetched bytes in it.
    static Direction make(DirectionPair pair);
    bool is_drained() const noexcept { return source_finished && buffer.is_empty(); }
    // Publishes `error` on `signal` and drops what the buffer holds.
    void report_error(const AbortSignal& signal, common::IoError error);
};

// Runs one direction to its end. `direction` is the identifier carried in the outcome.
Task<DirectionOutcome> pump_direction(DirectionPair pair, AbortSignal signal, std::uint8_t direction);

// Runs both directions of one connection under one signal (identifiers 0 and 1, polled in
// that order on every wake) and merges their outcomes, direction 0 first.
Task<DirectionOutcome> pump_connection(DirectionPair direction0, DirectionPair direction1, AbortSignal signal);

// An operating-system error keeps its number; any other becomes kind plus display text.
common::IoError copy_io_error(const common::IoError& error);
// ConnectionReset, "bidirectional pump cancelled".
common::IoError cancelled_error();
// One verdict for the connection; `first` is the direction that ended first. A real failure
// wins over the cancellation it caused.
DirectionOutcome combine_direction_results_detailed(DirectionOutcome first, DirectionOutcome second);

}  // namespace runtime
