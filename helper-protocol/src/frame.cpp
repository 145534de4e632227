#include "desktop_helper_ipc/frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace desktop_helper_ipc {
namespace {

// Fills `out` completely; the number of bytes read when the stream ends first.
std::expected<std::size_t, FrameFailure> read_exactly(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FrameFailure{FrameFailure::Kind::Io, errno});
        }
        if (n == 0) break;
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
    }
    return "frame error";
}

std::expected<std::string, FrameFailure> read_frame(int fd, std::uint32_t max_bytes) {
    unsigned char header[4];
    auto got = read_exactly(fd, reinterpret_cast<char*>(header), sizeof header);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(FrameFailure{FrameFailure::Kind::Closed});
    if (*got < sizeof header) return std::unexpected(FrameFailure{FrameFailure::Kind::Truncated});
    std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > max_bytes) return std::unexpected(too_large(length, max_bytes));
    std::string payload(length, '\0');
    got = read_exactly(fd, payload.data(), length);
    if (!got) return std::unexpected(got.error());
    if (*got < length) return std::unexpected(FrameFailure{FrameFailure::Kind::Truncated});
    return payload;
}

std::expected<void, FrameFailure> write_frame(int fd, std::string_view payload, std::uint32_t max_bytes) {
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
