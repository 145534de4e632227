#pragma once
// The engine's diagnostics messages (Cap'n Proto, unpacked stream framing) read into display
// rows with ready-made texts. Nothing here fails the caller: a message or field that can't be
// read leaves its part empty or zero, and most failures write one "[diagnose_capnp]" line to
// standard error (or the sink set below).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vpn_config/records/records.hpp"

namespace desktop {

struct TrafficCounters {
    std::uint64_t active_connections = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    bool operator==(const TrafficCounters&) const = default;
};

struct ConnectionRow {
    std::string target;
    std::string rule_label;
    std::string time_text;
    std::string exit_label;
    std::optional<std::string> source;
    std::optional<std::string> target_socket;
    std::optional<std::string> target_domain;
    std::optional<std::string> sniffed_target_domain;
    std::optional<std::string> connector_local;
    std::uint64_t created_at_ms = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t connection_id = 0;
    std::uint64_t snapshot_id = 0;
    std::uint64_t last_activity_at_ms = 0;
    std::uint64_t last_tx_at_ms = 0;
    std::uint64_t last_rx_at_ms = 0;
    std::uint64_t closed_at_ms = 0;
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    std::uint64_t connected_at_ms = 0;
    std::uint64_t first_rx_at_ms = 0;
    std::uint64_t dns_wait_us = 0;
    std::int64_t proxy_id = 0;
    std::int64_t rule_id = 0;
    std::uint32_t error_code = 0;
    std::uint8_t protocol = 0;
    std::uint8_t lifecycle = 0;
    std::uint8_t endpoint_protocol = 0;
    std::uint8_t phase = 0;
    std::uint8_t error_source = 0;
    bool operator==(const ConnectionRow&) const = default;
};

struct FakeDnsRow {
    std::string fake_ip;  // "?" without an address
    std::string domain;
    std::string real_ip;  // "-" without an address
    bool operator==(const FakeDnsRow&) const = default;
};

struct LatencyRow {
    std::int64_t proxy_id = 0;
    bool has_latency = false;
    std::uint32_t latency_ms = 0;  // 0 unless has_latency
    std::optional<std::string> error;
    bool operator==(const LatencyRow&) const = default;
};

// What turns the engine's rule and proxy ids into names: lists of the configuration snapshot,
// and the rule set of each stored rule that the connections name (the engine reports the
// matched rule, not its rule set).
struct LabelContext {
    std::vector<vpn_config::RulesetRecord> rulesets;
    std::vector<vpn_config::CustomRuleRecord> custom_rules;
    std::vector<vpn_config::ProxyRecord> proxies;
    std::vector<vpn_config::SelectionRecord> selections;
    std::map<std::int64_t, std::int64_t> ruleset_of_rule;  // rule id -> rule set id
};

// Where the "[diagnose_capnp]" lines go: standard error unless a sink is set (a null sink
// sets standard error back). The sink gets each whole line with its newline.
using DiagnoseLineSink = void (*)(std::string_view line);
void set_diagnose_line_sink(DiagnoseLineSink sink);
// Writes "[diagnose_capnp] {text}" to the sink.
void write_diagnose_line(std::string_view text);

// A framed message with its own copy of the segments, read with a traversal limit of
// 8,388,608 words and a nesting limit of 64.
class CapnpMessage;
struct CapnpMessageDeleter {
    void operator()(CapnpMessage* message) const;
};
using CapnpMessagePtr = std::unique_ptr<CapnpMessage, CapnpMessageDeleter>;

inline constexpr std::uint32_t kMaxSegments = 511;
inline constexpr std::uint64_t kMaxMessageWords = 8'388'608;

// The framing checks alone: 1 to 511 segments, at most kMaxMessageWords words, all present.
common::Result<CapnpMessagePtr> frame_capnp_message(std::span<const std::uint8_t> bytes);

// `frame_capnp_message`, writing "[diagnose_capnp] {label} read_message failed: {why} ({n} bytes)"
// on failure.
std::optional<CapnpMessagePtr> read_capnp_message(std::string_view label, std::span<const std::uint8_t> bytes);

// All zero when the message can't be read.
TrafficCounters decode_traffic_stats(std::span<const std::uint8_t> bytes);

// The rows of a ConnectionList / FakeDnsList / UrlTestList, in message order; empty (with the
// line of the failing step) when the message, its root or its entries can't be read.
std::vector<ConnectionRow> decode_connections(std::span<const std::uint8_t> bytes, const LabelContext& context,
                                              std::uint64_t now_ms);
std::vector<FakeDnsRow> decode_fake_dns(std::span<const std::uint8_t> bytes);
std::vector<LatencyRow> decode_url_tests(std::span<const std::uint8_t> bytes);

// The labels of a connection row.
std::string target_label(const std::optional<std::string>& target_domain,
                         const std::optional<std::string>& target_socket, std::uint16_t target_port);
// 0: "Final"; negative: the custom rule's rule set; positive: the name of the rule set the
// stored rule belongs to.
std::string rule_label(std::int64_t rule_id, const LabelContext& context);
std::string exit_label(std::int64_t proxy_id, const LabelContext& context);
// "-" for 0; the UTC clock time of a creation in the future; else its age.
std::string time_text(std::uint64_t created_at_ms, std::uint64_t now_ms);

// "59s ago", "1m ago", "23h ago", "1d ago".
std::string format_age_ms(std::uint64_t ms);

// Dotted decimal, or RFC 5952 text for 16 bytes ("::ffff:" and dotted decimal for a mapped
// IPv4 address).
std::string ipv4_text(std::uint32_t address);
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

// Milliseconds since the Unix epoch by the wall clock (0 before the epoch).
std::uint64_t wall_clock_ms();

}  // namespace desktop
