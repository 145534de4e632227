// The logs tab: the helper log's tail and its failure texts over real files, the log read
// only when the file changed, and the counters, DNS and socket lists in the headless window.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/views/logs_tab.hpp"
#include "panel_fixtures.hpp"
#include "testing_support/temp_dir.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using desktop::ConnectionRow;
using views::testing::WindowHarness;
using views::testing::open_row;

namespace {

using views::testing::kNow;

std::string numbered_lines(int first, int last, std::string_view end) {
    std::string out;
    for (int i = first; i <= last; ++i) out += "line " + std::to_string(i) + std::string(end);
    return out;
}

// Binary mode keeps "\r\n" and invalid bytes exactly as given. The temporary stream closes at the
// end of the statement, so the content is on disk before the next read.
void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(HelperLogTextTest, TheTailKeepsTheLast2000LinesWithoutCarriageReturns) {
    struct Case {
        std::string name;
        std::string text;
        std::string shown;
    };
    // The last 2000 of 2500 lines are 501 to 2500. The final newline is popped because the tail
    // joins lines without ending the last one.
    std::string joined_501_2500 = numbered_lines(501, 2500, "\n");
    joined_501_2500.pop_back();
    std::string ten = numbered_lines(1, 10, "\n");
    ten.pop_back();
    // A line end closes a line and does not open another, so "\n\n" is two empty lines shown as a
    // single "\n". A CR is removed only directly before a newline, and only one: "a\r\r\n" keeps
    // its first CR, and the unfinished last line "b\r" keeps its own.
    const std::vector<Case> cases = {
        {"2500 lines", numbered_lines(1, 2500, "\n"), joined_501_2500},
        {"2500 CRLF lines", numbered_lines(1, 2500, "\r\n"), joined_501_2500},
        {"10 lines and a final line end", numbered_lines(1, 10, "\n"), ten},
        {"no final line end", "a\nb", "a\nb"},
        {"only one CR goes", "a\r\r\nb\r", "a\r\nb\r"},
        {"empty lines count", "\n\n", "\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(views::log_tail(c.text), c.shown) << c.name;
    }
}

TEST(HelperLogTextTest, MissingUnreadableAndNonUtf8FilesGiveTheirTexts) {
    testing_support::TempDir dir;
    const auto missing = dir.path() / "helper.log";
    EXPECT_EQ(views::read_helper_log(missing),
              "（" + missing.string() + " 暂未生成 — helper 尚未启动或没有写入权限）");
    // A directory exists, so this takes the read-error text and not the not-found one.
    const auto directory = dir.path() / "a-directory";
    std::filesystem::create_directory(directory);
    EXPECT_EQ(views::read_helper_log(directory), "（无法读取日志：read " + directory.string() + ": Is a directory）");
    const auto binary = dir.path() / "binary.log";
    // One invalid sequence replaces the whole log with the error text; the valid first line is not
    // shown either.
    write_file(binary, "fine\n\xff\xfe broken\n");
    EXPECT_EQ(views::read_helper_log(binary),
              "（无法读取日志：read " + binary.string() + ": stream did not contain valid UTF-8）");
    // Valid multi-byte text passes, and the markup is returned unchanged: escaping happens when
    // the document is serialized, not while reading.
    write_file(binary, "第一行\r\n<img src=x onerror=alert(1)>\r\n");
    EXPECT_EQ(views::read_helper_log(binary), "第一行\n<img src=x onerror=alert(1)>");
}

// Opens a window on the panel with a fixed clock and a log path inside a temporary directory. The
// file is not created here, so a test that writes none sees the not-found text. Members are
// destroyed in reverse order: the window goes before the directory holding its log.
class LogsTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = dir.path() / "helper.log";
        h = std::make_unique<WindowHarness>(true, std::vector<views::SurgeProfileEntry>{}, log);
        // now_ms gives access to the harness clock. Pinning it makes the ages and the active or
        // stalled state repeatable.
        h->now_ms() = kNow;
        h->set_model(views::testing::model_with_profile());
        h->set(h->state().panel_open, true);
    }
    void show_logs() { h->set(h->state().panel_tab, desktop::ui::PanelTabId::Logs); }
    // Requires the logs tab to be showing, because the block is looked up by id and dereferenced
    // without a check.
    std::string log_text() { return h->by_id("zev-helper-log-pre")->text_content(); }
    testing_support::TempDir dir;
    std::filesystem::path log;
    std::unique_ptr<WindowHarness> h;
};

TEST_F(LogsTabTest, CountersDnsAndSocketsNewestFirst) {
    desktop::DiagnosticsModel model = views::testing::diagnostics_with({}, /*with_traffic=*/false);
    model.dns_servers = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{});
    h->set(h->state().diagnostics, model);
    show_logs();
    EXPECT_EQ(h->text_of_class("z-logs-metrics"), "活跃连接0记录连接0");
    EXPECT_EQ(h->text_of_class("z-logs-dns z-mono"), "暂无 DNS 服务器");
    EXPECT_EQ(h->text_of_class("z-logs-sockets z-mono"), "暂无 socket 记录");
    EXPECT_EQ(log_text(), "（" + log.string() + " 暂未生成 — helper 尚未启动或没有写入权限）");

    ConnectionRow active = open_row(1, "a.example:443", kNow - 3000);
    // The more recent of the two directions decides: 4999 ms since sending still counts as active,
    // although receiving is 6000 ms old. The stalled row differs by one millisecond, 5000, and
    // that is enough to change its state.
    active.last_tx_at_ms = kNow - 4999;
    active.last_rx_at_ms = kNow - 6000;
    ConnectionRow stalled = active;
    stalled.connection_id = 2;
    stalled.target = "b.example:443";
    stalled.last_tx_at_ms = kNow - 5000;
    ConnectionRow failed = open_row(3, "c.example:80", kNow - 1000);  // newest
    failed.lifecycle = 2;
    failed.protocol = 2;
    // Lifecycle 2 with no bytes in either direction is shown as failed; the closed row below has
    // the same lifecycle but keeps its fixture traffic. Its protocol 9 is unknown to the view and
    // prints as "?".
    failed.tx_bytes = failed.rx_bytes = 0;
    ConnectionRow closed = open_row(4, "<img src=x onerror=alert(1)>", kNow - 9000);
    closed.lifecycle = 2;
    closed.protocol = 9;
    model = views::testing::diagnostics_with({active, stalled, failed, closed}, /*with_traffic=*/true);
    model.dns_servers = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"198.51.100.53", "[2001:db8::53]:53"});
    h->set(h->state().diagnostics, model);

    // The two counters have different sources: 7 comes from the traffic fixture, while 4 is the
    // number of rows. Without traffic, as above, the first one reads 0.
    EXPECT_EQ(h->text_of_class("z-logs-metrics"), "活跃连接7记录连接4");
    const auto labels = h->all_of_class("z-logs-section-label");
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0]->text_content(), "活跃 DNS（2）");
    EXPECT_EQ(labels[1]->text_content(), "活动 socket（4）");
    EXPECT_EQ(labels[2]->text_content(), "Helper 日志");
    EXPECT_EQ(h->all_of_class("z-logs-dns-entry").size(), 2u);
    std::vector<std::string> lines;
    std::vector<std::string> dots;
    for (const auto* socket : h->all_of_class("z-logs-socket")) {
        // Child 0 of a socket entry is the dot, and child 1 holds the text lines, with the state,
        // protocol and target first.
        dots.emplace_back(socket->children[0]->attr(uif::Attr::Class).value_or(""));
        lines.push_back(socket->children[1]->children[0]->text_content());
    }
    // Equal creation times keep model order (the active row before the stalled one).
    EXPECT_EQ(lines, (std::vector<std::string>{"失败  UDP  c.example:80", "活跃  TCP  a.example:443",
                                               "卡住  TCP  b.example:443", "已关闭  ?  <img src=x onerror=alert(1)>"}));
    EXPECT_EQ(dots, (std::vector<std::string>{"z-dot red", "z-dot green", "z-dot orange", "z-dot"}));
    // The lookup returns the first match, which is the newest row: the failed one, with zero bytes
    // and created one second ago.
    EXPECT_EQ(h->text_of_class("z-logs-socket-line2"), "↑ 0 B  ↓ 0 B  · Proxy  · hk-01");
    EXPECT_EQ(h->text_of_class("z-logs-socket-time"), "1s ago");
    // The ages are taken at each render's clock, refreshed or not.
    h->now_ms() = kNow + 60'000;
    // An unrelated cell is changed just to cause a render. The newest row is now 61 seconds old,
    // hence "1m ago" with the same diagnostics.
    h->set(h->state().status_text, std::string("连接中…"));
    EXPECT_EQ(h->text_of_class("z-logs-socket-time"), "1m ago");
}

TEST_F(LogsTabTest, TheLogShowsItsTailLiterallyAndScrollsOncePerInsertion) {
    write_file(log, numbered_lines(1, 2499, "\r\n") + "<img src=x onerror=alert(1)>\r\n");
    std::vector<ConnectionRow> rows;
    // Each row is 1 ms older than the one before, so newest-first order equals model order.
    for (std::uint64_t i = 0; i < 300; ++i) rows.push_back(open_row(i + 1, "h" + std::to_string(i), kNow - i));
    h->set(h->state().diagnostics, views::testing::diagnostics_with(rows));
    show_logs();
    const std::string shown = log_text();
    EXPECT_TRUE(shown.starts_with("line 501\nline 502\n")) << shown.substr(0, 40);
    EXPECT_TRUE(shown.ends_with("line 2499\n<img src=x onerror=alert(1)>"));
    EXPECT_EQ(shown.find('\r'), std::string::npos);
    EXPECT_EQ(h->all_of_class("z-logs-socket").size(), 300u);
    EXPECT_EQ(h->all_of_class("z-logs-section-label")[1]->text_content(), "活动 socket（300）");
    const std::string html = h->root().html_document();
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);

    // The mounted event comes from the page; the headless host reports it as the page would.
    const auto pre = h->by_id("zev-helper-log-pre")->id;
    h->root().dispatch(pre, uif::EventKind::Mounted);
    EXPECT_EQ(h->recorded().scripts, (std::vector<std::string>{std::string(views::kHelperLogScrollScript)}));
    // New diagnostics re-render the tab but keep the block.
    rows.pop_back();
    h->set(h->state().diagnostics, views::testing::diagnostics_with(rows));
    EXPECT_EQ(h->by_id("zev-helper-log-pre")->id, pre);
    // Another tab and back inserts a new block.
    h->set(h->state().panel_tab, desktop::ui::PanelTabId::Traffic);
    show_logs();
    // A new id means a new element for the page, which can report its own mounted event and so
    // scroll to the end again.
    EXPECT_NE(h->by_id("zev-helper-log-pre")->id, pre);
}

TEST_F(LogsTabTest, TheFileIsReadAgainOnlyWhenItChangedAndUnchangedTextSendsNoPatch) {
    write_file(log, "one\n");
    h->set(h->state().diagnostics, views::testing::diagnostics_with({}));
    show_logs();
    EXPECT_EQ(log_text(), "one");
    // Taken as a baseline after the first display, so the test does not depend on how many reads
    // the setup needed.
    const auto reads = h->view().helper_log->reads();

    // Renders with the file untouched look at it but do not read it, and change nothing.
    const std::size_t patches = h->patches().size();
    for (int i = 0; i < 3; ++i) h->set(h->state().diagnostics, views::testing::diagnostics_with({}));
    EXPECT_EQ(h->view().helper_log->reads(), reads);
    EXPECT_EQ(h->patches().size(), patches);

    // Appended text is read at the next render.
    std::ofstream(log, std::ios::app) << "two\n";
    h->set(h->state().diagnostics, views::testing::diagnostics_with({}));
    EXPECT_EQ(log_text(), "one\ntwo");
    EXPECT_EQ(h->view().helper_log->reads(), reads + 1);

    // A rotation puts a new file in its place; a removal shows the not-found text.
    const auto rotated = dir.path() / "helper.log.1";
    // After the rename the old content still exists under another name; the view must follow the
    // path and show the new file there.
    std::filesystem::rename(log, rotated);
    write_file(log, "fresh\n");
    h->set(h->state().diagnostics, views::testing::diagnostics_with({}));
    EXPECT_EQ(log_text(), "fresh");
    std::filesystem::remove(log);
    h->set(h->state().diagnostics, views::testing::diagnostics_with({}));
    EXPECT_NE(log_text().find("暂未生成"), std::string::npos);
}

TEST_F(LogsTabTest, ARefreshSendsOnlyTheSocketLinesThatChanged) {
    write_file(log, "one\n");
    std::vector<ConnectionRow> rows;
    // Creation times are one second apart, so row i is also line i on screen and the indexes below
    // match.
    for (std::uint64_t i = 0; i < 40; ++i) rows.push_back(open_row(i + 1, "h" + std::to_string(i), kNow - i * 1000));
    h->set(h->state().diagnostics, views::testing::diagnostics_with(rows));
    show_logs();
    const std::size_t patches = h->patches().size();
    h->set(h->state().diagnostics, views::testing::diagnostics_with(rows));
    // Equal rows under the pinned clock produce the same tree, ages included, so there is nothing
    // to send.
    EXPECT_EQ(h->patches().size(), patches);

    // One line's traffic and another's state: a text each, and the state's dot class.
    rows[3].rx_bytes = 4096 - rows[3].tx_bytes;
    // With traffic present this row becomes closed, which changes both its dot class and its first
    // text line.
    rows[9].lifecycle = 2;
    h->set(h->state().diagnostics, views::testing::diagnostics_with(rows));
    // The changes of one render travel together as one JSON array. Its operations follow document
    // order: the text of row 3, then the dot attribute and the text of row 9.
    ASSERT_EQ(h->patches().size(), patches + 1);
    const auto ops = nlohmann::json::parse(h->patches().back());
    std::vector<std::string> names;
    for (const auto& op : ops) names.push_back(op["op"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"set_text", "attr", "set_text"})) << ops.dump();
    const auto lines = h->all_of_class("z-logs-socket-line2");
    EXPECT_EQ(lines[3]->text_content(), "↑ 100 B  ↓ 3.9 KB  · Proxy  · hk-01");
}

}  // namespace
