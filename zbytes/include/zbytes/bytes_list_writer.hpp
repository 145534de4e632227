#pragma once
// A `BytesList` with a byte limit and a chunk plan: the buffer of one pump direction. It is
// filled from a reader (`read_from`, cutting chunks by the plan, one vectored read per call
// of the reader) or by writes, and accepts bytes only while its total is below the limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "zbytes/bytes_list.hpp"
#include "zbytes/chunk_plan.hpp"
#include "zbytes/reader.hpp"

namespace zbytes {

struct ReadFromOutcome {
    enum class Kind {
        Eof,         // the reader returned 0 bytes
        WouldBlock,  // the reader reported would-block
        Full,        // the limit was reached
        Error,       // any other reader error, in `error`
    };

    Kind kind;
    // Bytes this call added to the list (for Error: those added before the error; they stay).
    std::size_t bytes = 0;
    std::optional<common::IoError> error;
};

class BytesListWriter {
public:
    // Empty list, empty plan; a limit of 0 counts as 1.
    explicit BytesListWriter(std::size_t limit);
    // Takes the list; the limit is its total (at least 1).
    static BytesListWriter from_bytes_list(BytesList list);

    std::size_t len() const noexcept { return list_.len(); }
    bool is_empty() const noexcept { return list_.is_empty(); }
    std::size_t limit() const noexcept { return limit_; }
    // Bytes still accepted; 0 when full.
    std::size_t remaining() const noexcept;

    const ChunkPlan& plan() const noexcept { return plan_; }
    void set_plan(const ChunkPlan& plan) { plan_ = plan; }
    BytesList& list() noexcept { return list_; }
    const BytesList& list() const noexcept { return list_; }

    // Appends up to `remaining()` bytes by the plan; returns how many.
    std::size_t write(std::span<const std::uint8_t> bytes);
    // Appends slice by slice while below the limit, stopping after a slice that did not fit whole.
    std::size_t write_vectored(std::span<const std::span<const std::uint8_t>> slices);
    // Reads from `reader` until the limit, end of stream, would-block or an error.
    ReadFromOutcome read_from(Reader& reader);

private:
    // One call of the reader with at most `room` bytes of buffer: behind the last chunk's window
    // when it accepts more, else into fresh chunks cut by the plan.
    common::IoResult<std::size_t> read_once(Reader& reader, std::size_t room);

    ChunkPlan plan_;
    BytesList list_;
    std::size_t limit_;
};

}  // namespace zbytes
