// The side panel in a real WebKitGTK window on a virtual display, against the fake helper
// serving connections, fake DNS, DNS servers and traffic: pointer clicks open the panel, a
// row's detail and back, narrow the list with a filter chip, and open the logs tab, whose log
// block the page scrolls to its end when it is inserted.

#include <cstdlib>
#include <fstream>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <diagnose_schema/diagnose.capnp.h>
#include <gtest/gtest.h>

#include "desktop/views/root_view.hpp"
#include "desktop/window_driver/window_driver.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "shell/fake_helper/fake_helper.hpp"
#include "window_rig.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
namespace driver = desktop::window_driver;
using namespace std::chrono_literals;
using desktop_helper_ipc::HelperRequest;
using desktop_helper_ipc::HelperResponse;

// Font and script-engine caches that those libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

using desktop::views::testing::RealWindow;

template <class Fill>
desktop_helper_ipc::MessageBytes message_bytes(Fill fill) {
    capnp::MallocMessageBuilder message;
    fill(message);
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return {bytes.begin(), bytes.end()};
}

// Three open connections, newest first: two direct, one through proxy 7.
desktop_helper_ipc::MessageBytes connection_list() {
    return message_bytes([](capnp::MallocMessageBuilder& message) {
        const std::uint64_t now = desktop::wall_clock_ms();
        struct Row {
            const char* domain;
            std::int64_t proxy;
            std::uint64_t age_ms;
        };
        const Row rows[] = {{"alpha.example", 0, 1000}, {"beta.example", 0, 2000}, {"gamma.example", 7, 3000}};
        auto entries = message.initRoot<diagnose_schema::ConnectionList>().initEntries(3);
        for (unsigned i = 0; i < 3; ++i) {
            auto e = entries[i];
            e.setConnectionId(i + 1);
            e.setProtocol(1);
            e.setLifecycle(1);
            e.setPhase(3);
            e.setEndpointProtocol(rows[i].proxy == 0 ? 0 : 3);
            e.setTargetDomain(rows[i].domain);
            e.setTargetPort(443);
            e.setCreatedAtMs(now - rows[i].age_ms);
            e.setLastTxAtMs(now - rows[i].age_ms);
            e.setLastRxAtMs(now - rows[i].age_ms);
            e.setTxBytes(1000 * (i + 1));
            e.setRxBytes(5000);
            e.setProxyId(rows[i].proxy);
        }
    });
}

shell::fake_helper::Reply answer(const shell::fake_helper::Frame& frame) {
    using shell::fake_helper::Reply;
    const auto request = desktop_helper_ipc::read_request(frame.json);
    if (frame.method != "request" || !request) {
        return Reply{shell::fake_helper::contract_reply(frame, 2)};
    }
    const auto& command = request->command;
    auto reply = [](HelperResponse response) { return Reply{desktop_helper_ipc::write_response(response)}; };
    if (std::holds_alternative<HelperRequest::Status>(command)) {
        return reply(HelperResponse::success("status").with_status({false, true, true, std::nullopt}));
    }
    if (std::holds_alternative<HelperRequest::TrafficStats>(command)) {
        return reply(HelperResponse::success("Traffic stats").with_traffic_stats(message_bytes([](auto& message) {
            auto stats = message.template initRoot<diagnose_schema::TrafficStats>();
            stats.setActiveConnections(3);
            stats.setTxBytes(6000);
            stats.setRxBytes(15000);
        })));
    }
    if (std::holds_alternative<HelperRequest::Connections>(command)) {
        return reply(HelperResponse::success("connections").with_connections(connection_list()));
    }
    if (std::holds_alternative<HelperRequest::FakeDns>(command)) {
        return reply(HelperResponse::success("fake dns").with_fake_dns(message_bytes([](auto& message) {
            auto entry = message.template initRoot<diagnose_schema::FakeDnsList>().initEntries(1)[0];
            entry.getFakeIp().setV4(0xC6120005);  // 198.18.0.5
            entry.setDomain("alpha.example");
        })));
    }
    if (std::holds_alternative<HelperRequest::DnsServers>(command)) {
        return reply(HelperResponse::success("dns servers").with_dns_servers({"198.51.100.53:53"}));
    }
    return Reply{shell::fake_helper::contract_reply(frame, 2)};
}

// What a person does in the window: open the panel, a row's detail and back, filter by an
// exit, then the logs tab.
void use_the_panel(uif::WebKitHost& host) {
    // The store has no profile: past the onboarding, then the panel.
    ASSERT_TRUE(desktop::views::testing::wait_for_stillness(host)) << "the page never came to rest";
    ASSERT_TRUE(driver::click(host, ".z-onboarding-skip"));
    auto connected = driver::wait_for_text(host, ".z-status-title", "已连接");
    ASSERT_TRUE(connected) << connected.error().what();
    ASSERT_TRUE(driver::click(host, ".z-panel-toggle"));
    auto filled = driver::wait_for_text(host, ".z-toolbar-count", "3 条连接");
    ASSERT_TRUE(filled) << filled.error().what();
    EXPECT_EQ(driver::text_of(host, ".z-row-button .z-row-title"), "alpha.example:443");
    // Clicks land where the rows are once the panel has slid fully open.
    ASSERT_TRUE(driver::pump_until(
        [&] {
            return driver::evaluate(host, "String(document.querySelector('.z-panel').getBoundingClientRect().width)") ==
                   "380";
        },
        20s));
    EXPECT_EQ(driver::text_of(host, ".z-traffic-summary"), "↑ 总上行5.9 KB↓ 总下行14.6 KB活跃3");

    // The first row's detail, then back to the list.
    ASSERT_TRUE(driver::click(host, ".z-row-button"));
    auto opened = driver::wait_for_text(host, ".z-detail-title", "alpha.example");
    ASSERT_TRUE(opened) << opened.error().what();
    ASSERT_TRUE(driver::click(host, ".z-back"));
    ASSERT_TRUE(driver::wait_for_text(host, ".z-toolbar-count", "3 条连接"));

    // The filter popover: the first exit chip ("DIRECT") keeps the two direct rows.
    ASSERT_TRUE(driver::click(host, ".z-toolbar-actions > button:first-child"));
    ASSERT_TRUE(driver::wait_for_text(host, ".z-popover-section:nth-child(3) .z-chip", "DIRECT"));
    ASSERT_TRUE(driver::click(host, ".z-popover-section:nth-child(3) .z-chip"));
    ASSERT_TRUE(driver::wait_for_text(host, ".z-toolbar-count", "2 条连接"));
    EXPECT_EQ(driver::text_of(host, ".z-toolbar-btn.primary"), "筛选 · 1");
    driver::save_snapshot(host, "panel-window-filtered.png");

    // The logs tab: the DNS server, the log's tail, scrolled to its end once inserted.
    // The first click outside the popover closes it; the next one reaches the tab.
    ASSERT_TRUE(driver::click(host, ".z-panel-tab:nth-child(3)"));
    ASSERT_TRUE(driver::pump_until([&] { return driver::text_of(host, ".z-popover") == std::nullopt; }, 20s));
    ASSERT_TRUE(driver::click(host, ".z-panel-tab:nth-child(3)"));
    ASSERT_TRUE(driver::wait_for_text(host, ".z-logs-dns-entry", "198.51.100.53:53"));
    ASSERT_TRUE(driver::pump_until(
        [&] {
            return driver::evaluate(host,
                                    "(() => { const el = document.getElementById('zev-helper-log-pre');"
                                    " return String(!!el && el.textContent.endsWith('line 300') && el.scrollTop > 0"
                                    " && el.scrollTop + el.clientHeight >= el.scrollHeight - 1); })()") == "true";
        },
        20s))
        << "the log block was not filled and scrolled to its end";

}

using PanelWindowTest = driver::WindowTest;

TEST_F(PanelWindowTest, ListDetailFilterAndLogsWithRealClicks) {
    // A helper log longer than its block, so the block has somewhere to scroll.
    const auto log_dir = dir() / "log";
    std::filesystem::create_directories(log_dir);
    {
        std::ofstream log(log_dir / "helper.log");
        for (int i = 1; i <= 300; ++i) log << "2026-12-17 20:00:00 INFO line " << i << "\n";
    }
    setenv("TARVO_HELPER_LOG_DIR", log_dir.c_str(), 1);

    auto window = RealWindow::open({.dir = dir(), .answer = answer, .has_profiles_at_start = true, .open_session = true});
    ASSERT_TRUE(window) << window.error().what();

    use_the_panel((*window)->host());

    EXPECT_TRUE((*window)->close()) << "a task is still running";
    unsetenv("TARVO_HELPER_LOG_DIR");
}

}  // namespace
