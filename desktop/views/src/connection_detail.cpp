/*
 * Turns one connection row into the page shown when that row is opened, along with the small text
 * functions the page is assembled from. Numeric codes become names through tables, and times,
 * waits and error codes become short strings, with a fixed fallback where a value is unset or out
 * of range. The caller supplies the clock reading, so the ages on one page share one moment. The
 * handlers only write cells: going back empties the selection, and a rule chip stores a candidate.
 */
#include "desktop/views/connection_detail.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "desktop/ui/format.hpp"

namespace desktop::views {

namespace uif = ui_framework;

namespace {

// Stands for an unset time or a code outside its table, so that neither shows up as a misleading
// zero or blank.
constexpr std::string_view kNone = "—";

// The arguments pass through C variadics, so each must match its format specifier exactly; that is
// why callers cast to double for "%.2f". Output beyond 127 bytes is cut, so formats have to stay
// short.
template <class... Args>
std::string printf_text(const char* format, Args... args) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// `first` is the code that belongs to names[0]. With two names and first = 1, code 1 gives index
// 0, code 2 gives index 1, and codes 0 and 3 give the dash.
template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, std::size_t value, std::size_t first) {
    return value >= first && value - first < N ? names[value - first] : kNone;
}

}  // namespace

// A zero start means the time is unset, and an unset end (0) falls under the same dash because it
// lies before the start. From 1000 to 2500 gives "1.50 s", from 1000 to 1999 gives "999 ms", and
// equal times give "0 ms".
std::string format_duration(std::uint64_t start_ms, std::uint64_t end_ms) {
    if (start_ms == 0 || end_ms < start_ms) {
        return std::string(kNone);
    }
    const std::uint64_t d = end_ms - start_ms;
    if (d < 1000) {
        return std::to_string(d) + " ms";
    }
    return printf_text("%.2f s", static_cast<double>(d) / 1000.0);
}

std::string format_since(std::uint64_t at_ms, std::uint64_t now_ms) {
    if (at_ms == 0) {
        return std::string(kNone);
    }
    // A timestamp ahead of `now_ms` counts as age 0; the bare unsigned subtraction would wrap to
    // an enormous age.
    return format_age_ms(now_ms > at_ms ? now_ms - at_ms : 0);
}

std::string_view protocol_name(std::uint8_t protocol) {
    return protocol == 1 ? "TCP" : protocol == 2 ? "UDP" : "?";
}

// Codes start at 1, so 0 shows the dash. Code 1, "Active", is the value `connection_stalled` tests
// for.
std::string_view lifecycle_name(std::uint8_t lifecycle) {
    static constexpr std::array<std::string_view, 2> kNames = {"Active", "Closed"};
    return name_in(kNames, lifecycle, 1);
}

std::string_view phase_name(std::uint8_t phase) {
    static constexpr std::array<std::string_view, 7> kNames = {"Accepted", "Route Resolved", "Connected", "Closing",
                                                               "Closed",   "Failed",         "Cancelled"};
    return name_in(kNames, phase, 1);
}

// This table starts at 0: a zero source is the real entry "None", not the dash.
std::string_view error_source_name(std::uint8_t source) {
    static constexpr std::array<std::string_view, 4> kNames = {"None", "Local error", "Remote error",
                                                               "Keep-alive timer timeout"};
    return name_in(kNames, source, 0);
}

std::string_view endpoint_protocol_name(std::uint8_t endpoint_protocol) {
    static constexpr std::array<std::string_view, 4> kNames = {"direct", "trojan", "ss", "hysteria2"};
    return name_in(kNames, endpoint_protocol, 0);
}

std::string_view error_name(std::uint32_t code) {
    // The engine's kind numbers 1 to 19 share their range with system error numbers (4 is
    // both "Connection reset" and EINTR). Only 11 means the same either way.
    static_assert(EAGAIN == 11 && EWOULDBLOCK == EAGAIN);
    // Has to come before the range check below, which would otherwise turn 11 into "Error".
    if (code == EAGAIN) {
        return "Would block";
    }
    if (code <= 19) {
        return "Error";
    }
    // The Linux values of these constants all lie above 19 (EINVAL is 22, EPIPE is 32), so the
    // range check does not hide them.
    switch (code) {
        case ECONNREFUSED: return "Connection refused";
        case ECONNRESET: return "Connection reset";
        case ECONNABORTED: return "Connection aborted";
        case ENOTCONN: return "Not connected";
        case EADDRINUSE: return "Address in use";
        case EADDRNOTAVAIL: return "Address not available";
        case EPIPE: return "Broken pipe";
        case EINVAL: return "Invalid input";
        case ETIMEDOUT: return "Timed out";
        default: return "Error";
    }
}

// Zero is handled here because `error_name` would call it "Error". The number is always appended
// since many codes share that name: 4 gives "Error (4)", 111 on Linux gives "Connection refused
// (111)".
std::string error_text(std::uint32_t code) {
    if (code == 0) {
        return "None (0)";
    }
    return std::string(error_name(code)) + " (" + std::to_string(code) + ")";
}

// The unit is chosen before rounding: 1500 gives "1.50 ms" and 2500000 gives "2.50 s", but 999999
// is still in the millisecond branch and reads "1000.00 ms".
std::string dns_wait_text(std::uint64_t microseconds) {
    if (microseconds < 1000) {
        return std::to_string(microseconds) + " µs";
    }
    if (microseconds < 1'000'000) {
        return printf_text("%.2f ms", static_cast<double>(microseconds) / 1000.0);
    }
    return printf_text("%.2f s", static_cast<double>(microseconds) / 1'000'000.0);
}

namespace {

// An empty string counts as missing, so it can become neither a title nor a suggested rule.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Falls from the sniffed name to the target name, then to the socket address, and last to
// `target`, which is not optional and so ends the chain.
std::string detail_title(const ConnectionRow& row) {
    if (present(row.sniffed_target_domain)) return *row.sniffed_target_domain;
    if (present(row.target_domain)) return *row.target_domain;
    if (row.target_socket) return *row.target_socket;
    return row.target;
}

bool connection_stalled(const ConnectionRow& row, std::uint64_t now_ms) {
    return row.lifecycle == 1 && connection_state_class(row, now_ms) == ConnectionStateClass::Stalled;
}

std::vector<RuleSuggestion> rule_suggestions(const ConnectionRow& row) {
    std::vector<RuleSuggestion> out;
    if (present(row.sniffed_target_domain)) {
        out.push_back({"Sniffed 域名", *row.sniffed_target_domain, RuleChipType::DomainSuffix});
    }
    // An absent sniffed name compares unequal to a present target name, so a target name alone is
    // still offered. When both hold the same text, only the sniffed suggestion remains.
    if (present(row.target_domain) && row.target_domain != row.sniffed_target_domain) {
        out.push_back({"目标域名", *row.target_domain, RuleChipType::DomainSuffix});
    }
    // No address suggestion: the engine matches no address rule a dialog could store.
    return out;
}

// Normalising depends on the chip, so the text as found is kept in `raw_value` beside the result.
// Both chips start out equal.
RuleCandidate rule_candidate(const RuleSuggestion& suggestion) {
    return RuleCandidate{
        .raw_value = suggestion.value,
        .value = normalise_rule_value(suggestion.value, suggestion.chip),
        .suggested = suggestion.chip,
        .selected = suggestion.chip,
    };
}

namespace {

// Label and body become two siblings in the page, not a nested pair. The body is taken by value
// and moved in.
void add_section(uif::Node& page, std::string_view label, uif::Node body) {
    page.add(uif::div("z-detail-section-label").text(std::string(label)));
    page.add(std::move(body));
}

// Only an absent value takes the fallback; unlike with `present`, an empty string is returned as
// it is.
std::string or_text(const std::optional<std::string>& text, std::string_view fallback) {
    return text ? *text : std::string(fallback);
}

}  // namespace

uif::Node connection_detail(const ConnectionRow& row, const uif::Cell<std::optional<ConnectionRow>>& selected,
                            const uif::Cell<std::optional<RuleCandidate>>& rule_from_connection,
                            std::uint64_t now_ms) {
    using ui::format_bytes;
    using ui::kv_row;
    const bool stalled = connection_stalled(row, now_ms);

    uif::Node page = uif::div("z-detail");
    // `connections_list` reads this cell first, so emptying it brings the list back on the next
    // render.
    page.add(uif::button("z-back").text("← 返回").on_click([selected](const uif::Event&) {
        selected.write(std::nullopt);
    }));
    page.add(uif::div("z-detail-title").text(detail_title(row)));
    page.add(uif::div("z-detail-sub").text(std::string(phase_name(row.phase)) + " · " +
                                           std::string(protocol_name(row.protocol)) + " · " + row.time_text));

    const auto suggestions = rule_suggestions(row);
    if (!suggestions.empty()) {
        uif::Node chips = uif::div("z-chip-row");
        // Each handler owns a finished candidate by value, because `suggestions` is a local that
        // is gone by the time of a click.
        for (const auto& suggestion : suggestions) {
            chips.add(uif::button("z-chip")
                          .title(suggestion.value)
                          .text("+ 规则 · " + suggestion.label)
                          .on_click([rule_from_connection, candidate = rule_candidate(suggestion)](const uif::Event&) {
                              rule_from_connection.write(candidate);
                          }));
        }
        add_section(page, "动作", uif::div("z-detail-section").add(std::move(chips)));
    }

    add_section(page, "概览",
                            uif::div("z-detail-section")
                                .add(kv_row("Connection ID", std::to_string(row.connection_id)))
                                .add(kv_row("Snapshot ID", std::to_string(row.snapshot_id)))
                                .add(kv_row("协议", std::string(protocol_name(row.protocol))))
                                .add(kv_row("生命周期", std::string(lifecycle_name(row.lifecycle))))
                                .add(kv_row("阶段", std::string(phase_name(row.phase))))
                                .add(kv_row("错误", error_text(row.error_code)))
                                .add(kv_row("错误来源", std::string(error_source_name(row.error_source))))
                                .add(kv_row("出口协议", std::string(endpoint_protocol_name(row.endpoint_protocol)))));
    add_section(page, "路由",
                            uif::div("z-detail-section")
                                .add(kv_row("规则", row.rule_label))
                                .add(kv_row("出口", row.exit_label))
                                .add(kv_row("规则 ID", std::to_string(row.rule_id)))
                                .add(kv_row("出口 ID", std::to_string(row.proxy_id))));
    // Only the label depends on this: with both an address and a name known, the name is presented
    // as translated. The value shown is `target_domain` either way.
    const bool translated = row.target_socket && row.target_domain;
    add_section(page, "端点",
                            uif::div("z-detail-section")
                                .add(kv_row("接口", or_text(row.connector_local, "N/A")))
                                .add(kv_row(translated ? "翻译域名" : "目标域名", or_text(row.target_domain, "N/A")))
                                .add(kv_row("Sniffed 域名", or_text(row.sniffed_target_domain, kNone)))
                                .add(kv_row("来源", or_text(row.source, "N/A")))
                                .add(kv_row("目标地址", or_text(row.target_socket, "N/A"))));
    add_section(page, "流量",
                            uif::div("z-detail-section")
                                .add(kv_row("↑ 上行", format_bytes(row.tx_bytes)))
                                .add(kv_row("↓ 下行", format_bytes(row.rx_bytes)))
                                .add(kv_row("↑ Bps", format_bytes(row.tx_bps) + "/s"))
                                .add(kv_row("↓ Bps", format_bytes(row.rx_bps) + "/s")));
    uif::Node times = uif::div("z-detail-section")
                          .add(kv_row("建立时间", format_since(row.created_at_ms, now_ms)))
                          .add(kv_row("连接耗时", format_duration(row.created_at_ms, row.connected_at_ms)));
    // Code 1 is "trojan" in `endpoint_protocol_name`. The handshake is taken as the time from
    // connecting to the first received byte, and stays a dash until that byte has a timestamp.
    if (row.endpoint_protocol == 1) {
        times.add(kv_row("Trojan 握手", format_duration(row.connected_at_ms, row.first_rx_at_ms)));
    }
    times.add(kv_row("最近活动", format_since(row.last_activity_at_ms, now_ms)))
        .add(kv_row("最近上行", format_since(row.last_tx_at_ms, now_ms)))
        .add(kv_row("最近下行", format_since(row.last_rx_at_ms, now_ms)))
        .add(kv_row("已关闭", format_since(row.closed_at_ms, now_ms)));
    add_section(page, "时间", std::move(times));

    // The section is left out when it would have no rows; each of its two rows then has its own
    // condition.
    if (row.dns_wait_us != 0 || stalled) {
        uif::Node diagnosis = uif::div("z-detail-section");
        if (row.dns_wait_us != 0) {
            diagnosis.add(kv_row("DNS 等待", dns_wait_text(row.dns_wait_us)));
        }
        if (stalled) {
            // The wait runs from the last byte sent: last sent at 10000 and now 13500 reads 3.5
            // seconds.
            diagnosis.add(kv_row("卡住状态", printf_text("是（已等待 %.1fs 无回应）",
                                                         static_cast<double>(now_ms - row.last_tx_at_ms) / 1000.0)));
        }
        add_section(page, "诊断", std::move(diagnosis));
    }
    return page;
}

}  // namespace desktop::views
