/*
 * Splits a URL text into scheme, credentials, host, port, query and fragment, and decodes such
 * parts again on request. parse_url drops stray white space, checks the scheme, hands the text
 * after "//" to parse_authority, which uses parse_host and parse_port, and then cuts off the
 * fragment and the query. The first failure ends the parse and comes back as an error result.
 * Credentials, query and fragment are kept percent-encoded, so a reader needs percent_decode, or
 * parse_form_urlencoded for a query, to get plain text.
 */
#include "vpn_config/store/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace vpn_config {
namespace {

using Byte = unsigned char;

// Percent-encode sets of the URL Standard, each a superset of the one before it.
bool in_c0_control_set(Byte c) {
    // The upper bound catches DEL and every byte of a multi-byte UTF-8 character, so non-ASCII
    // text is escaped byte by byte.
    return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(Byte c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// A backtick stays as it is in a query, while a fragment escapes it.
bool in_query_set(Byte c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_userinfo_set(Byte c) {
    const bool path_set = in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    return path_set || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
           c == '\\' || c == ']' || c == '|';
}

// "%" is in none of the sets used here, so escapes already in the input survive: "p%40 s" as
// userinfo becomes "p%40%20s", and one percent_decode restores "p@ s".
template <class InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // char may be signed; without the cast, bytes from 0x80 up could compare as negative
        // numbers.
        const auto c = static_cast<Byte>(ch);
        if (in_set(c)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

bool is_ascii_alpha(Byte c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(Byte c) {
    return c >= '0' && c <= '9';
}

// "%" is not refused, so an escape in a host passes through undecoded.
bool is_forbidden_host_code_point(Byte c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<Byte>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<Byte>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (const char c : input.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// The standard's serialisation: lower-case hex pieces, the first longest run of two or
// more zero pieces compressed to "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    int compress = -1;
    // Starting at 1 means a lone zero piece is never compressed, and the strict comparison below
    // keeps the first of two equally long runs.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            compress = i;
            best_length = j - i;
        }
        // Moves past the whole zero run, or past one non-zero piece, so the loop advances each
        // time.
        i = (j == i) ? i + 1 : j;
    }
    std::string out;
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0) continue;
        ignore_zero = false;
        if (i == compress) {
            // A piece before the run has already written its own ":", so one more completes the
            // "::". For 2001:db8:0:0:0:0:0:1 the run starts at 2, giving "2001:db8:" + ":" + "1".
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out;
}

common::Result<std::string> parse_host(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return common::fail("URL host has an unclosed IPv6 literal");
        const std::string literal(text.substr(1, text.size() - 2));
        std::array<Byte, 16> raw{};
        if (inet_pton(AF_INET6, literal.c_str(), raw.data()) != 1) {
            return common::fail("URL host is not a valid IPv6 address");
        }
        std::array<std::uint16_t, 8> pieces{};
        for (std::size_t i = 0; i < 8; ++i) {
            // The address bytes arrive in network order, high byte first: 0x20 and 0x01 become
            // 0x2001.
            pieces[i] = static_cast<std::uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
        }
        return "[" + serialize_ipv6(pieces) + "]";
    }
    for (const char c : text) {
        if (is_forbidden_host_code_point(static_cast<Byte>(c))) {
            return common::fail(fmt::format("URL host contains the forbidden character U+{:04X}",
                                            static_cast<Byte>(c)));
        }
    }
    return percent_encode(text, in_c0_control_set);
}

common::Result<std::optional<std::uint16_t>> parse_port(std::string_view digits) {
    // "host:" with nothing after the colon counts as having no port, not as an error.
    if (digits.empty()) return std::optional<std::uint16_t>{};
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (!is_ascii_digit(static_cast<Byte>(c))) return common::fail("URL port is not a number");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value small enough that a long run of digits cannot
        // overflow it.
        if (value > 65535) return common::fail("URL port is out of range");
    }
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

// Reads "userinfo@host:port" (the text between "//" and the first "/", "?" or "#").
common::Result<void> parse_authority(std::string_view authority, Url& url) {
    std::string_view host_port = authority;
    // The last "@" ends the userinfo, so an earlier one belongs to the credentials: "a@b@h" gives
    // user "a%40b" and host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        if (host_port.empty()) return common::fail("URL host is missing");
        const auto colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
        // Without a colon the password is left untouched; with one it is set, even to an empty
        // text. Only the first colon separates, so "u:a:b" has the password "a%3Ab".
        if (colon != std::string_view::npos) {
            url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
        }
    }

    // The port starts at the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    // Colons inside an IPv6 literal must not start a port. If "]" is missing, the rest stays in
    // the host and parse_host reports the unclosed literal.
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        const char c = host_port[i];
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        if (c == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = host_port.substr(0, colon);
    if (colon != std::string_view::npos && host_text.empty()) return common::fail("URL host is missing");
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (colon != std::string_view::npos) {
        auto port = parse_port(host_port.substr(colon + 1));
        if (!port) return std::unexpected(port.error());
        url.port = *port;
    }
    return {};
}

}  // namespace

// The local text must outlive the views cut from it below; the Url itself receives new strings.
common::Result<Url> parse_url(std::string_view input) {
    const std::string text = preprocess(input);
    Url url;

    const auto colon = text.find(':');
    if (text.empty() || !is_ascii_alpha(static_cast<Byte>(text.front())) || colon == std::string::npos) {
        return common::fail("URL has no scheme");
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<Byte>(text[i]);
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
            return common::fail("URL has no scheme");
        }
        url.scheme += common::ascii_lower(text[i]);
    }

    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto authority_end = rest.find_first_of("/?#");
        if (auto authority = parse_authority(rest.substr(0, authority_end), url); !authority) {
            return std::unexpected(authority.error());
        }
        // The delimiter stays at the front of rest for the searches below. Calling substr with
        // npos would throw, hence the separate case.
        rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    }

    // The path never makes parsing fail and no caller reads it, so it is skipped.
    const auto fragment_start = rest.find('#');
    // The fragment must go first, because a "?" after "#" belongs to it: "#a?b" has no query.
    if (fragment_start != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(fragment_start + 1), in_fragment_set);
        rest = rest.substr(0, fragment_start);
    }
    if (const auto query_start = rest.find('?'); query_start != std::string_view::npos) {
        url.query = percent_encode(rest.substr(query_start + 1), in_query_set);
    }
    return url;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". The result may hold arbitrary bytes,
// and a caller that needs UTF-8 must check it.
std::string percent_decode(std::string_view input) {
    const auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Both hex digits must lie within the text. An incomplete or non-hex escape such as "%4"
        // or "%zz" is copied unchanged.
        if (input[i] == '%' && i + 2 < input.size()) {
            const int high = hex_value(input[i + 1]);
            const int low = hex_value(input[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += input[i];
    }
    return out;
}

// Pairs keep their order and duplicates, leaving it to the caller which one counts. Empty pieces,
// as in "a=1&&b=2", are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    const auto decode = [](std::string_view part) {
        std::string spaced(part);
        // "+" must turn into a space before decoding, or an escaped plus would be lost: "a%2Bb+c"
        // gives "a+b c".
        for (char& c : spaced) {
            if (c == '+') c = ' ';
        }
        return common::utf8_lossy(percent_decode(spaced));
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!input.empty()) {
        const auto amp = input.find('&');
        const std::string_view sequence = input.substr(0, amp);
        // Without this case npos + 1 would wrap to 0 and the loop would read the same input
        // forever.
        input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
        if (sequence.empty()) continue;
        const auto eq = sequence.find('=');
        const std::string_view name = sequence.substr(0, eq);
        // A name without "=" gets an empty value; npos + 1 would otherwise make the whole piece
        // its value.
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

}  // namespace vpn_config
