// The connection detail: its formatters and name tables at their edges, its suggestions, and
// the page in the headless window with its back button and rule chips.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/views/connection_detail.hpp"
#include "panel_fixtures.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using desktop::ConnectionRow;
using desktop::RuleChipType;
using views::testing::WindowHarness;
using views::testing::open_row;

namespace {

using views::testing::kNow;

// Covers three formatters at the points where they change unit or give up, since that is where a
// changed comparison or rounding shows first.
TEST(ConnectionDetailTextTest, DurationsAgesAndDnsWaits) {
    struct Duration {
        std::uint64_t start, end;
        std::string shown;
    };
    // Below 1000 ms the value stays in whole milliseconds; from there on it is seconds with two
    // decimals, so 3456 - 1000 = 2456 ms shows as "2.46 s". Equal times are a real zero, but a
    // start of 0 or an end before the start gives a dash instead of a wrapped unsigned difference.
    for (const auto& c : std::vector<Duration>{{1000, 1450, "450 ms"},
                                              {1000, 3456, "2.46 s"},
                                              {1000, 1999, "999 ms"},
                                              {1000, 2000, "1.00 s"},
                                              {1000, 1000, "0 ms"},
                                              {1000, 0, "—"},
                                              {0, 5000, "—"},
                                              {5000, 4999, "—"}}) {
        EXPECT_EQ(views::format_duration(c.start, c.end), c.shown) << c.start << " " << c.end;
    }
    struct Since {
        std::uint64_t at;
        std::string shown;
    };
    // Ages are cut down to the whole unit, not rounded: 90 s is "1m ago" and 59.999 s is still
    // "59s ago". A time of 0 means there is none to show.
    for (const auto& c : std::vector<Since>{{0, "—"},
                                           {kNow - 90'000, "1m ago"},
                                           {kNow - 59'999, "59s ago"},
                                           {kNow + 60'000, "0s ago"},  // in the future
                                           {kNow - 2 * 86'400'000ull, "2d ago"}}) {
        EXPECT_EQ(views::format_since(c.at, kNow), c.shown) << c.at;
    }
    struct Wait {
        std::uint64_t us;
        std::string shown;
    };
    // The unit is chosen from the raw microseconds before rounding, which is why 999'999 reads
    // "1000.00 ms" and does not move up to seconds.
    for (const auto& c : std::vector<Wait>{{850, "850 µs"},
                                          {999, "999 µs"},
                                          {1000, "1.00 ms"},
                                          {12'500, "12.50 ms"},
                                          {999'999, "1000.00 ms"},
                                          {1'000'000, "1.00 s"},
                                          {2'345'000, "2.35 s"}}) {
        EXPECT_EQ(views::dns_wait_text(c.us), c.shown) << c.us;
    }
}

// Pins the number-to-name tables together with their answers for numbers outside them. The
// fallback differs by table: a dash in the first four, a question mark in protocol_name.
TEST(ConnectionDetailTextTest, NameTablesAndErrorCodes) {
    EXPECT_EQ(views::endpoint_protocol_name(0), "direct");
    EXPECT_EQ(views::endpoint_protocol_name(1), "trojan");
    EXPECT_EQ(views::endpoint_protocol_name(2), "ss");
    EXPECT_EQ(views::endpoint_protocol_name(3), "hysteria2");
    EXPECT_EQ(views::endpoint_protocol_name(4), "—");
    EXPECT_EQ(views::phase_name(2), "Route Resolved");
    EXPECT_EQ(views::phase_name(0), "—");
    EXPECT_EQ(views::phase_name(8), "—");
    EXPECT_EQ(views::lifecycle_name(3), "—");
    EXPECT_EQ(views::error_source_name(3), "Keep-alive timer timeout");
    EXPECT_EQ(views::protocol_name(7), "?");

    // The engine writes the system's error number when there is one, else its kind number;
    // below 20 the two overlap, and a name is given only where both readings agree.
    struct Case {
        std::uint32_t code;
        std::string shown;
    };
    // The numbers in the texts are Linux errno values. EAGAIN is 11, below 20, and still gets its
    // name, while 3, 4 and 13 do not. The last case checks that the code prints as unsigned and
    // not as -1.
    for (const auto& c : std::vector<Case>{{0, "None (0)"},
                                          {ECONNREFUSED, "Connection refused (111)"},
                                          {ECONNRESET, "Connection reset (104)"},
                                          {ETIMEDOUT, "Timed out (110)"},
                                          {EPIPE, "Broken pipe (32)"},
                                          {EAGAIN, "Would block (11)"},
                                          {3, "Error (3)"},   // kind "Connection refused" or ESRCH
                                          {4, "Error (4)"},   // kind "Connection reset" or EINTR
                                          {13, "Error (13)"},  // kind "Invalid data" or EACCES
                                          {25, "Error (25)"},
                                          {0xFFFFFFFFu, "Error (4294967295)"}}) {
        EXPECT_EQ(views::error_text(c.code), c.shown) << c.code;
    }
}

TEST(ConnectionDetailTextTest, TitleAndSuggestionsComeFromTheMostSpecificName) {
    // An absent optional and an empty string are separate inputs here, because the title treats
    // them differently for a socket than for the two domains.
    struct Case {
        std::string name;
        std::optional<std::string> sniffed, domain, socket;
        std::string title;
        std::vector<views::RuleSuggestion> suggestions;
    };
    // The title takes the sniffed name, then the domain, then the socket, then the row's target.
    // Empty domains are passed over, but a socket that is present wins even when empty. Equal
    // sniffed and target domains yield one suggestion, under the sniffed label.
    const std::vector<Case> cases = {
        {"all three", "cdn.example", "www.example", "203.0.113.9:443", "cdn.example",
         {{"Sniffed 域名", "cdn.example", RuleChipType::DomainSuffix},
          {"目标域名", "www.example", RuleChipType::DomainSuffix}}},
        {"sniffed equals the domain", "a.example", "a.example", std::nullopt, "a.example",
         {{"Sniffed 域名", "a.example", RuleChipType::DomainSuffix}}},
        // An address is a title but never a suggestion: no address rule could match.
        {"bracketed IPv6 with a port", std::nullopt, std::nullopt, "[2001:db8::1]:8443", "[2001:db8::1]:8443", {}},
        {"empty names fall through", "", "", "198.51.100.7", "198.51.100.7", {}},
        {"an empty socket is still the title", std::nullopt, std::nullopt, "", "", {}},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "fallback:80", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is the same in each case, so "fallback:80" as a title proves that the three
        // optional names were all passed over.
        ConnectionRow row = open_row(1, "fallback:80", kNow);
        row.sniffed_target_domain = c.sniffed;
        row.target_domain = c.domain;
        row.target_socket = c.socket;
        EXPECT_EQ(views::detail_title(row), c.title);
        EXPECT_EQ(views::rule_suggestions(row), c.suggestions);
    }
}

class ConnectionDetailTest : public ::testing::Test {
protected:
    // Brings the window to the detail page: the clock is set first so that the renders after it
    // compute ages against kNow, and the selection comes last, once the panel is open.
    void open(const ConnectionRow& row) {
        h.now_ms() = kNow;
        h.set_model(views::testing::model_with_profile());
        h.set(h.state().panel_open, true);
        h.set(h.state().selected_connection, std::optional<ConnectionRow>(row));
    }
    // The value of the "z-kv" row labelled `label`, or "(none)".
    std::string value_of(std::string_view label) {
        // Relies on each "z-kv" node having its label as first child and its value as second. The
        // first match wins. "(none)" means that the page has no such row, which differs from a row
        // whose value is a dash.
        for (const auto* kv : h.all_of_class("z-kv")) {
            if (kv->children[0]->text_content() == label) return kv->children[1]->text_content();
        }
        return "(none)";
    }
    std::vector<std::string> section_labels() {
        std::vector<std::string> out;
        for (const auto* n : h.all_of_class("z-detail-section-label")) out.push_back(n->text_content());
        return out;
    }
    // A member of the fixture, so each test starts with a fresh window and state.
    WindowHarness h;
};

// Fills in a row with a domain so that the actions section appears too, then checks which rows are
// shown, left out or dashed.
TEST_F(ConnectionDetailTest, AHysteria2ConnectionWithEverySection) {
    ConnectionRow row = open_row(42, "video.example:443", kNow - 90'000);
    row.snapshot_id = 3;
    row.endpoint_protocol = 3;
    row.target_domain = "video.example";
    row.target_socket = "203.0.113.5:443";
    row.source = "127.0.0.1:50000";
    row.rule_id = -1;
    row.proxy_id = 12;
    // The connect time is measured from creation, so this offset is what the page shows as "450
    // ms".
    row.connected_at_ms = row.created_at_ms + 450;
    row.first_rx_at_ms = row.created_at_ms + 900;
    row.tx_bps = 2048;
    row.dns_wait_us = 12'500;
    open(row);

    EXPECT_EQ(h.text_of_class("z-back"), "← 返回");
    EXPECT_EQ(h.text_of_class("z-detail-title"), "video.example");
    EXPECT_EQ(h.text_of_class("z-detail-sub"), "Connected · TCP · 3s ago");
    EXPECT_EQ(section_labels(), (std::vector<std::string>{"动作", "概览", "路由", "端点", "流量", "时间", "诊断"}));
    EXPECT_EQ(value_of("出口协议"), "hysteria2");
    EXPECT_EQ(value_of("Connection ID"), "42");
    EXPECT_EQ(value_of("规则 ID"), "-1");
    EXPECT_EQ(value_of("错误"), "None (0)");
    // With target_domain set and nothing sniffed, the domain is listed under this label and the
    // "目标域名" row is absent altogether.
    EXPECT_EQ(value_of("翻译域名"), "video.example");
    EXPECT_EQ(value_of("目标域名"), "(none)");
    EXPECT_EQ(value_of("接口"), "N/A");
    // A missing sniffed name keeps its row with a dash, unlike the rows checked for "(none)",
    // which are left out.
    EXPECT_EQ(value_of("Sniffed 域名"), "—");
    EXPECT_EQ(value_of("↑ Bps"), "2.0 KB/s");
    EXPECT_EQ(value_of("建立时间"), "1m ago");
    EXPECT_EQ(value_of("连接耗时"), "450 ms");
    // The endpoint protocol is 3 here, so there is no handshake row even though both times it
    // would need are set.
    EXPECT_EQ(value_of("Trojan 握手"), "(none)");
    EXPECT_EQ(value_of("已关闭"), "—");
    EXPECT_EQ(value_of("DNS 等待"), "12.50 ms");
    EXPECT_EQ(value_of("卡住状态"), "(none)");
}

// The counterpart of the test above: protocol 1 brings the handshake row, and a send with no later
// receipt brings the stalled row.
TEST_F(ConnectionDetailTest, TrojanHandshakeAndStalledState) {
    ConnectionRow row = open_row(7, "t.example:443", kNow - 20'000);
    row.endpoint_protocol = 1;
    row.connected_at_ms = row.created_at_ms + 100;
    // The handshake runs from connected to first receipt: 2555 - 100 = 2455 ms, shown as "2.46 s".
    row.first_rx_at_ms = row.created_at_ms + 2555;
    // The last send is later than the last receipt, so the connection counts as waiting. The wait
    // is counted from the send: 7250 ms is 7.25 s, printed as "7.2".
    row.last_tx_at_ms = kNow - 7250;
    row.last_rx_at_ms = kNow - 9000;
    row.error_code = ECONNRESET;
    open(row);
    EXPECT_EQ(value_of("Trojan 握手"), "2.46 s");
    EXPECT_EQ(value_of("卡住状态"), "是（已等待 7.2s 无回应）");
    EXPECT_EQ(value_of("DNS 等待"), "(none)");
    EXPECT_EQ(value_of("错误"), "Connection reset (104)");
    // No name to suggest: no actions section; the diagnostics come last.
    EXPECT_EQ(section_labels(), (std::vector<std::string>{"概览", "路由", "端点", "流量", "时间", "诊断"}));
}

// Follows a chip from its text through the candidate it writes to the modal, using a domain with
// markup in it to check escaping on the way.
TEST_F(ConnectionDetailTest, ChipsProposeARuleAndBackReturnsToTheList) {
    ConnectionRow row = open_row(8, "x", kNow - 1000);
    row.sniffed_target_domain = "www.<i>cdn</i>.example";
    row.target_socket = "[2001:db8::7]:443";
    open(row);
    const auto chips = h.all_of_class("z-chip");
    // Just the sniffed name gives a chip; the IPv6 socket does not. The assertion stops the test
    // before chips[0] is read from an empty list.
    ASSERT_EQ(chips.size(), 1u);
    EXPECT_EQ(chips[0]->text_content(), "+ 规则 · Sniffed 域名");
    EXPECT_EQ(chips[0]->attr(uif::Attr::Title), "www.<i>cdn</i>.example");

    h.click(chips[0]);
    const auto candidate = h.state().rule_from_connection.peek();
    ASSERT_TRUE(candidate);
    EXPECT_EQ(*candidate, (views::RuleCandidate{.raw_value = "www.<i>cdn</i>.example",
                                                .value = "<i>cdn</i>.example",
                                                .suggested = RuleChipType::DomainSuffix,
                                                .selected = RuleChipType::DomainSuffix}));
    EXPECT_NE(h.by_id("rule-from-connection-modal"), nullptr);

    // The whole document is searched, so the name must be escaped in the title, the tooltip and
    // the modal alike, as text and as attribute.
    const std::string html = h.root().html_document();
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    EXPECT_NE(html.find("www.&lt;i&gt;cdn&lt;/i&gt;.example"), std::string::npos);

    // Back clears the selection, and that alone brings the list with its toolbar back.
    h.click(h.by_class("z-back"));
    EXPECT_FALSE(h.state().selected_connection.peek());
    EXPECT_NE(h.by_class("z-toolbar"), nullptr);
}

}  // namespace
