// The side panel as headless Chromium draws it: the connections list with 300 rows, the same
// list 90 s later, a connection's detail and the logs tab. The pictures stay in the test's
// working directory ("panel-list-300.png", "panel-list-300-later.png", "panel-detail.png",
// "panel-logs.png") for a person to look at; the DOM as Chromium parsed it is checked here.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "panel_fixtures.hpp"
#include "testing_support/chromium.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "page_shot.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
using desktop::ConnectionRow;
using views::testing::WindowHarness;

namespace {

using views::testing::kNow;

// Builds `n` rows, newest first: row i has id i + 1 and was created i seconds before `kNow`. With
// 300 rows the ages run from 0 to 299 s. Labels, hosts and states repeat with different periods,
// so the list shows many combinations of them.
std::vector<ConnectionRow> busy_rows(int n) {
    const char* hosts[] = {"api.github.com", "www.google.com", "<img src=x onerror=alert(1)>", "cdn.jsdelivr.net",
                           "i.ytimg.com", "[2001:db8::8]:443"};
    const char* exits[] = {"DIRECT", "香港 01", "日本 IPLC", "DIRECT"};
    std::vector<ConnectionRow> rows;
    for (int i = 0; i < n; ++i) {
        ConnectionRow r = views::testing::open_row(i + 1, std::string(hosts[i % 6]) + ":443", kNow - 1000 * i);
        r.rule_label = i % 4 == 3 ? "Final" : "Streaming";
        r.exit_label = exits[i % 4];
        // The sent bytes grow with the square of i and the received bytes in step with it. Row 0
        // has none, and row 299 has 89,401,000 sent and 8,970,000 received, so the sizes cover
        // several units.
        r.tx_bytes = 1000ull * i * i;
        r.rx_bytes = 30'000ull * i;
        // Rows 5, 16, 27 and so on get fixed times in place of their creation time: the last send
        // is 8 s old and the last receive 12 s old.
        if (i % 11 == 5) {
            r.last_tx_at_ms = kNow - 8000;
            r.last_rx_at_ms = kNow - 12'000;
        }
        if (i % 7 == 6) r.lifecycle = 2;
        // This must follow the byte counts above, or they would overwrite the zeros. The comma
        // keeps both assignments under the condition. Row 90 meets this condition and the one
        // before it.
        if (i % 13 == 12) r.lifecycle = 2, r.tx_bytes = r.rx_bytes = 0;
        rows.push_back(r);
    }
    return rows;
}

// `fill` runs after the common setup, so it can replace parts of it. The texts are searched for in
// the DOM as Chromium writes it out, so markup from a row must appear there in escaped form.
struct Page {
    std::string name;
    std::function<void(WindowHarness&)> fill;
    std::vector<std::string> dom_has;
    std::vector<std::string> dom_lacks = {};
};

TEST(PanelScreenshotTest, ListOf300RowsDetailAndLogs) {
    if (!testing_support::have_program("chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    testing_support::TempDir dir;
    const auto log = dir.path() / "helper.log";
    {
        // The stream lives only in this block, so the log is flushed and closed before a window
        // reads it.
        std::ofstream out(log);
        for (int i = 1; i <= 2500; ++i) {
            out << "2026-12-17T20:" << (i / 60) % 60 << ":" << i % 60 << " INFO helper: connection " << i
                << " closed\r\n";
        }
        out << "<img src=x onerror=alert(1)>\n";
    }
    const auto rows = busy_rows(300);
    // Row 5 is 5 s old and leaves through "香港 01". The changes go to a copy, so the list pages
    // still show the plain row.
    ConnectionRow detail = rows[5];
    detail.target_domain = "www.google.com";
    detail.sniffed_target_domain = "www.google.com";
    detail.target_socket = "[2001:db8::8]:443";
    detail.endpoint_protocol = 3;
    detail.error_code = 104;
    detail.error_source = 2;
    detail.connected_at_ms = detail.created_at_ms + 180;
    // Given in microseconds: 12,500 is shown as "12.50 ms".
    detail.dns_wait_us = 12'500;

    // The angle brackets around an age make it match an element's whole text; without them "0s
    // ago" would also be found in "10s ago".
    const std::vector<Page> pages = {
        {"panel-list-300", [](WindowHarness&) {},
         {"300 条连接", "↑ 总上行", "卡住", "&lt;img src=x onerror=alert(1)&gt;:443", ">0s ago<", ">59s ago<"}},
        // The ages move on with the clock; every row is 90 s older.
        {"panel-list-300-later",
         [&](WindowHarness& h) {
             // The clock moves before the diagnostics are set again. Row 0 is now 90 s old ("1m
             // ago") and row 299 is 389 s old ("6m ago"), so no age in seconds is left.
             h.now_ms() = kNow + 90'000;
             h.set(h.state().diagnostics, views::testing::diagnostics_with(rows));
         },
         {"300 条连接", ">1m ago<", ">6m ago<"},
         {">0s ago<", ">59s ago<"}},
        {"panel-detail",
         [&](WindowHarness& h) { h.set(h.state().selected_connection, std::optional<ConnectionRow>(detail)); },
         {"← 返回", "hysteria2", "Connection reset (104)", "+ 规则 · Sniffed 域名", "12.50 ms"}},
        {"panel-logs", [](WindowHarness& h) { h.set(h.state().panel_tab, desktop::ui::PanelTabId::Logs); },
         {"活动 socket（300）", "connection 2500 closed", "&lt;img src=x onerror=alert(1)&gt;"}},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        WindowHarness h(true, {}, log);
        h.now_ms() = kNow;
        h.set_model(views::testing::model_with_profile());
        h.set(h.state().diagnostics, views::testing::diagnostics_with(rows));
        h.set(h.state().panel_open, true);
        page.fill(h);
        views::testing::check_page_shot(h, dir.path(), page.name, page.dom_has, page.dom_lacks);
    }
}

}  // namespace
