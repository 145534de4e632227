/*
 * Carries messages over a stream socket as frames: a four-byte big-endian length, then that many
 * payload bytes. Both read_frame overloads go through read_timed_frame, which calls read_exactly
 * for the header and again for the payload, and wait_readable polls before each read when a
 * deadline is set. The two calls share one Timing, so the time allowed from the first byte covers
 * the whole frame. Sizes are checked against the limit before a payload is allocated or sent, and
 * failures come back as FrameFailure values.
 */
#include "desktop_helper_ipc/frame.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace desktop_helper_ipc {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline of the frame being read, if it has one.
struct Timing {
    // Null means no time limit: wait_readable then returns at once and the read itself blocks. The
    // pointer is borrowed, so the FrameDeadline must outlive the frame's reading.
    const FrameDeadline* deadline = nullptr;
    std::optional<Clock::time_point> whole_by;  // set when the first byte is read
};

// Returns once `fd` has something to read (bytes, the end or an error) or the frame is late.
std::expected<void, FrameFailure> wait_readable(int fd, const Timing& timing) {
    if (timing.deadline == nullptr) return {};
    const auto by = timing.whole_by ? timing.whole_by : timing.deadline->first_byte_by;
    if (!by) return {};
    while (true) {
        // Rounds up so that 0.4 ms left still polls for 1 ms; rounding down would report the frame
        // late too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*by - Clock::now()).count();
        if (left <= 0) {
            const auto late = timing.whole_by ? FrameFailure::Kind::Slow : FrameFailure::Kind::NoFrame;
            return std::unexpected(FrameFailure{late});
        }
        pollfd readable{fd, POLLIN, 0};
        // Capping the wait at INT_MAX is harmless, since a timeout or a signal goes round the loop
        // and the time left is computed again.
        const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return std::unexpected(FrameFailure{FrameFailure::Kind::Io, errno});
    }
}

// Fills `out` completely; the number of bytes read when the stream ends first.
std::expected<std::size_t, FrameFailure> read_exactly(int fd, char* out, std::size_t size, Timing& timing) {
    std::size_t done = 0;
    while (done < size) {
        if (auto ready = wait_readable(fd, timing); !ready) return std::unexpected(ready.error());
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FrameFailure{FrameFailure::Kind::Io, errno});
        }
        if (n == 0) break;
        // Set once per frame, at its first byte. Later reads, the payload's included, keep this
        // limit, so a peer sending one byte at a time cannot extend it.
        if (timing.deadline != nullptr && !timing.whole_by) timing.whole_by = Clock::now() + timing.deadline->whole_within;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

FrameFailure too_large(std::uint64_t length, std::uint32_t max_bytes) {
    return FrameFailure{FrameFailure::Kind::TooLarge, 0, length, max_bytes};
}

}  // namespace

std::string FrameFailure::text() const {
    switch (kind) {
        case Kind::Closed: return "connection closed";
        case Kind::Truncated: return "connection closed inside a frame";
        case Kind::TooLarge: return fmt::format("frame of {} bytes is over {} bytes", length, max_bytes);
        case Kind::Io: return std::strerror(os_error);
        case Kind::NoFrame: return "no frame in time";
        case Kind::Slow: return "frame not whole in time";
    }
    return "frame error";
}

namespace {

std::expected<std::string, FrameFailure> read_timed_frame(int fd, std::uint32_t max_bytes, Timing timing) {
    unsigned char header[4];
    auto got = read_exactly(fd, reinterpret_cast<char*>(header), sizeof header, timing);
    if (!got) return std::unexpected(got.error());
    // An end before any header byte is a close between frames; one to three bytes mean the stream
    // ended inside a frame.
    if (*got == 0) return std::unexpected(FrameFailure{FrameFailure::Kind::Closed});
    if (*got < sizeof header) return std::unexpected(FrameFailure{FrameFailure::Kind::Truncated});
    // Header bytes 00 00 01 02 give 1 * 256 + 2 = 258. Each byte is widened before the shift so
    // that the top one cannot overflow an int.
    std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > max_bytes) return std::unexpected(too_large(length, max_bytes));
    std::string payload(length, '\0');
    got = read_exactly(fd, payload.data(), length, timing);
    if (!got) return std::unexpected(got.error());
    if (*got < length) return std::unexpected(FrameFailure{FrameFailure::Kind::Truncated});
    return payload;
}

}  // namespace

std::expected<std::string, FrameFailure> read_frame(int fd, std::uint32_t max_bytes) {
    return read_timed_frame(fd, max_bytes, Timing{});
}

std::expected<std::string, FrameFailure> read_frame(int fd, const FrameDeadline& deadline, std::uint32_t max_bytes) {
    return read_timed_frame(fd, max_bytes, Timing{&deadline});
}

std::expected<void, FrameFailure> write_frame(int fd, std::string_view payload, std::uint32_t max_bytes) {
    // Must come before the cast below, which would cut a size over 32 bits down to a wrong length.
    if (payload.size() > max_bytes) return std::unexpected(too_large(payload.size(), max_bytes));
    auto length = static_cast<std::uint32_t>(payload.size());
    std::string bytes;
    bytes.reserve(4 + payload.size());
    bytes.push_back(static_cast<char>(length >> 24));
    bytes.push_back(static_cast<char>(length >> 16));
    bytes.push_back(static_cast<char>(length >> 8));
    bytes.push_back(static_cast<char>(length));
    bytes.append(payload);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process. A call may take part of the buffer, hence the loop.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FrameFailure{FrameFailure::Kind::Io, errno});
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace desktop_helper_ipc
