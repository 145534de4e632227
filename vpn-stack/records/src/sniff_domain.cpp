/*
 * Finds the domain a client is about to contact by reading the first bytes it sends, either the
 * server name in a TLS ClientHello or the Host header of an HTTP/1 request. Prefetched chunks are
 * joined one at a time and the whole buffer is classified again after each, until the outcome is
 * something other than NeedMoreData. Both protocol paths end in normalize_sniffed_domain, so a
 * name has the same lower-case form and passes the same checks whichever way it was found. No
 * state survives between calls.
 */
#include "vpn_stack/records/sniff_domain.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace vpn_stack::sniff {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameType = 0;
constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Found is the one status that carries a name, which lets sniff_prefetched_domain hand back
// outcome.name for either final status without looking at which it was.
SniffOutcome found(std::string name) { return {SniffStatus::Found, std::move(name)}; }
SniffOutcome need_more() { return {SniffStatus::NeedMoreData, std::nullopt}; }
SniffOutcome not_recognised() { return {SniffStatus::NotRecognised, std::nullopt}; }

// The caller must have checked that at + 1 is inside the span. The result is a size_t so that sums
// of lengths and offsets do not wrap at 16 bits; bytes 0x01 0x2C give 300.
std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::size_t{b[at]} << 8) | b[at + 1];
}

std::size_t be24(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::size_t{b[at]} << 16) | (std::size_t{b[at + 1]} << 8) | b[at + 2];
}

// The view borrows the bytes, so it must not outlive them; names leave this code as owned strings.
std::string_view as_text(std::span<const std::uint8_t> s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

bool is_ip_literal(const std::string& text) {
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET, text.c_str(), out.data()) == 1 || inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

bool is_valid_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The ClientHello parser; every length is checked against the bytes present before use.
SniffOutcome classify_tls(std::span<const std::uint8_t> b) {
    // The record header takes 5 bytes: type, two version bytes and a two-byte length. Nothing past
    // it is read until the full record is present.
    if (b.size() < 5) return need_more();
    if (b[1] != 3) return not_recognised();
    const std::size_t record_len = be16(b, 3);
    if (b.size() < record_len + 5) return need_more();
    if (record_len < 4 || b[5] != kClientHello) return not_recognised();
    const std::size_t hello_len = be24(b, 6);
    if (hello_len + 4 > record_len) return need_more();
    // The smallest fixed part is 2 version bytes, 32 random bytes and 1 session id length, 35 in
    // all, which makes body[34] below readable.
    if (hello_len < 35) return not_recognised();

    // The body starts after the 5-byte record header and the 4-byte handshake header. Offsets from
    // here on are relative to it and bounded by hello_len.
    const auto body = b.subspan(9, hello_len);
    const std::size_t session_id_len = body[34];
    // 37 is the 35 fixed bytes plus the two-byte cipher suite length, so this check must come
    // before be16 reads that length.
    if (session_id_len + 37 > hello_len) return not_recognised();
    const std::size_t suites_len = be16(body, session_id_len + 35);
    if (suites_len == 0 || suites_len % 2 != 0) return not_recognised();
    // With a 32-byte session id and 32 bytes of suites, the compression length sits at 32 + 37 +
    // 32 = 101; one compression method then puts the cursor at 103.
    const std::size_t compression_at = session_id_len + 37 + suites_len;
    if (compression_at >= hello_len) return not_recognised();
    const std::size_t compression_len = body[compression_at];
    if (compression_len == 0) return not_recognised();
    std::size_t cursor = compression_at + compression_len + 1;
    if (cursor > hello_len) return not_recognised();

    const auto extensions_len = read_be_u16_at(body, hello_len, cursor);
    if (!extensions_len) return not_recognised();
    // read_be_u16_at has already moved the cursor past the length field, so the end is counted
    // from the first extension. With the cursor at 105 and a length of 60 it is 165.
    const std::size_t extensions_end = cursor + *extensions_len;
    if (extensions_end > hello_len || extensions_end <= cursor) return not_recognised();

    // Needs a full 4-byte extension header; one to three stray bytes at the end stop the loop and
    // are ignored.
    while (cursor + 4 <= extensions_end) {
        const std::size_t type = be16(body, cursor);
        const std::size_t len = be16(body, cursor + 2);
        const std::size_t end = cursor + 4 + len;
        if (end > extensions_end) return not_recognised();
        if (type == kServerNameExtension) {
            auto name = parse_server_name_extension(body.subspan(cursor + 4, len));
            // The first server name extension settles the result. If its name is unusable the
            // search stops here instead of trying later extensions.
            return name ? found(std::move(*name)) : not_recognised();
        }
        cursor = end;
    }
    return not_recognised();
}

constexpr std::array<std::string_view, 9> kMethodTokens = {"GET",   "POST",  "HEAD",  "PUT",    "DELETE",
                                                          "OPTIONS", "PATCH", "TRACE", "CONNECT"};

// Matches a method token and one space at the start; a buffer that may still become one waits.
SniffStatus match_method_prefix(std::string_view text) {
    // Returning at the first agreeing token is enough, because no token followed by a space is the
    // start of another. "P" agrees with POST and waits, "PUT " is found, "PX" agrees with none,
    // and an empty text waits.
    for (const auto token : kMethodTokens) {
        const std::size_t want = token.size() + 1;
        const std::size_t n = std::min(text.size(), want);
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i) {
            const char expected = i < token.size() ? token[i] : ' ';
            same = common::ascii_upper(text[i]) == expected;
        }
        if (!same) continue;
        return text.size() >= want ? SniffStatus::Found : SniffStatus::NeedMoreData;
    }
    return SniffStatus::NotRecognised;
}

bool is_valid_request_line(std::string_view line) {
    const auto tokens = common::split_white_space(line);
    if (tokens.size() != 3) return false;
    // The prefix match ignores case but this check does not, so "get / HTTP/1.1" passes the former
    // and is turned down here.
    const bool method_ok = !tokens[0].empty() && std::all_of(tokens[0].begin(), tokens[0].end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || c == '-';
    });
    return method_ok && (tokens[2] == "HTTP/1.0" || tokens[2] == "HTTP/1.1");
}

SniffOutcome classify_http(std::span<const std::uint8_t> b) {
    const std::string_view text = as_text(b);
    switch (match_method_prefix(text)) {
        case SniffStatus::NotRecognised: return not_recognised();
        case SniffStatus::NeedMoreData: return need_more();
        case SniffStatus::Found: break;
    }
    if (text.size() < 4) return need_more();
    const std::size_t blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos) return need_more();
    const std::size_t head_len = blank + 4;
    // Only the head is checked, up to and including the blank line, because a request body may
    // hold arbitrary bytes.
    if (!common::is_valid_utf8(b.first(head_len))) return not_recognised();

    // Keeping the closing blank line in the view makes next_line return an empty line after the
    // last header, which ends the loop below.
    std::string_view rest = text.substr(0, head_len);
    auto next_line = [&rest]() {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        return line;
    };
    if (!is_valid_request_line(next_line())) return not_recognised();
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The name must match as a whole, in any case, so "HOST" counts and "Hostname" does not.
        // The first match decides the outcome even if its value is refused.
        if (!common::ascii_iequals(common::trim_white_space(line.substr(0, colon)), "host")) continue;
        auto host = parse_http_host_value(common::trim_white_space(line.substr(colon + 1)));
        return host ? found(std::move(*host)) : not_recognised();
    }
    return not_recognised();
}

}  // namespace

std::optional<std::uint16_t> read_be_u16_at(std::span<const std::uint8_t> bytes, std::size_t usable_len,
                                            std::size_t& cursor) {
    const std::size_t limit = std::min(usable_len, bytes.size());
    // Testing cursor > limit first keeps the subtraction from wrapping. The cursor moves on
    // success alone, so a failed read leaves it where it was.
    if (cursor > limit || limit - cursor < 2) return std::nullopt;
    const auto value = static_cast<std::uint16_t>(be16(bytes, cursor));
    cursor += 2;
    return value;
}

std::optional<std::string> normalize_sniffed_domain(std::string_view text) {
    std::string_view trimmed = common::trim_white_space(text);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::nullopt;

    std::string name(trimmed);
    std::transform(name.begin(), name.end(), name.begin(), common::ascii_lower);
    // The length is measured after trailing dots are gone, so "Example.TEST." is judged as
    // "example.test", 12 characters.
    if (name.size() > kMaxDomainLength) return std::nullopt;
    if (is_ip_literal(name)) return std::nullopt;
    if (name.find_first_of(std::string_view("\t\n\f\r /:@[\\]")) != std::string::npos) return std::nullopt;

    std::string_view labels = name;
    while (true) {
        const std::size_t dot = labels.find('.');
        // An empty label fails, so "a..b" gives nothing, while a single label such as "localhost"
        // is accepted.
        if (!is_valid_label(labels.substr(0, dot))) return std::nullopt;
        if (dot == std::string_view::npos) break;
        labels.remove_prefix(dot + 1);
    }
    return name;
}

std::optional<std::string> parse_server_name_extension(std::span<const std::uint8_t> body) {
    if (body.size() < 2) return std::nullopt;
    // The length field does not count its own two bytes. For "example.test" it holds 15, a 3-byte
    // entry header plus 12 characters, so the list ends at 17.
    const std::size_t list_end = be16(body, 0) + 2;
    if (list_end > body.size()) return std::nullopt;
    std::size_t offset = 2;
    while (offset + 3 <= list_end) {
        const std::uint8_t type = body[offset];
        const std::size_t len = be16(body, offset + 1);
        const std::size_t end = offset + 3 + len;
        if (end > list_end) return std::nullopt;
        if (type == kHostNameType) {
            const auto name = body.subspan(offset + 3, len);
            if (!common::is_valid_utf8(name)) return std::nullopt;
            return normalize_sniffed_domain(as_text(name));
        }
        offset = end;
    }
    return std::nullopt;
}

std::optional<std::string> parse_http_host_value(std::string_view value) {
    if (value.empty() || value.front() == '[') return std::nullopt;
    std::string_view host = value;
    const std::size_t colon = value.rfind(':');
    if (colon != std::string_view::npos) {
        // A second colon means a bare IPv6 address rather than a host with a port, so "fe80::1" is
        // refused while "example.test:8080" goes on as "example.test".
        if (value.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
        const std::string_view port = value.substr(colon + 1);
        // An empty port passes, since all_of holds for no characters; "example.test:" yields
        // "example.test".
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        host = value.substr(0, colon);
    }
    return normalize_sniffed_domain(host);
}

SniffOutcome classify_sniff_buffer(std::span<const std::uint8_t> buffer) {
    // An empty buffer goes to the HTTP path, where it counts as a possible method prefix and asks
    // for more data.
    if (!buffer.empty() && buffer[0] == kHandshakeRecord) {
        SniffOutcome tls = classify_tls(buffer);
        if (tls.status != SniffStatus::NotRecognised) return tls;
    }
    return classify_http(buffer);
}

std::optional<std::string> sniff_prefetched_domain(const zbytes::BytesList& prefetched) {
    std::vector<std::uint8_t> buffer;
    for (const zbytes::Bytes& chunk : prefetched.chunks()) {
        const auto bytes = chunk.as_slice();
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        SniffOutcome outcome = classify_sniff_buffer(buffer);
        // A name split across chunks is still found because the buffer keeps the earlier bytes. If
        // the chunks run out while more data is wanted, the result is empty.
        if (outcome.status != SniffStatus::NeedMoreData) return std::move(outcome.name);
    }
    return std::nullopt;
}

}  // namespace vpn_stack::sniff
