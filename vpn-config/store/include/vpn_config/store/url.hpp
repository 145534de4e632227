#pragma once
// A URL parser that follows the WHATWG URL Standard for the URLs share links use:
// scheme, user information, host (an opaque host or a bracketed IPv6 literal), port,
// path, query and fragment. Every scheme is read by the rules for non-special schemes;
// hosts of special schemes (http, https, ...) are not converted to ASCII domains, which
// no caller here needs. Also the application/x-www-form-urlencoded reader for queries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vpn_config {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded, as the standard serialises it
    std::string password;  // percent-encoded
    // Absent when the URL has no authority; an IPv6 literal keeps its brackets.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
};

common::Result<Url> parse_url(std::string_view input);

// Percent-decoding of the URL Standard: "%" followed by two hex digits becomes that
// byte; any other "%" stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view input);

// The name-value pairs of an application/x-www-form-urlencoded text, in order:
// "+" reads as a blank, names and values are percent-decoded, and invalid UTF-8 turns
// into U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace vpn_config
