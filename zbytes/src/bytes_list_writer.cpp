/*
 * Fills a list up to its byte limit, either by copying given bytes or by letting a reader write
 * straight into chunk memory. Both ways first use the spare room of the last chunk and cut new
 * chunks by the plan only when it accepts no more. The remaining room is computed from the list's
 * current total, so bytes consumed from the list make room again.
 */
#include "zbytes/bytes_list_writer.hpp"

#include <algorithm>

#include "chunk_access.hpp"
#include "fatal.hpp"
#include "zbytes/small_vec.hpp"

namespace zbytes {

BytesListWriter::BytesListWriter(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

// A non-empty list starts out full and accepts bytes only after some are consumed; an empty one
// gets limit 1.
BytesListWriter BytesListWriter::from_bytes_list(BytesList list) {
    BytesListWriter writer(list.len());
    writer.list_ = std::move(list);
    return writer;
}

std::size_t BytesListWriter::remaining() const noexcept {
    // The comparison keeps the subtraction from wrapping if the list has been filled past the
    // limit through `list()`.
    return list_.len() >= limit_ ? 0 : limit_ - list_.len();
}

std::size_t BytesListWriter::write(std::span<const std::uint8_t> bytes) {
    std::size_t n = std::min(bytes.size(), remaining());
    if (n == 0) {
        return 0;
    }
    // Extending the last chunk edits it in place without going through `push`, so the borrow check
    // has to happen here.
    list_.check_unborrowed();
    detail::append_by_plan(
        plan_, bytes.first(n), [this] { return list_.back_chunk(); }, [this](std::size_t grown) { list_.grew_back(grown); },
        [this](Bytes chunk) { list_.push(std::move(chunk)); });
    return n;
}

std::size_t BytesListWriter::write_vectored(std::span<const std::span<const std::uint8_t>> slices) {
    std::size_t written = 0;
    for (std::span<const std::uint8_t> slice : slices) {
        if (remaining() == 0) {
            break;
        }
        std::size_t n = write(slice);
        written += n;
        if (n < slice.size()) {
            break;
        }
    }
    return written;
}

// The limit is tested before each call, so a full list never touches the reader, and a stream that
// ends exactly at the limit reports Full, not Eof. Interrupted calls are retried.
ReadFromOutcome BytesListWriter::read_from(Reader& reader) {
    using Kind = ReadFromOutcome::Kind;
    std::size_t added = 0;
    while (true) {
        std::size_t room = remaining();
        if (room == 0) {
            return {Kind::Full, added, std::nullopt};
        }
        common::IoResult<std::size_t> result = read_once(reader, room);
        if (!result) {
            switch (result.error().kind()) {
                case common::IoErrorKind::Interrupted: continue;
                case common::IoErrorKind::WouldBlock: return {Kind::WouldBlock, added, std::nullopt};
                default: return {Kind::Error, added, std::move(result.error())};
            }
        }
        if (*result == 0) {
            return {Kind::Eof, added, std::nullopt};
        }
        added += *result;
    }
}

common::IoResult<std::size_t> BytesListWriter::read_once(Reader& reader, std::size_t room) {
    if (Bytes* last = list_.back_chunk(); detail::accepts_more(last, plan_)) {
        list_.check_unborrowed();
        // `accepts_more` guarantees spare room above the tailroom, so the subtraction cannot wrap
        // and the span is never empty; a result of 0 therefore means end of stream. With room
        // 1000, spare 300 and tailroom 16, 284 bytes are offered.
        std::span<std::uint8_t> spare =
            detail::ChunkAccess::spare(*last).first(std::min(room, last->spare_room() - plan_.tailroom));
        common::IoResult<std::size_t> result = reader.read(spare);
        if (result) {
            if (*result > spare.size()) {
                detail::fatal("reader returned more bytes than its buffer holds");
            }
            detail::ChunkAccess::extend(*last, *result);
            list_.grew_back(*result);
        }
        return result;
    }

    std::size_t most = plan_.segments_per_read ? std::max<std::size_t>(*plan_.segments_per_read, 1) : 1;
    SmallVec<Bytes, 6> fresh;
    SmallVec<iovec, 6> windows;
    // Cuts chunks until the room is covered or the chunk count is reached. Room 10000 with
    // segments of 4096 and up to 4 per read gives 4096, 4096 and 1808.
    for (std::size_t uncovered = room; uncovered > 0 && fresh.size() < most;) {
        Bytes chunk = Bytes::with_reserve(detail::payload_size(plan_, uncovered), plan_);
        uncovered -= chunk.len();
        std::span<std::uint8_t> window = chunk.as_mut_slice();
        windows.push_back(iovec{window.data(), window.size()});
        // Moving a chunk keeps its heap buffer, so the window above stays valid.
        fresh.push_back(std::move(chunk));
    }
    common::IoResult<std::size_t> result = reader.read_vectored(windows.items());
    if (result) {
        std::size_t left = *result;
        // Shrinks each window to what was read: 5000 bytes over those three chunks keep 4096, 904
        // and 0. `push` drops the empty ones, and the unused part of the second stays as spare
        // room for the next call.
        for (Bytes& chunk : fresh.items()) {
            std::size_t keep = std::min(chunk.len(), left);
            chunk.truncate(keep);
            left -= keep;
            list_.push(std::move(chunk));
        }
        if (left > 0) {
            detail::fatal("reader returned more bytes than its buffer holds");
        }
    }
    return result;
}

}  // namespace zbytes
