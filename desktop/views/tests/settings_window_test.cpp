// The routes tab and the settings in a real WebKitGTK window on a virtual display, against
// the fake helper as a small engine, a real store and a local HTTPS update server trusted
// through a test CA: the exit chip opens the picker from inside its header row, the TUN and
// system-proxy switches send their commands, "检查更新" clicked twice fetches the manifest
// once, and "清空" rewrites the ignored-versions file; a profile row with a long address
// keeps its buttons on one line at the window's default width.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/services/update_state.hpp"
#include "desktop/window_driver/window_driver.hpp"
#include "task_fixture.hpp"
#include "testing_support/process.hpp"
#include "update_server.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "window_rig.hpp"

namespace driver = desktop::window_driver;
using namespace std::chrono_literals;
using desktop::views::testing::RealWindow;

// Font and script-engine caches that those libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

// The settings' sections, as children of ".z-settings": labels and sections alternate.
const std::string CONNECTION = ".z-settings > :nth-child(4)";
const std::string ABOUT = ".z-settings > :nth-child(8)";

std::string row(const std::string& section, int n) { return section + " > .z-row:nth-child(" + std::to_string(n) + ")"; }

// Scrolls the panel's body to the element, as a person scrolls to a row before clicking it.
void scroll_to(desktop::ui_framework::WebKitHost& host, const std::string& selector) {
    ASSERT_TRUE(driver::evaluate(host, "document.querySelector('" + selector + "').scrollIntoView({block: 'center'}), 'ok'"));
}

// Clicks the switch of the row titled `title` and waits for it to read `on` once the
// helper's state is read back.
void flip(desktop::views::testing::RealWindow& window, const std::string& switch_row, const std::string& title) {
    auto& host = window.host();
    ASSERT_EQ(driver::text_of(host, switch_row + " .z-row-title"), title);
    ASSERT_TRUE(driver::click(host, switch_row + " .z-toggle"));
    ASSERT_TRUE(driver::pump_until(
        [&] { return driver::evaluate(host, "document.querySelector('" + switch_row + " .z-toggle').className") ==
                     "z-toggle on"; },
        20s))
        << title << " never showed on";
}

// Opens the side panel and waits until it stands at its full width, so clicks land.
void open_panel(desktop::ui_framework::WebKitHost& host) {
    ASSERT_TRUE(driver::click(host, ".z-panel-toggle"));
    ASSERT_TRUE(driver::pump_until(
        [&] {
            return driver::evaluate(host, "String(document.querySelector('.z-panel').getBoundingClientRect().width)") ==
                   "380";
        },
        20s));
}

using SettingsWindowTest = driver::WindowTest;

TEST_F(SettingsWindowTest, ExitChipSwitchesUpdateCheckAndClearWithRealClicks) {
    if (auto missing = desktop::update_test::UpdateServer::missing_program()) GTEST_SKIP() << *missing << " is not installed";
    auto server = desktop::update_test::UpdateServer::start(dir() / "update");
    ASSERT_TRUE(server) << server.error().what();
    // An older build than this one, sent slowly so that the second click finds the check
    // still under way.
    (*server)->serve("update.json", R"({"version":"0.0.1","build":7,"notes":"n"})");
    (*server)->serve("update.json.slow", "10");
    setenv("ZEV_UPDATE_URL", (*server)->url("update.json").c_str(), 1);
    const std::unique_ptr<void, void (*)(void*)> unset_url(&server, [](void*) { unsetenv("ZEV_UPDATE_URL"); });

    // The store: one exit and one rule set using it; two versions the user skipped.
    const auto config_dir = dir() / "config";
    {
        auto store = vpn_config::ConfigManager::open(config_dir).value();
        const std::int64_t hk = store.add_ss_url("HK", "ss://YWVzLTEyOC1nY206c2VjcmV0@192.0.2.10:8388#HK").value();
        ASSERT_TRUE(store.set_selection(store.add_ruleset("Streaming").value(), hk));
    }
    std::ofstream(config_dir / "update-ignored.json") << R"({"versions": ["1.0.4", "1.0.5"]})";
    auto update = std::make_shared<desktop::SharedUpdateState>(desktop::initial_update_state(config_dir));

    desktop::testing::FakeEngine engine;
    desktop::InstallOptions updates;
    updates.fetch.ca_file = (*server)->ca_file();
    auto window = RealWindow::open(
        {.dir = dir(),
         .answer = [&engine](const shell::fake_helper::Frame& frame) { return engine.answer(frame); },
         .has_profiles_at_start = true,
         .open_session = true,
         .update = update,
         .updates = updates});
    ASSERT_TRUE(window) << window.error().what();
    auto& host = (*window)->host();

    // Past the onboarding (the store has no profile), then the panel, fully open.
    ASSERT_TRUE(desktop::views::testing::wait_for_stillness(host)) << "the page never came to rest";
    ASSERT_TRUE(driver::click(host, ".z-onboarding-skip"));
    ASSERT_TRUE(driver::wait_for_text(host, ".z-status-title", "未连接"));
    ASSERT_NO_FATAL_FAILURE(open_panel(host));

    // Routes: the exit chip stands inside its header row, and opens the picker.
    ASSERT_TRUE(driver::click(host, ".z-panel-tab:nth-child(2)"));
    // After the store's own "Default" and "Final".
    const std::string group = ".z-routes .z-ruleset-group:nth-child(3)";
    auto listed = driver::wait_for_text(host, group + " .z-row-title", "Streaming");
    ASSERT_TRUE(listed) << listed.error().what();
    EXPECT_EQ(driver::evaluate(host,
                               "(() => { const chip = document.querySelector('" + group + " .z-picker-chip');"
                               " const header = chip.parentElement, c = chip.getBoundingClientRect(),"
                               " h = header.getBoundingClientRect(), t = header.querySelector('.z-row-content').getBoundingClientRect();"
                               " return [header.className, c.top >= h.top && c.bottom <= h.bottom,"
                               " c.left >= t.right, c.top < t.bottom && c.bottom > t.top].join(); })()"),
              "z-row z-row-button,true,true,true");
    ASSERT_TRUE(driver::click(host, group + " .z-picker-chip"));
    ASSERT_TRUE(driver::wait_for_text(host, ".z-exit-picker-title", "Streaming · 选择出口"));
    EXPECT_EQ(driver::text_of(host, ".z-ruleset-children"), std::nullopt) << "the chip's click toggled the group";
    driver::save_snapshot(host, "settings-window-exit-picker.png");
    // Choosing the exit it has closes the picker.
    ASSERT_TRUE(driver::click(host, ".z-exit-picker-row.active"));
    ASSERT_TRUE(driver::pump_until([&] { return driver::text_of(host, ".z-exit-picker") == std::nullopt; }, 20s));

    // Settings: each switch sends its command to the helper.
    ASSERT_TRUE(driver::click(host, ".z-panel-tab:nth-child(4)"));
    // Before any check: the version row, then the skipped versions.
    ASSERT_TRUE(driver::wait_for_text(host, row(ABOUT, 2) + " .z-row-sub", "1.0.4, 1.0.5"));
    const std::size_t before = (*window)->helper().frames().size();
    flip(**window, row(CONNECTION, 1), "TUN 模式");
    flip(**window, row(CONNECTION, 2), "系统 HTTP 代理");
    const auto sent = desktop::testing::sent_commands((*window)->helper().frames(), before);
    EXPECT_EQ(std::ranges::count(sent, "start_tun"), 1) << ::testing::PrintToString(sent);
    EXPECT_EQ(std::ranges::count(sent, "set_system_proxy on"), 1) << ::testing::PrintToString(sent);

    // "检查更新" twice while the slow check runs: one request.
    scroll_to(host, ABOUT);
    const std::string check = row(ABOUT, 1) + " .z-btn-inline";
    ASSERT_EQ(driver::text_of(host, check), "检查更新");
    ASSERT_TRUE(driver::click(host, check));
    ASSERT_TRUE(driver::click(host, check));
    auto checked = driver::wait_for_text(host, row(ABOUT, 2) + " .z-row-title", "已是最新", 30s);
    ASSERT_TRUE(checked) << checked.error().what() << ": " << driver::text_of(host, row(ABOUT, 2)).value_or("");
    EXPECT_EQ(driver::text_of(host, row(ABOUT, 2) + " .z-row-sub"), "服务端 v0.0.1 · build 7");
    EXPECT_EQ(driver::text_of(host, check), "检查更新");
    const auto requests = (*server)->requests();
    ASSERT_EQ(requests.size(), 1u) << ::testing::PrintToString(requests);
    EXPECT_TRUE(requests[0].starts_with("/update.json\t")) << requests[0];

    // "清空": the file holds the empty list, the row goes.
    EXPECT_EQ(driver::text_of(host, row(ABOUT, 3) + " .z-row-sub"), "1.0.4, 1.0.5");
    ASSERT_EQ(driver::text_of(host, row(ABOUT, 3) + " .z-row-title"), "已忽略版本");
    driver::save_snapshot(host, "settings-window.png");
    ASSERT_TRUE(driver::click(host, row(ABOUT, 3) + " .z-btn-inline"));
    ASSERT_TRUE(driver::pump_until([&] { return driver::text_of(host, row(ABOUT, 3)) == std::nullopt; }, 20s));
    EXPECT_EQ(testing_support::read_file(config_dir / "update-ignored.json"), "{\n  \"versions\": []\n}");
    EXPECT_TRUE(update->read().ignored_versions.empty());

    EXPECT_TRUE((*window)->close()) << "a task is still running";
}

// At the window's default width a profile row whose address is longer than the row keeps
// "刷新" and "删除" on one line each; the address gives way and ends in an ellipsis.
TEST_F(SettingsWindowTest, ProfileRowButtonsStayOnOneLineAtTheDefaultWidth) {
    const auto config_dir = dir() / "config";
    const auto profile = dir() / "subscriptions" / "home-lab-hong-kong-japan-singapore-united-states-2026.conf";
    std::filesystem::create_directories(profile.parent_path());
    std::ofstream(profile) << "[Proxy]\nHK = trojan, hk.example.test, 443, password=pw\n";
    {
        auto store = vpn_config::ConfigManager::open(config_dir).value();
        ASSERT_TRUE(store.add_profile("家宽", "file://" + profile.string()));
    }
    desktop::testing::FakeEngine engine;
    auto window = RealWindow::open(
        {.dir = dir(),
         .answer = [&engine](const shell::fake_helper::Frame& frame) { return engine.answer(frame); },
         .has_profiles_at_start = true});
    ASSERT_TRUE(window) << window.error().what();
    auto& host = (*window)->host();
    ASSERT_TRUE(driver::wait_for_text(host, ".z-status-title", "未连接"));
    ASSERT_NO_FATAL_FAILURE(open_panel(host));
    ASSERT_TRUE(driver::click(host, ".z-panel-tab:nth-child(4)"));
    const std::string first = row(".z-settings > :nth-child(2)", 1);
    auto listed = driver::wait_for_text(host, first + " .z-row-title", "家宽");
    ASSERT_TRUE(listed) << listed.error().what() << ": " << driver::text_of(host, ".z-panel").value_or("(no panel)");

    // Each button's text as laid out: the lines it takes; then whether the address is cut.
    EXPECT_EQ(driver::evaluate(host,
                               "(() => { const row = document.querySelector('" + first + "');"
                               " const lines = [...row.querySelectorAll('.z-btn-inline')].map(b => {"
                               " const r = document.createRange(); r.selectNodeContents(b);"
                               " return b.textContent + ':' + new Set([...r.getClientRects()].map(c => c.top)).size; });"
                               " const sub = row.querySelector('.z-row-sub');"
                               " return [...lines, sub.scrollWidth > sub.clientWidth].join(); })()"),
              "刷新:1,删除:1,true");
    driver::save_snapshot(host, "settings-window-profile-row.png");
    EXPECT_TRUE((*window)->close()) << "a task is still running";
}

}  // namespace
