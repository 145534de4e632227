/*
 * Builds and reads the byte formats on the client's side of the hysteria2 handshake: the HTTP/3
 * fields that carry the password, the errors for a failed login, and the framing of a TCP request
 * and its response. The request encoder and the response parser share the QUIC varint functions.
 * Only the parser holds state: it gathers bytes across calls until a whole header is there, then
 * hands on what follows it as payload.
 */
#include "net/hysteria2/tcp_framing.hpp"

#include <fmt/format.h>

namespace net::hysteria2 {
namespace {

constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

common::IoError refused(std::string_view message) {
    return common::IoError(common::IoErrorKind::ConnectionRefused,
                           fmt::format("hysteria2 tcp request failed: {}", message));
}

// The Debug form of a quoted text: backslash before '"' and '\', control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // The unsigned element type matters for the range test below: as signed chars, bytes from 0x80
    // up would be negative and get escaped, while here UTF-8 passes through unchanged.
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Reads one varint at pos and moves pos past it only on success. The top two bits of the first
// byte give the length: 0x41 0x2c starts with 01, so it takes 2 bytes and yields (0x01 << 8) |
// 0x2c = 300.
std::optional<std::uint64_t> decode_quic_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::size_t len = std::size_t{1} << (bytes[pos] >> 6);
    if (bytes.size() - pos < len) return std::nullopt;
    std::uint64_t value = bytes[pos] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) value = (value << 8) | bytes[pos + i];
    pos += len;
    return value;
}

common::IoResult<void> encode_quic_varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
    if (value > kMaxVarint) return common::io_fail(common::IoErrorKind::InvalidInput, "quic varint value out of range");
    std::size_t len = 8;
    std::uint8_t prefix = 0xc0;
    if (value <= 63) {
        len = 1;
        prefix = 0x00;
    } else if (value <= 16383) {
        len = 2;
        prefix = 0x40;
    } else if (value <= 1073741823) {
        len = 4;
        prefix = 0x80;
    }
    // Highest byte first. The range checks leave the top two bits of that byte clear, so the
    // prefix can be OR-ed in: 300 is 0x012c and goes out as 0x41 0x2c.
    for (std::size_t i = 0; i < len; ++i) {
        auto byte = static_cast<std::uint8_t>(value >> (8 * (len - 1 - i)));
        out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | prefix) : byte);
    }
    return {};
}

common::IoResult<std::vector<std::uint8_t>> encode_tcp_request(std::string_view address) {
    // These two bytes are the varint 0x401. The zero byte at the end is a padding length, so no
    // padding follows it.
    std::vector<std::uint8_t> out{0x44, 0x01};
    if (auto len = encode_quic_varint(address.size(), out); !len) return std::unexpected(std::move(len.error()));
    out.insert(out.end(), address.begin(), address.end());
    out.push_back(0x00);
    return out;
}

std::string cc_rx_text(std::optional<std::uint64_t> receive_bps) {
    // An absent rate and a rate of 0 both give "0"; other rates round up to whole bytes, so 9 bits
    // give 16 / 8 = 2.
    if (!receive_bps) return "0";
    // (bps + 7) / 8 with the sum held at the largest value, as peers compute it.
    const std::uint64_t sum = *receive_bps > UINT64_MAX - 7 ? UINT64_MAX : *receive_bps + 7;
    return std::to_string(sum / 8);
}

std::vector<std::pair<std::string, std::string>> auth_request_fields(const Hysteria2Endpoint& endpoint) {
    return {{":method", "POST"},
            {":scheme", "https"},
            {":authority", "hysteria"},
            {":path", "/auth"},
            {"hysteria-auth", std::string(endpoint.password.view())},
            {"hysteria-cc-rx", cc_rx_text(endpoint.receive_bps)},
            {"hysteria-padding", ""}};
}

common::IoError auth_status_error(const std::optional<std::string>& status) {
    const std::string shown = status ? "Some(" + quoted(*status) + ")" : "None";
    return common::IoError(common::IoErrorKind::PermissionDenied,
                           fmt::format("hysteria2 authentication failed with status {}", shown));
}

common::IoError auth_no_status_error() {
    return common::IoError(common::IoErrorKind::PermissionDenied,
                           "hysteria2 authentication response finished without status 233");
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        const unsigned char c = at(i);
        std::size_t len = 0;
        // Bounds for the second byte only. The narrowed ones keep out overlong forms (e0, f0),
        // surrogates (ed) and values above U+10FFFF (f4).
        unsigned char lo = 0x80, hi = 0xbf;
        if (c < 0x80) len = 1;
        else if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t good = 1;
        while (good < len && i + good < bytes.size()) {
            const unsigned char n = at(i + good);
            const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xbf;
            if (n < l || n > h) break;
            ++good;
        }
        if (good == len) {
            out.append(bytes.substr(i, len));
        } else {
            // A maximal invalid prefix becomes one replacement character.
            out += "\xEF\xBF\xBD";
        }
        // good is at least 1, so the loop advances, and the byte that broke a sequence is read
        // again as a possible start: e2 82 41 gives one replacement character, then 'A'.
        i += good;
    }
    return out;
}

TcpResponseParser::Outcome TcpResponseParser::feed(std::span<const std::uint8_t> bytes, bool fin) {
    // Each call parses the gathered bytes again from the start, so the header may be split at any
    // byte.
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const auto incomplete = [&]() -> Outcome {
        if (fin) {
            return Outcome{State::Failed, {},
                           common::IoError(common::IoErrorKind::UnexpectedEof, "hysteria2 tcp response ended early")};
        }
        if (buffer_.size() > kMaxTcpResponseHeader) {
            return Outcome{State::Failed, {}, refused("tcp response header exceeds 65536 bytes")};
        }
        return Outcome{};
    };
    const std::span<const std::uint8_t> buf(buffer_);
    if (buf.empty()) return incomplete();
    const std::uint8_t status = buf[0];
    std::size_t pos = 1;
    const auto message_len = decode_quic_varint(buf, pos);
    if (!message_len) return incomplete();
    const std::size_t message_start = pos;
    if (*message_len > UINT64_MAX - message_start) {
        return Outcome{State::Failed, {}, refused("tcp response message length overflow")};
    }
    const std::uint64_t message_end = message_start + *message_len;
    // Tested before waiting for the message, so an oversized length is refused at once instead of
    // filling the buffer first.
    if (message_end > kMaxTcpResponseHeader) {
        return Outcome{State::Failed, {}, refused("tcp response header exceeds 65536 bytes")};
    }
    if (buf.size() < message_end) return incomplete();
    pos = message_end;
    const auto padding_len = decode_quic_varint(buf, pos);
    if (!padding_len) return incomplete();
    if (*padding_len > UINT64_MAX - pos) {
        return Outcome{State::Failed, {}, refused("tcp response padding length overflow")};
    }
    const std::uint64_t padding_end = pos + *padding_len;
    if (padding_end > kMaxTcpResponseHeader) {
        return Outcome{State::Failed, {}, refused("tcp response header exceeds 65536 bytes")};
    }
    if (buf.size() < padding_end) return incomplete();
    // A refusal, too, is reported only once its padding has arrived in full.
    if (status != 0) {
        const std::string_view message(reinterpret_cast<const char*>(buf.data() + message_start), *message_len);
        return Outcome{State::Failed, {}, refused(utf8_lossy(message))};
    }
    Outcome done{State::Established, {}, std::nullopt};
    // Bytes after the header already belong to the proxied stream and must be copied out before
    // the buffer is cleared: 00 00 00 68 69 has padding_end 3 and payload "hi".
    done.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(padding_end), buffer_.end());
    buffer_.clear();
    buffer_.shrink_to_fit();
    return done;
}

}  // namespace net::hysteria2
