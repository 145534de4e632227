#pragma once
// HTTP obfuscation in front of a Shadowsocks stream: the client opens with a request that
// looks like a WebSocket upgrade and carries the first Shadowsocks bytes as its body; the
// server answers with an HTTP response header before its own bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace net::shadowsocks {

// Length of the request header without the host and the Content-Length digits.
inline constexpr std::size_t kObfsRequestFixedLen = 155;
// A response header that has not ended within this many bytes is refused.
inline constexpr std::size_t kMaxObfsResponseHeader = 16384;

// The request header for `host` announcing `content_length` body bytes.
std::string obfs_http_request_header(std::string_view host, std::size_t content_length);

// Reads the server's response header at the start of its stream as the bytes arrive. Each
// call is given everything received so far (the earlier calls' bytes, then any new ones) and
// scans only the bytes it has not seen, so a header sent a byte at a time costs no more than
// one sent whole.
class ObfsHttpResponseReader {
public:
    // The header's length (CR LF CR LF included) once complete, none while more bytes are
    // needed. At the end of the stream (`at_end`) a header still incomplete is an error, as
    // are a header that is not HTTP/1.1 or HTTP/1.0 and one longer than kMaxObfsResponseHeader.
    common::IoResult<std::optional<std::size_t>> header_len(std::span<const std::uint8_t> received, bool at_end);

private:
    // The front of the stream already searched without finding the header's end.
    std::size_t scanned_ = 0;
};

}  // namespace net::shadowsocks
