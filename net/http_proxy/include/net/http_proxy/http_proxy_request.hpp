#pragma once
// Requests of the local HTTP proxy: reading the client's request header and parsing it into
// a connect target, the bytes to send to that target first and an optional proxy id.
//
// Two forms are served: CONNECT tunnels, and plain requests whose target is an "http://" URL
// or a path with a Host header. A plain request is forwarded with its request line in origin
// form, without the proxy's own headers, and with "Connection: close": only the first request
// of a client connection is parsed, so the target must not see a second one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"
#include "zbytes/bytes_list.hpp"

namespace net::http_proxy {

// Everything read from the client before the header end counts against this limit.
inline constexpr std::size_t kMaxRequestHeader = 16384;
// Sent to a CONNECT client before any byte of the target.
inline constexpr std::string_view kConnectReply = "HTTP/1.1 200 Connection Established\r\n\r\n";
// Selects the outbound proxy by its identifier; never forwarded.
inline constexpr std::string_view kProxyIdHeader = "X-Zev-Proxy-Id";

struct HttpProxyRequest {
    enum class Kind { Connect, Plain };

    Kind kind = Kind::Connect;
    // Sent to the target before anything else. Connect: the client's bytes read after the
    // header. Plain: the rewritten request head, then those bytes.
    zbytes::BytesList pending;
    ProxyConnectParam target;
    std::optional<std::int32_t> proxy_id;
};

// The error of every rejected request: kind InvalidInput with `message`.
common::IoError invalid_http_proxy_request(std::string_view message);

// One contiguous copy of every chunk of `list`, in order; the list is unchanged.
std::vector<std::uint8_t> flatten_bytes_list(const zbytes::BytesList& list);

// The index just past the first CR LF CR LF, if any.
std::optional<std::size_t> find_http_header_end(std::span<const std::uint8_t> bytes);

// The first `length` bytes of `list` as one vector, and the list of what follows them.
common::IoResult<std::pair<std::vector<std::uint8_t>, zbytes::BytesList>> split_pending_header(
    zbytes::BytesList list, std::size_t length);

// Judges one read of the header: `flattened` is everything read so far, `added` what the
// last read brought and `eof` whether it saw the end of the client's stream.
std::optional<common::IoError> handle_http_proxy_header_read_result(std::span<const std::uint8_t> flattened,
                                                                    std::size_t added, bool eof);

// `header` runs up to and including the CR LF CR LF; `rest` holds the bytes read after it.
common::IoResult<HttpProxyRequest> parse_http_proxy_request(std::span<const std::uint8_t> header,
                                                            zbytes::BytesList rest);

}  // namespace net::http_proxy
