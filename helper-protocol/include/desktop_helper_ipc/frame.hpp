#pragma once
// The frames of the helper socket, as both ends read and write them: a 4-byte big-endian
// length, then that many bytes of UTF-8 JSON. A frame over the cap is refused, so neither
// end can be made to hold an unbounded message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_helper_ipc {

inline constexpr std::uint32_t kMaxFrameBytes = 16 * 1024 * 1024;

struct FrameFailure {
    enum class Kind {
        Closed,     // the peer closed the stream between frames
        Truncated,  // the stream ended inside a frame
        TooLarge,   // the length is over the cap
        Io,         // a read or write error
        NoFrame,    // no frame began by the time it had to
        Slow,       // the frame did not arrive whole in time
    };
    Kind kind;
    int os_error = 0;             // Io
    std::uint64_t length = 0;     // TooLarge: the length read or the payload's size
    std::uint32_t max_bytes = 0;  // TooLarge: the cap it is over

    // "connection closed", "connection closed inside a frame", "frame of N bytes is over
    // M bytes", "no frame in time", "frame not whole in time" or the system's text of the
    // error.
    std::string text() const;
};

// Blocks until one whole frame is read.
std::expected<std::string, FrameFailure> read_frame(int fd, std::uint32_t max_bytes = kMaxFrameBytes);

// How long a frame may take to come: whole within `whole_within` of its first byte (however
// it is cut into pieces), and, when `first_byte_by` is set, begun by then.
struct FrameDeadline {
    std::chrono::milliseconds whole_within;
    std::optional<std::chrono::steady_clock::time_point> first_byte_by;
};

// Like `read_frame`, failing with NoFrame or Slow when the frame is late. The socket may be
// blocking; it is polled before each read.
std::expected<std::string, FrameFailure> read_frame(int fd, const FrameDeadline& deadline,
                                                    std::uint32_t max_bytes = kMaxFrameBytes);

// Writes the length and the payload; a payload over the cap is refused and nothing is written.
std::expected<void, FrameFailure> write_frame(int fd, std::string_view payload,
                                              std::uint32_t max_bytes = kMaxFrameBytes);

}  // namespace desktop_helper_ipc
