#pragma once
// The page of one connection: everything the engine reported about it, in labelled sections,
// and chips that turn its domain or address into a custom rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/model/model.hpp"
#include "desktop/ui_framework/cell.hpp"
#include "desktop/ui_framework/node.hpp"
#include "desktop/views/window_state.hpp"

namespace desktop::views {

// "—" when `start_ms` is 0 or `end_ms` is before it; "{} ms" below a second, else seconds
// with two decimals.
std::string format_duration(std::uint64_t start_ms, std::uint64_t end_ms);
// "—" for 0; else the age at `now_ms` ("12s ago"), 0 for a time in the future.
std::string format_since(std::uint64_t at_ms, std::uint64_t now_ms);

// "TCP", "UDP", else "?".
std::string_view protocol_name(std::uint8_t protocol);
// The names of the engine's codes; "—" outside their tables.
std::string_view lifecycle_name(std::uint8_t lifecycle);
std::string_view phase_name(std::uint8_t phase);
std::string_view error_source_name(std::uint8_t source);
std::string_view endpoint_protocol_name(std::uint8_t endpoint_protocol);

// The name of a non-zero error code. The engine stores the system's error number when the
// failure had one and its own kind number (1 to 19) otherwise, so a small code may be
// either: it is named only where both readings agree; larger codes are system error
// numbers, named when they are one of the kinds; everything else is "Error".
std::string_view error_name(std::uint32_t code);
// "None (0)", else "{name} ({code})".
std::string error_text(std::uint32_t code);

// "{} µs", "{:.2} ms" or "{:.2} s".
std::string dns_wait_text(std::uint64_t microseconds);

// The page's title: the sniffed domain, the target domain, the target address, the target.
std::string detail_title(const ConnectionRow& row);

// The last-sent-never-answered state: open, nothing received since the last upload, and that
// upload at least 5 s old.
bool connection_stalled(const ConnectionRow& row, std::uint64_t now_ms);

struct RuleSuggestion {
    std::string label;
    std::string value;
    RuleChipType chip = RuleChipType::DomainSuffix;
    bool operator==(const RuleSuggestion&) const = default;
};


std::vector<RuleSuggestion> rule_suggestions(const ConnectionRow& row);

// The candidate an action chip proposes.
RuleCandidate rule_candidate(const RuleSuggestion& suggestion);

// The page for `row` at `now_ms`; "← 返回" clears `selected`, a chip writes `rule_from_connection`.
ui_framework::Node connection_detail(const ConnectionRow& row,
                                     const ui_framework::Cell<std::optional<ConnectionRow>>& selected,
                                     const ui_framework::Cell<std::optional<RuleCandidate>>& rule_from_connection,
                                     std::uint64_t now_ms);

}  // namespace desktop::views
