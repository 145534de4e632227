// The root view in a real WebKitGTK window on a virtual display, against the fake helper and
// a real store in a temporary configuration directory: pointer clicks import a local Surge
// profile, connect (the connecting state first, then the helper's state and traffic) and copy
// the terminal command to the clipboard; a store that cannot be read shows its error.

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <diagnose_schema/diagnose.capnp.h>
#include <gtest/gtest.h>

#include "desktop/views/root_view.hpp"
#include "desktop/views/status_page.hpp"
#include "desktop/window_driver/window_driver.hpp"
#include "desktop_config_service/handle_request.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "shell/fake_helper/fake_helper.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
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

// What the fake helper was asked and what it reports.
struct HelperSide {
    std::atomic<bool> asked_proxy = false;
    std::atomic<bool> proxy_on = false;
};

// The helper's answers: the reply to "set_system_proxy" is held until the test releases it
// (and sets `proxy_on`); traffic is fixed.
shell::fake_helper::Reply answer(const shell::fake_helper::Frame& frame, HelperSide& side) {
    using shell::fake_helper::Reply;
    const auto request = desktop_helper_ipc::read_request(frame.json);
    if (frame.method != "request" || !request) {
        return Reply{shell::fake_helper::contract_reply(frame, 2)};
    }
    if (const auto* set = std::get_if<HelperRequest::SetSystemProxy>(&request->command)) {
        side.asked_proxy = set->enabled;
        return Reply{.json = desktop_helper_ipc::write_response(HelperResponse::success("system proxy")), .defer = true};
    }
    if (std::holds_alternative<HelperRequest::Status>(request->command)) {
        return Reply{desktop_helper_ipc::write_response(
            HelperResponse::success("status").with_status({false, side.proxy_on.load(), side.proxy_on.load(), std::nullopt}))};
    }
    if (std::holds_alternative<HelperRequest::TrafficStats>(request->command)) {
        capnp::MallocMessageBuilder message;
        auto stats = message.initRoot<diagnose_schema::TrafficStats>();
        stats.setActiveConnections(3);
        stats.setTxBps(2560);
        stats.setRxBps(1048576);
        const auto words = capnp::messageToFlatArray(message);
        const auto bytes = words.asBytes();
        return Reply{desktop_helper_ipc::write_response(HelperResponse::success("Traffic stats")
                                                            .with_traffic_stats({bytes.begin(), bytes.end()}))};
    }
    return Reply{shell::fake_helper::contract_reply(frame, 2)};
}

using RootWindowTest = driver::WindowTest;

TEST_F(RootWindowTest, ImportConnectAndCopyWithRealClicks) {

    // A home with one Surge profile whose name needs escaping in a URL.
    const auto home = dir() / "home";
    const auto profile = views::surge_profile_folders(home)[0] / "home lab #1.conf";
    std::filesystem::create_directories(profile.parent_path());
    std::ofstream(profile) << "[Proxy]\nHK = trojan, hk.example.test, 443, password=pw\n\n[Rule]\nFINAL,HK\n";
    setenv("HOME", home.c_str(), 1);

    HelperSide side;
    auto window = RealWindow::open({.dir = dir(),
                                    .answer = [&side](const shell::fake_helper::Frame& frame) { return answer(frame, side); },
                                    .has_profiles_at_start = false});
    ASSERT_TRUE(window) << window.error().what();
    uif::WebKitHost* host = &(*window)->host();
    const auto config_dir = (*window)->config_dir();

    // No profile yet: the onboarding, then the import dialog with the Surge profile.
    ASSERT_TRUE(driver::wait_for_text(*host, ".z-onboarding-title", "Zev VPN"));
    ASSERT_TRUE(desktop::views::testing::wait_for_stillness(*host)) << "the page never came to rest";
    ASSERT_TRUE(driver::click(*host, ".z-onboarding-cta"));
    ASSERT_TRUE(driver::wait_for_text(*host, ".surge-profile-name", "home lab #1"));
    ASSERT_TRUE(driver::click(*host, ".surge-profile-button"));

    // The import closes the dialog; the store holds the profile; the status page replaces
    // the onboarding.
    auto closed = driver::pump_until([&] { return driver::text_of(*host, ".modal-backdrop") == std::nullopt; }, 30s);
    ASSERT_TRUE(closed) << driver::text_of(*host, ".inline-status").value_or("");
    const auto snapshot = desktop_config_service::handle_request(config_dir, HelperRequest{HelperRequest::Snapshot{}});
    ASSERT_TRUE(snapshot && snapshot->ok && snapshot->profiles);
    ASSERT_EQ(snapshot->profiles->size(), 1u);
    EXPECT_EQ((*snapshot->profiles)[0].proxy_count, 1);
    ASSERT_TRUE(driver::wait_for_text(*host, ".z-status-title", "未连接"));

    // Connecting: the busy line while the helper holds its answer, then its state.
    ASSERT_TRUE(driver::click(*host, ".z-status-button"));
    ASSERT_TRUE(driver::wait_for_text(*host, ".z-status-busy", "连接中…"));
    EXPECT_EQ(driver::text_of(*host, ".z-status-title"), "未连接");
    ASSERT_TRUE(driver::pump_until([&] { return side.asked_proxy.load(); }, 20s));
    EXPECT_EQ(driver::text_of(*host, ".z-status-title"), "未连接");
    side.proxy_on = true;
    (*window)->helper().release_deferred(false);
    ASSERT_TRUE(driver::wait_for_text(*host, ".z-status-title", "已连接"));
    EXPECT_EQ(driver::text_of(*host, ".z-status-sub"), "HTTP 代理 · 轻触断开");
    EXPECT_TRUE(driver::wait_for_text(*host, ".z-stats", "↑ 2 KB/s上传↓ 1.00 MB/s下载3活跃连接"));
    EXPECT_EQ(*driver::evaluate(*host, "document.querySelector('.z-status-dot').className"), "z-status-dot green");

    // The terminal command goes to the clipboard natively; the button says so.
    ASSERT_TRUE(driver::click(*host, ".z-term-copy"));
    EXPECT_TRUE(driver::wait_for_text(*host, ".z-term-copy", "已复制"));
    gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(std::string(copied), views::kTerminalProxyCommand);
    g_free(copied);
    // A picture of the connected window for a person to look at.
    driver::save_snapshot(*host, "root-window-connected.png");

    EXPECT_TRUE((*window)->close()) << "a task is still running";
}

// A store that cannot be read is not a fresh install: the first load's error shows in the
// status page's banner instead of the onboarding, and the file stays as it was.
TEST_F(RootWindowTest, AStoreThatCannotBeReadShowsItsErrorInsteadOfTheOnboarding) {
    const auto config_dir = dir() / "config";
    std::filesystem::create_directories(config_dir);
    const std::string garbage(4096, 'x');
    std::ofstream(config_dir / "vpn.db") << garbage;

    HelperSide side;
    auto window = RealWindow::open({.dir = dir(),
                                    .answer = [&side](const shell::fake_helper::Frame& frame) { return answer(frame, side); },
                                    .has_profiles_at_start = false});
    ASSERT_TRUE(window) << window.error().what();
    uif::WebKitHost& host = (*window)->host();
    auto shown = driver::pump_until([&] { return driver::text_of(host, ".z-banner.red").has_value(); }, 30s);
    ASSERT_TRUE(shown) << "no banner; onboarding: " << driver::text_of(host, ".z-onboarding").value_or("(none)");
    EXPECT_NE(driver::text_of(host, ".z-banner.red")->find("file is not a database"), std::string::npos)
        << *driver::text_of(host, ".z-banner.red");
    EXPECT_EQ(driver::text_of(host, ".z-onboarding"), std::nullopt);
    EXPECT_EQ(driver::text_of(host, ".z-status-title"), "未连接");
    ASSERT_TRUE(desktop::views::testing::wait_for_stillness(host));
    driver::save_snapshot(host, "root-window-store-error.png");
    EXPECT_EQ(testing_support::read_file(config_dir / "vpn.db"), garbage);

    EXPECT_TRUE((*window)->close()) << "a task is still running";
}

}  // namespace
