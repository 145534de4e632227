#pragma once
// Learns the host name a client talks to from its first bytes: the server_name of a TLS
// ClientHello or the Host header of an HTTP/1.x request. Never consumes the bytes; the
// same bytes go upstream unchanged afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zbytes/bytes_list.hpp"

namespace vpn_stack::sniff {

enum class SniffStatus : std::uint8_t { Found, NeedMoreData, NotRecognised };

struct SniffOutcome {
    SniffStatus status;
    std::optional<std::string> name;  // set exactly when status is Found
};

// Host name of the prefetched client bytes, re-examined after every appended chunk.
std::optional<std::string> sniff_prefetched_domain(const zbytes::BytesList& prefetched);

// One decision over the whole buffer seen so far.
SniffOutcome classify_sniff_buffer(std::span<const std::uint8_t> buffer);

// Lower-case host name of at most 253 bytes, or nothing for IP literals and malformed names.
std::optional<std::string> normalize_sniffed_domain(std::string_view text);

// First valid host_name of a server_name extension body.
std::optional<std::string> parse_server_name_extension(std::span<const std::uint8_t> body);

// Host of a Host header value (an optional decimal port is dropped).
std::optional<std::string> parse_http_host_value(std::string_view value);

// Big-endian u16 at `cursor`, advancing it by 2, when two bytes remain before `usable_len`.
std::optional<std::uint16_t> read_be_u16_at(std::span<const std::uint8_t> bytes, std::size_t usable_len,
                                            std::size_t& cursor);

}  // namespace vpn_stack::sniff
