#pragma once
// A queue of `Bytes` chunks with a running byte count. The list is shared by the stages of one
// direction, so views of it (`front`, `chunks`) keep it borrowed for reading; changing it while
// a view is alive, or taking a view while it is being changed, ends the process.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zbytes/bytes.hpp"

namespace zbytes {

class BytesList;
class BytesListWriter;

namespace detail {

// Holds one shared borrow of a list while it lives.
class SharedBorrow {
public:
    explicit SharedBorrow(const BytesList& list);
    SharedBorrow(SharedBorrow&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow();

    const BytesList& list() const noexcept { return *list_; }

private:
    const BytesList* list_;
};

}  // namespace detail

// Shared view of the first chunk of a list.
class ChunkView {
public:
    const Bytes& operator*() const noexcept { return *chunk_; }
    const Bytes* operator->() const noexcept { return chunk_; }

private:
    friend class BytesList;
    ChunkView(detail::SharedBorrow borrow, const Bytes& chunk) : borrow_(std::move(borrow)), chunk_(&chunk) {}

    detail::SharedBorrow borrow_;
    const Bytes* chunk_;
};

// Shared view of all chunks of a list, front to back, for vectored output.
class Chunks {
public:
    class iterator {
    public:
        using value_type = Bytes;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        const Bytes& operator*() const;
        const Bytes* operator->() const { return &**this; }
        iterator& operator++() { ++index_; return *this; }
        iterator operator++(int) { iterator old = *this; ++index_; return old; }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        friend class Chunks;
        iterator(const BytesList* list, std::size_t index) : list_(list), index_(index) {}
        const BytesList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    iterator begin() const;
    iterator end() const;
    // Number of chunks.
    std::size_t size() const;
    // Every window, front to back.
    std::vector<std::span<const std::uint8_t>> as_slices() const;
    // Writes the windows of the first chunks, at most `max` and at most `out.size()` of them,
    // into `out`; returns how many it wrote.
    std::size_t fill_io_slices(std::span<iovec> out, std::size_t max) const;

private:
    friend class BytesList;
    explicit Chunks(detail::SharedBorrow borrow) : borrow_(std::move(borrow)) {}

    detail::SharedBorrow borrow_;
};

class BytesList {
public:
    BytesList() noexcept = default;
    // A list holding the one chunk; an empty chunk gives an empty list and is released at once.
    explicit BytesList(Bytes chunk);
    BytesList(BytesList&& other) noexcept;
    BytesList& operator=(BytesList&& other) noexcept;
    BytesList(const BytesList&) = delete;
    BytesList& operator=(const BytesList&) = delete;
    ~BytesList();

    // Appends the chunk at the back; an empty chunk is dropped at once and the list is untouched.
    void push(Bytes chunk);
    // Puts the chunk at the front; an empty chunk is dropped at once and the list is untouched.
    void prepend(Bytes chunk);
    // Moves all chunks of `other` to the back, in order.
    void append(BytesList other);
    // Consumes n bytes from the front, dropping every chunk consumed whole; n beyond the total is fatal.
    void pop_front(std::size_t n);
    std::optional<Bytes> pop_front_chunk();
    std::optional<ChunkView> front() const;
    Chunks chunks() const;
    // Moves every chunk into a new list and leaves this one empty.
    BytesList take();
    void clear();
    // Appends every window to `out` in order and drops the chunks.
    void write_all_to_vec_and_clear(std::vector<std::uint8_t>& out);

    // Sum of all chunk windows.
    std::size_t len() const noexcept { return total_; }
    bool is_empty() const noexcept { return total_ == 0; }

    // "BytesList { chunks: 2, len: 10 }"
    std::string debug_string() const;

private:
    friend class detail::SharedBorrow;
    friend class Chunks;
    friend class BytesListWriter;
    class MutBorrow;

    Bytes& slot(std::size_t index) noexcept { return slots_[(head_ + index) & (slots_.size() - 1)]; }
    const Bytes& slot(std::size_t index) const noexcept { return slots_[(head_ + index) & (slots_.size() - 1)]; }
    void grow_if_full();
    // Appends a non-empty chunk; the caller holds the mutable borrow.
    void push_back_unchecked(Bytes chunk);
    // The last chunk, for writers that extend its window; null when the list is empty.
    Bytes* back_chunk() noexcept { return count_ == 0 ? nullptr : &slot(count_ - 1); }
    // Records bytes a writer added behind the last chunk's window.
    void grew_back(std::size_t n) noexcept { total_ += n; }
    void check_unborrowed() const;

    // 0 free, > 0 shared views alive, -1 while being changed.
    mutable long borrow_ = 0;
    // Ring buffer: a power-of-two number of slots (or none), `count_` chunks from `head_`.
    std::vector<Bytes> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t total_ = 0;
};

}  // namespace zbytes

template <>
struct fmt::formatter<zbytes::BytesList> : fmt::formatter<std::string_view> {
    auto format(const zbytes::BytesList& list, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(list.debug_string(), ctx);
    }
};
