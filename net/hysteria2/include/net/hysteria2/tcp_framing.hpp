#pragma once
// The bytes of a Hysteria2 session above QUIC: the HTTP/3 authentication request's fields
// and the texts of its failures, the TCP request that opens a stream and the parser of the
// server's TCP response.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"

namespace net::hysteria2 {

// The largest response header (status, message, padding) the client buffers: a server
// can't make it hold more by declaring long lengths.
inline constexpr std::size_t kMaxTcpResponseHeader = 64 * 1024;

// One QUIC variable-length integer at `pos`, which advances; none when the bytes end first.
std::optional<std::uint64_t> decode_quic_varint(std::span<const std::uint8_t> bytes, std::size_t& pos);
// The shortest form; InvalidInput "quic varint value out of range" above 2^62 - 1.
common::IoResult<void> encode_quic_varint(std::uint64_t value, std::vector<std::uint8_t>& out);

// 0x44 0x01, the address length, the address ("host:port"), padding length 0.
common::IoResult<std::vector<std::uint8_t>> encode_tcp_request(std::string_view address);

// The seven header fields of the authentication request, in order.
std::vector<std::pair<std::string, std::string>> auth_request_fields(const Hysteria2Endpoint& endpoint);
// ceil(bps / 8) in decimal, "0" when absent.
std::string cc_rx_text(std::optional<std::uint64_t> receive_bps);
// PermissionDenied "hysteria2 authentication failed with status None" / "Some(\"404\")".
common::IoError auth_status_error(const std::optional<std::string>& status);
// PermissionDenied "hysteria2 authentication response finished without status 233".
common::IoError auth_no_status_error();
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The server's TCP response, fed as it arrives.
class TcpResponseParser {
public:
    enum class State { NeedMore, Established, Failed };
    struct Outcome {
        State state = State::NeedMore;
        // Established: the target's bytes that followed the header in this feed.
        std::vector<std::uint8_t> payload;
        // Failed: ConnectionRefused "hysteria2 tcp request failed: ..." or UnexpectedEof
        // "hysteria2 tcp response ended early".
        std::optional<common::IoError> error;
    };

    // `fin`: the server's end of stream came with these bytes.
    Outcome feed(std::span<const std::uint8_t> bytes, bool fin);

private:
    std::vector<std::uint8_t> buffer_;
};

}  // namespace net::hysteria2
