#pragma once
// The frames of the helper socket: a 4-byte big-endian length, then that many bytes of
// UTF-8 JSON. Both ends refuse frames over 16 MiB.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace helper_service {

inline constexpr std::uint32_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

struct FrameFailure {
    enum class Kind {
        Closed,     // the peer closed the stream between frames
        Truncated,  // the stream ended inside a frame
        TooLarge,   // the length is over MAX_FRAME_BYTES
        Io,         // a read or write error
    };
    Kind kind;
    int os_error = 0;

    std::string text() const;
};

// Blocks until one whole frame is read.
std::expected<std::string, FrameFailure> read_frame(int fd);

// Writes the length and the payload; a payload over MAX_FRAME_BYTES is refused.
std::expected<void, FrameFailure> write_frame(int fd, std::string_view payload);

}  // namespace helper_service
