#pragma once
// Which compiled rule a connection matches and which proxy id that leads to. Pure functions of
// an immutable `Navigator`, called concurrently from every worker.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "vpn_stack/routing/rules_navigator.hpp"

namespace vpn_stack::load_balance {

enum class ProxyMatchReason : std::uint8_t {
    MatchedSelection = 0,
    MatchedDefault = 1,
    UnmatchedFinal = 2,
    UnmatchedDefault = 3,
};

// "Rule matched proxy set", "Rule matched default proxy set", ...
std::string_view display_text(ProxyMatchReason reason) noexcept;

struct ProxyChoice {
    std::optional<std::int32_t> proxy_id;
    ProxyMatchReason reason = ProxyMatchReason::UnmatchedDefault;

    bool operator==(const ProxyChoice&) const = default;
};

// What a connection is matched against: a host name or an address (the port plays no part).
struct MatchTarget {
    std::string_view domain;
    // Set for an address target; `domain` is then ignored.
    const sockaddr* address = nullptr;
    // Shown in the routing log ("host:port" or the socket address).
    std::string_view display;
};

// Exact, then keyword, then suffix rule of a host name; ASCII case does not matter.
std::optional<std::int64_t> match_domain(const Navigator& navigator, std::string_view host);
// The GeoIP rule of an address: readers are asked in order until one names a country with a
// rule; a reader that can't answer ends the search.
std::optional<std::int64_t> match_address(const Navigator& navigator, const sockaddr& address);
// The first process-name rule that covers the name.
std::optional<std::int64_t> match_process_name(const Navigator& navigator, std::string_view process_name);

// The matched rule: domain or GeoIP rules first, process-name rules only when those found
// nothing and a process name is known.
std::optional<std::int64_t> match_rules(const Navigator& navigator, const MatchTarget& target,
                                        std::optional<std::string_view> process_name);

// The proxy a rule (or no rule) leads to, logged with the target.
ProxyChoice choose_proxy(const Navigator& navigator, std::optional<std::int64_t> rule_id, std::string_view target);

// Wildcard test of process-name rules over bytes, ASCII case folded: "*" any run of bytes,
// "?" exactly one byte; the pattern must cover the whole name.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace vpn_stack::load_balance
