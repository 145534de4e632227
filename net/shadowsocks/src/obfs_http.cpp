#include "net/shadowsocks/obfs_http.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace net::shadowsocks {

namespace {

// The sample key of the WebSocket standard; the obfuscating server does not check it.
constexpr std::string_view kWebSocketKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kUserAgent = "curl/7.54.0";
constexpr std::array<std::uint8_t, 4> kHeaderEnd = {'\r', '\n', '\r', '\n'};

common::IoError incomplete() {
    return common::IoError(common::IoErrorKind::UnexpectedEof, "http obfs response ended before header was complete");
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::string obfs_http_request_header(std::string_view host, std::size_t content_length) {
    return fmt::format(
        "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nContent-Length: {}\r\n\r\n",
        host, kUserAgent, kWebSocketKey, content_length);
}

common::IoResult<std::optional<std::size_t>> ObfsHttpResponseReader::header_len(std::span<const std::uint8_t> received,
                                                                                 bool at_end) {
    // An end within the limit lies in the first kMaxObfsResponseHeader bytes, however many one
    // read brought. One that began in the bytes already searched ends in the new ones, so the
    // search starts three bytes back.
    const auto window = received.first(std::min(received.size(), kMaxObfsResponseHeader));
    const std::size_t from = scanned_ < kHeaderEnd.size() ? 0 : scanned_ - (kHeaderEnd.size() - 1);
    if (from < window.size()) {
        const auto found = std::search(window.begin() + static_cast<std::ptrdiff_t>(from), window.end(),
                                       kHeaderEnd.begin(), kHeaderEnd.end());
        if (found != window.end()) {
            if (!(starts_with(received, "HTTP/1.1 ") || starts_with(received, "HTTP/1.0 "))) {
                return std::unexpected(
                    common::IoError(common::IoErrorKind::InvalidData, "invalid http obfs response header"));
            }
            return static_cast<std::size_t>(found - window.begin()) + kHeaderEnd.size();
        }
        scanned_ = window.size();
    }
    if (received.size() > kMaxObfsResponseHeader) {
        return std::unexpected(common::IoError(common::IoErrorKind::InvalidData, "http obfs response header is too large"));
    }
    if (at_end) {
        return std::unexpected(incomplete());
    }
    return std::nullopt;
}

}  // namespace net::shadowsocks
