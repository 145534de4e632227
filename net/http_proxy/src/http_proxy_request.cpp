/*
 * Parses a complete request header into a connect target, an optional proxy id and the bytes the
 * target gets first. parse_http_proxy_request splits the request line and hands over to
 * parse_connect or parse_plain; both filter the header lines and call parse_authority, and
 * parse_plain also builds a new head. Up to that point lines, names and values are views into the
 * header bytes, which must therefore outlive the parsing. The functions after the unnamed
 * namespace serve the read loop, which finds the header end and splits the received chunks there
 * before parsing.
 */
#include "net/http_proxy/http_proxy_request.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "net/http_proxy/http_proxy_authority.hpp"

namespace net::http_proxy {

namespace {

using common::IoErrorKind;

constexpr std::string_view kCrLf = "\r\n";
constexpr std::array<std::uint8_t, 4> kHeaderEnd = {'\r', '\n', '\r', '\n'};

using common::ascii_iequals;

// Parses a signed decimal that must fit 32 bits, with one optional sign. Empty text, a lone sign
// or a character that is no digit gives none.
std::optional<std::int32_t> parse_proxy_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // The bound is one above INT32_MAX because the sign is applied only later: "-2147483648"
        // must get through here. It also stops long input before the 64-bit value can overflow.
        if (value > std::int64_t{1} << 31) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    // Catches the one value the loop lets through without a minus sign, 2147483648.
    if (value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// One header line split at its first colon; lines without a colon have no name.
struct HeaderLine {
    // The whole line as the client sent it, without its CR LF. This is what gets forwarded, so the
    // trimming of name and value does not alter the target's copy.
    std::string_view text;
    std::optional<std::string_view> name;
    std::string_view value;
};

HeaderLine split_line(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return {text, std::nullopt, {}};
    }
    // Only the first colon separates, so "Host: example.com:8080" gives the name "Host" and the
    // value "example.com:8080".
    return {text, common::trim_white_space(text.substr(0, colon)), common::trim_white_space(text.substr(colon + 1))};
}

bool has_name(const HeaderLine& line, std::string_view name) {
    return line.name && ascii_iequals(*line.name, name);
}

// The result of filter_header_lines, shared by both request forms. The lines are views into the
// header text.
struct FilteredHeader {
    // Every line but the proxy id, in the client's order.
    std::vector<HeaderLine> lines;
    // None only when the client sent no such line; an unreadable id rejects the request instead.
    std::optional<std::int32_t> proxy_id;
};

// Takes the proxy id out of the header lines.
common::IoResult<FilteredHeader> filter_header_lines(std::string_view text) {
    FilteredHeader out;
    bool seen_proxy_id = false;
    while (!text.empty()) {
        const std::size_t end = text.find(kCrLf);
        const std::string_view piece = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + kCrLf.size());
        // The header ends in CR LF CR LF, so after the last line a bare CR LF remains, which
        // yields an empty piece and ends the loop.
        if (piece.empty()) {
            break;
        }
        HeaderLine line = split_line(piece);
        if (!has_name(line, kProxyIdHeader)) {
            out.lines.push_back(line);
            continue;
        }
        // A second id is refused even when it equals the first, so there is never a choice between
        // two proxies.
        if (seen_proxy_id) {
            return std::unexpected(invalid_http_proxy_request("duplicate X-Zev-Proxy-Id header"));
        }
        seen_proxy_id = true;
        out.proxy_id = parse_proxy_id(line.value);
        if (!out.proxy_id) {
            return std::unexpected(invalid_http_proxy_request("X-Zev-Proxy-Id is invalid"));
        }
    }
    return out;
}

// Lines meant for the proxy alone: its credentials, the connection options and every header
// the Connection lines name. The target gets "Connection: close" instead.
bool is_hop_by_hop(const HeaderLine& line, const std::vector<std::string_view>& connection_options) {
    if (has_name(line, "Proxy-Authorization") || has_name(line, "Proxy-Connection") || has_name(line, "Connection")) {
        return true;
    }
    return std::any_of(connection_options.begin(), connection_options.end(),
                       [&](std::string_view option) { return has_name(line, option); });
}

// Gathers the comma-separated names from every Connection line. "Connection: keep-alive, X-Trace"
// yields "keep-alive" and "X-Trace", and is_hop_by_hop then drops an "X-Trace" line as well.
std::vector<std::string_view> connection_options(const std::vector<HeaderLine>& lines) {
    std::vector<std::string_view> options;
    for (const HeaderLine& line : lines) {
        if (!has_name(line, "Connection")) {
            continue;
        }
        std::string_view rest = line.value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view option = common::trim_white_space(rest.substr(0, comma));
            // Skips the empty items of a list such as "a,,b"; an empty option would match a header
            // line whose name is empty.
            if (!option.empty()) {
                options.push_back(option);
            }
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return options;
}

// Returns the first Host line, or null. The pointer leads into `lines`, so the vector must stay
// alive and unchanged while it is used.
const HeaderLine* find_host(const std::vector<HeaderLine>& lines) {
    const auto it = std::find_if(lines.begin(), lines.end(), [](const HeaderLine& line) { return has_name(line, "host"); });
    return it == lines.end() ? nullptr : &*it;
}

// The head sent to the target: the request line in origin form, the end-to-end lines, a
// Host line when the client sent none, and "Connection: close".
zbytes::Bytes rewrite_head(std::string_view method, std::string_view path, std::string_view version,
                           const std::vector<HeaderLine>& lines, std::optional<std::string_view> added_host) {
    constexpr std::string_view kHostPrefix = "Host: ";
    constexpr std::string_view kConnectionClose = "Connection: close\r\n";
    // Collected from all lines before any is kept, because a Connection line may come after the
    // header it names.
    const std::vector<std::string_view> options = connection_options(lines);
    std::vector<std::string_view> kept;
    for (const HeaderLine& line : lines) {
        if (!is_hop_by_hop(line, options)) {
            kept.push_back(line.text);
        }
    }

    // Adds up the exact length of the head so that the string is allocated once. Each 2 is a CR
    // LF, the last one being the empty line that ends the head. A piece appended below needs its
    // share here.
    std::size_t size = method.size() + 1 + path.size() + 1 + version.size() + 2 + kConnectionClose.size() + 2;
    for (std::string_view line : kept) {
        size += line.size() + 2;
    }
    if (added_host) {
        size += kHostPrefix.size() + added_host->size() + 2;
    }
    std::string head;
    head.reserve(size);
    head.append(method).append(" ").append(path).append(" ").append(version).append(kCrLf);
    for (std::string_view line : kept) {
        head.append(line).append(kCrLf);
    }
    if (added_host) {
        head.append(kHostPrefix).append(*added_host).append(kCrLf);
    }
    head.append(kConnectionClose).append(kCrLf);
    return zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(head.begin(), head.end()), 0);
}

// An exact, case-sensitive comparison; "http/1.1" is refused.
bool is_supported_version(std::string_view version) { return version == "HTTP/1.1" || version == "HTTP/1.0"; }

// Gives the errors of parse_authority the wording used for CONNECT. They are matched by their full
// text, so a message changed there must be changed in this table too, or it reaches the caller
// under its general wording. The kind is kept.
common::IoError rename_for_connect(common::IoError error) {
    static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
        {"target host is empty", "CONNECT target host is empty"},
        {"target port is invalid", "CONNECT target port is invalid"},
        {"invalid bracketed target", "invalid bracketed CONNECT target"},
        {"ipv6 targets must use brackets", "invalid bracketed CONNECT target"},
        {"userinfo in http proxy target is not supported", "CONNECT target must be host:port"},
    };
    const std::string text = error.to_string();
    for (const auto& [from, to] : kRenames) {
        if (text == from) {
            return common::IoError(error.kind(), std::string(to));
        }
    }
    return error;
}

// The header lines are read only for the proxy id and then dropped, since nothing of a CONNECT
// header goes to the target. Bytes the client sent after the header become `pending` unchanged.
common::IoResult<HttpProxyRequest> parse_connect(std::string_view target, std::string_view version,
                                                 std::string_view header_lines, zbytes::BytesList rest) {
    if (!is_supported_version(version)) {
        return std::unexpected(invalid_http_proxy_request("unsupported http version for CONNECT"));
    }
    auto filtered = filter_header_lines(header_lines);
    if (!filtered) {
        return std::unexpected(std::move(filtered.error()));
    }
    // No default port: a CONNECT target without one is an error.
    auto address = parse_authority(target, std::nullopt);
    if (!address) {
        return std::unexpected(rename_for_connect(std::move(address.error())));
    }
    return HttpProxyRequest{HttpProxyRequest::Kind::Connect, std::move(rest), std::move(*address), filtered->proxy_id};
}

common::IoResult<HttpProxyRequest> parse_plain(std::string_view method, std::string_view target,
                                               std::string_view version, std::string_view header_lines,
                                               zbytes::BytesList rest) {
    constexpr std::string_view kHttpScheme = "http://";
    if (!is_supported_version(version)) {
        return std::unexpected(invalid_http_proxy_request("unsupported http version"));
    }
    auto filtered = filter_header_lines(header_lines);
    if (!filtered) {
        return std::unexpected(std::move(filtered.error()));
    }
    const HeaderLine* host_line = find_host(filtered->lines);

    std::string_view authority;
    // Holds the path when it has to be built. It is declared outside the branch because `path`
    // points into it until rewrite_head has copied it.
    std::string path_text;
    std::string_view path;
    if (target.starts_with(kHttpScheme)) {
        const std::string_view after_scheme = target.substr(kHttpScheme.size());
        authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
        if (authority.empty()) {
            return std::unexpected(invalid_http_proxy_request("http request target authority is empty"));
        }
        const std::string_view after = after_scheme.substr(authority.size());
        if (after.find('#') != std::string_view::npos) {
            return std::unexpected(invalid_http_proxy_request("http request target must not include a fragment"));
        }
        // The origin form must begin with a slash: "?q=1" becomes "/?q=1", and a URL with nothing
        // after its authority becomes "/".
        path_text = after.starts_with('/') ? std::string(after) : "/" + std::string(after);
        path = path_text;
    } else if (target.find("://") != std::string_view::npos) {
        return std::unexpected(invalid_http_proxy_request("only http:// absolute-form targets are supported"));
    } else if (target.starts_with('/') || target == "*") {
        // Without a URL the Host line is the one source of the connect target, so it must be
        // present and not empty.
        if (host_line == nullptr) {
            return std::unexpected(invalid_http_proxy_request("plain http proxy request is missing Host header"));
        }
        if (host_line->value.empty()) {
            return std::unexpected(invalid_http_proxy_request("Host header is empty"));
        }
        authority = host_line->value;
        path = target;
    } else {
        return std::unexpected(invalid_http_proxy_request("unsupported http request target for proxy request"));
    }

    // Port 80 applies when the URL or the Host value names none.
    auto address = parse_authority(authority, 80);
    if (!address) {
        return std::unexpected(std::move(address.error()));
    }
    // Can be set only for the URL form, as the path form has already failed without a Host line.
    // The authority is taken as written, with its port if it had one.
    const std::optional<std::string_view> added_host =
        host_line == nullptr ? std::optional<std::string_view>(authority) : std::nullopt;
    zbytes::BytesList pending(rewrite_head(method, path, version, filtered->lines, added_host));
    // The bytes read after the header, such as the start of a body, must follow the rewritten
    // head.
    pending.append(std::move(rest));
    return HttpProxyRequest{HttpProxyRequest::Kind::Plain, std::move(pending), std::move(*address), filtered->proxy_id};
}

}  // namespace

common::IoError invalid_http_proxy_request(std::string_view message) {
    return common::IoError(IoErrorKind::InvalidInput, std::string(message));
}

std::vector<std::uint8_t> flatten_bytes_list(const zbytes::BytesList& list) {
    std::vector<std::uint8_t> out;
    out.reserve(list.len());
    for (const zbytes::Bytes& chunk : list.chunks()) {
        const auto window = chunk.as_slice();
        out.insert(out.end(), window.begin(), window.end());
    }
    return out;
}

std::optional<std::size_t> find_http_header_end(std::span<const std::uint8_t> bytes) {
    const auto found = std::search(bytes.begin(), bytes.end(), kHeaderEnd.begin(), kHeaderEnd.end());
    if (found == bytes.end()) {
        return std::nullopt;
    }
    // The index counts the four end bytes too: if the match starts at 30, the result is 34 and the
    // header is the first 34 bytes.
    return static_cast<std::size_t>(found - bytes.begin()) + kHeaderEnd.size();
}

common::IoResult<std::pair<std::vector<std::uint8_t>, zbytes::BytesList>> split_pending_header(
    zbytes::BytesList list, std::size_t length) {
    // Ensures that the loop below cannot run out of chunks, since it takes each one without
    // testing for an empty list.
    if (list.len() < length) {
        return std::unexpected(common::IoError(IoErrorKind::InvalidInput, "http proxy request header is incomplete"));
    }
    std::vector<std::uint8_t> header;
    header.reserve(length);
    while (header.size() < length) {
        zbytes::Bytes chunk = *list.pop_front_chunk();
        const auto window = chunk.as_slice();
        // The last chunk may reach past the header. With chunks of 10 and 20 bytes and a length of
        // 15, the loop takes 10, then 5, and puts the other 15 bytes back at the front of the
        // list.
        const std::size_t take = std::min(window.size(), length - header.size());
        header.insert(header.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(take));
        if (take < window.size()) {
            chunk.pop_front(take);
            list.prepend(std::move(chunk));
        }
    }
    return std::pair{std::move(header), std::move(list)};
}

std::optional<common::IoError> handle_http_proxy_header_read_result(std::span<const std::uint8_t> flattened,
                                                                    std::size_t added, bool eof) {
    // The end of the stream is judged first, because the last read may add no bytes although the
    // header is already complete. Such a request is still served.
    if (eof) {
        if (find_http_header_end(flattened)) {
            return std::nullopt;
        }
        return common::IoError(IoErrorKind::UnexpectedEof, "http proxy request ended before header was complete");
    }
    // Without the end of the stream, an empty read is no progress, and accepting it could keep the
    // read loop going forever.
    if (added == 0) {
        return common::IoError(IoErrorKind::InvalidData,
                               "http proxy request read returned no data before header was complete");
    }
    return std::nullopt;
}

common::IoResult<HttpProxyRequest> parse_http_proxy_request(std::span<const std::uint8_t> header,
                                                            zbytes::BytesList rest) {
    const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
    // Only the header is checked; `rest` may hold binary data.
    if (!common::is_valid_utf8(text)) {
        return std::unexpected(invalid_http_proxy_request("http proxy request is not valid utf-8"));
    }
    const std::size_t line_end = text.find(kCrLf);
    const std::string_view request_line = text.substr(0, line_end);
    const std::string_view header_lines =
        line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + kCrLf.size());

    const std::vector<std::string_view> tokens = common::split_white_space(request_line);
    // The request line must have exactly three parts: method, target and version. Fewer are
    // reported by the first one missing.
    switch (tokens.size()) {
        case 0: return std::unexpected(invalid_http_proxy_request("missing http method"));
        case 1: return std::unexpected(invalid_http_proxy_request("missing http connect target"));
        case 2: return std::unexpected(invalid_http_proxy_request("missing http version"));
        case 3: break;
        default: return std::unexpected(invalid_http_proxy_request("malformed http request line"));
    }
    // CONNECT is recognised in any letter case. Every other method goes to parse_plain, which
    // forwards it as the client wrote it.
    if (ascii_iequals(tokens[0], "CONNECT")) {
        return parse_connect(tokens[1], tokens[2], header_lines, std::move(rest));
    }
    return parse_plain(tokens[0], tokens[1], tokens[2], header_lines, std::move(rest));
}

}  // namespace net::http_proxy
