#pragma once
// The upstream resolver's configuration and the texts derived from it: the server list in
// c-ares's comma-separated form and the forms the log lines show.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message/address.hpp"

namespace dns {

struct CaresConfig {
    // Trimmed, never blank.
    std::vector<std::string> servers;
    // Trimmed, never empty when present.
    std::optional<std::string> preferred_interface;
};

// Trims every entry and drops the blank ones.
std::vector<std::string> normalize_dns_servers(const std::vector<std::string>& servers);
// Trims the name; a blank name means none.
std::optional<std::string> normalize_interface_name(const std::optional<std::string>& name);

struct CaresServerList {
    std::string csv;                   // the surviving entries joined by ","
    std::vector<std::string> skipped;  // entries left out because they hold a NUL byte
};

// An IPv6 address with a "%zone" becomes "[address]:53%zone"; other entries pass unchanged.
CaresServerList format_cares_servers(const std::vector<std::string>& servers);

// `"a"`, with quotes, backslashes and NUL bytes escaped
std::string debug_quoted(std::string_view text);
// `["a", "b"]`
std::string debug_list(const std::vector<std::string>& texts);
// `None` or `Some("en0")`
std::string debug_optional_text(const std::optional<std::string>& text);
// `None` or `Some(192.0.2.1)`
std::string debug_optional_address(const std::optional<IpAddress>& address);

}  // namespace dns
