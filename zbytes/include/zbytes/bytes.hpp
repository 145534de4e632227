#pragma once
// One byte buffer with a window [start, end) of valid bytes. The buffer is either an owned
// vector or a foreign buffer that is handed back through its release callback
// exactly once, when the last owner drops it. Room in front of the window (headroom) lets a
// protocol stage prepend its header in place; room behind it (spare room) lets writers append.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zbytes/chunk_plan.hpp"

namespace zbytes {

// Called once with the context and the length given at creation.
using ReleaseFn = void (*)(void* context, std::size_t length);

// The foreign-buffer form of a `Bytes`.
struct RemoteBytes {
    ReleaseFn release = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    void* context = nullptr;
};

namespace detail {
struct ChunkAccess;
}

class Bytes {
public:
    // Owned, empty, window [0, 0).
    Bytes() noexcept = default;
    // Owned, `len` zero bytes, window [0, len).
    static Bytes with_size(std::size_t len);
    // Owned, headroom + len zero bytes, window [headroom, headroom + len).
    static Bytes with_headroom(std::size_t len, std::size_t headroom);
    // Owned, plan headroom + len + plan tailroom bytes, window [headroom, headroom + len). The
    // buffer may be one a dropped chunk of this thread left behind: its bytes are unspecified,
    // for a reader or sealer to overwrite.
    static Bytes with_reserve(std::size_t len, const ChunkPlan& plan);
    // Owned, window [start, vector length); a start beyond the length is fatal.
    static Bytes from_vec_with_start(std::vector<std::uint8_t> vec, std::size_t start);
    // Owned, window [start, end); a window outside the vector is fatal.
    static Bytes from_vec_with_window(std::vector<std::uint8_t> vec, std::size_t start, std::size_t end);
    // Remote, window [0, length). A null pointer with a non-zero length, or a null release
    // callback, is fatal.
    static Bytes from_raw_parts(std::uint8_t* data, std::size_t length, void* context, ReleaseFn release);

    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes();

    std::span<const std::uint8_t> as_slice() const noexcept;
    // The window is writable in both forms.
    std::span<std::uint8_t> as_mut_slice() noexcept;
    std::size_t len() const noexcept { return end_ - start_; }
    bool is_empty() const noexcept { return end_ == start_; }

    bool is_remote() const noexcept { return remote_.release != nullptr; }
    // Bytes in front of the window.
    std::size_t headroom() const noexcept { return start_; }
    // Bytes behind the window up to the end of the buffer.
    std::size_t spare_room() const noexcept { return buffer_length() - end_; }

    // Keeps the first n bytes of the window; n beyond the window is fatal.
    void truncate(std::size_t n);
    // Drops n bytes from the front of the window (they become headroom); n beyond the window is fatal.
    void pop_front(std::size_t n);
    // Copies `prefix` in front of the window when the buffer is owned and the headroom is large
    // enough; otherwise changes nothing and returns false.
    bool try_prepend(std::span<const std::uint8_t> prefix);

    // "Bytes { start: 3, len: 5 }"
    std::string debug_string() const;

private:
    friend struct detail::ChunkAccess;

    std::size_t buffer_length() const noexcept { return is_remote() ? remote_.length : owned_.size(); }
    std::uint8_t* buffer_data() noexcept { return is_remote() ? remote_.data : owned_.data(); }
    const std::uint8_t* buffer_data() const noexcept { return is_remote() ? remote_.data : owned_.data(); }
    void release() noexcept;

    std::vector<std::uint8_t> owned_;
    RemoteBytes remote_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace zbytes

template <>
struct fmt::formatter<zbytes::Bytes> : fmt::formatter<std::string_view> {
    auto format(const zbytes::Bytes& bytes, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(bytes.debug_string(), ctx);
    }
};
