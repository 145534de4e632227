/*
 * Cleans up the configured servers and interface name, joins the servers into the comma-separated
 * list that c-ares takes, and renders such values for log lines. Blank text counts as not given
 * throughout, so callers can compare and test the cleaned values directly.
 */
#include "dns/resolver/cares_config.hpp"

#include <fmt/format.h>

namespace dns {
namespace {

std::string trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Puts a backslash before quotes and backslashes and shows a NUL as \0, so an embedded one stays
// visible in the log; other control characters pass unchanged.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\0') {
            out += "\\0";
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> normalize_dns_servers(const std::vector<std::string>& servers) {
    std::vector<std::string> out;
    for (const auto& server : servers) {
        if (auto trimmed = trim(server); !trimmed.empty()) out.push_back(std::move(trimmed));
    }
    return out;
}

std::optional<std::string> normalize_interface_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    auto trimmed = trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

CaresServerList format_cares_servers(const std::vector<std::string>& servers) {
    CaresServerList out;
    for (const auto& raw : servers) {
        std::string entry = trim(raw);
        if (entry.empty()) continue;
        // A NUL would cut the list short when it is passed as a C string, losing the servers after
        // it, so the entry is set aside for the caller to report.
        if (entry.find('\0') != std::string::npos) {
            out.skipped.push_back(entry);
            continue;
        }
        const auto percent = entry.find('%');
        // A scoped IPv6 address is rewritten with brackets and port 53: fe80::1%eth0 becomes
        // [fe80::1]:53%eth0. Entries that already start with a bracket, end in the percent sign or
        // have no IPv6 address before it are passed on as they are.
        if (percent != std::string::npos && percent + 1 < entry.size() && entry.front() != '[') {
            auto address = IpAddress::parse(std::string_view(entry).substr(0, percent));
            if (address && address->is_v6()) {
                entry = fmt::format("[{}]:53%{}", entry.substr(0, percent), entry.substr(percent + 1));
            }
        }
        if (!out.csv.empty()) out.csv += ',';
        out.csv += entry;
    }
    return out;
}

std::string debug_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(texts[i]);
    }
    out += ']';
    return out;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", debug_quoted(*text)) : std::string("None");
}

std::string debug_optional_address(const std::optional<IpAddress>& address) {
    return address ? fmt::format("Some({})", address->to_string()) : std::string("None");
}

}  // namespace dns
