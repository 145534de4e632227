#pragma once
// The frames of the helper socket as the application reads and writes them: a 4-byte
// big-endian length, then that many bytes of UTF-8 JSON. A frame over the cap ends the
// connection, so a peer can't make the application hold an unbounded reply.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace shell {

inline constexpr std::uint32_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

// One whole frame. "connection closed" when the stream ends between frames; the other
// failures name what went wrong.
common::Result<std::string> read_frame(int fd, std::uint32_t max_bytes = MAX_FRAME_BYTES);

// The length and the payload; a payload over the cap is refused and nothing is written.
common::Result<void> write_frame(int fd, std::string_view payload, std::uint32_t max_bytes = MAX_FRAME_BYTES);

// The text "connection closed" that `read_frame` fails with at a clean end of stream.
inline constexpr std::string_view CONNECTION_CLOSED = "connection closed";

}  // namespace shell
