// The demo in a real WebKitGTK window, on an Xvfb display and a session bus of its own: a
// real pointer click on the button changes a cell, and the page shows the new value; the
// connected status page comes to rest.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "demo_view.hpp"
#include "desktop/ui_framework/webkit_host.hpp"
#include "desktop/window_driver/window_driver.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/virtual_desktop.hpp"

namespace uif = desktop::ui_framework;
namespace demo = desktop::ui::demo;
using testing_support::pump_until;
namespace driver = desktop::window_driver;
using namespace std::chrono_literals;

// Font and script-engine caches that those libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

// The demo shown in a window of its own, its page loaded.
struct DemoWindow {
    std::unique_ptr<uif::WebKitHost> host = uif::WebKitHost::create({.title = "Tarvo", .width = 1100, .height = 720});
    demo::DemoContext context;
    std::unique_ptr<uif::Root> root = uif::Root::create(context, demo::demo_view, host->root_options());

    DemoWindow() {
        host->set_message_handler([this](std::string_view message) { root->handle_page_message(message); });
        host->set_page_reset_handler([this] { root->remount(); });
        root->start();
        gtk_widget_show_all(GTK_WIDGET(host->window()));
    }
    ~DemoWindow() {
        root->end();
        host.reset();
        pump_until([] { return false; }, 200ms);
    }
    DemoWindow(const DemoWindow&) = delete;
    DemoWindow& operator=(const DemoWindow&) = delete;

    ::testing::AssertionResult shown() {
        if (!pump_until([&] { return host->page_loaded(); }, 30s)) {
            return ::testing::AssertionFailure() << "the page never loaded";
        }
        if (!driver::wait_for_text(*host, "#demo-count", "点击次数 0")) {
            return ::testing::AssertionFailure() << "the demo never appeared";
        }
        return ::testing::AssertionSuccess();
    }
};

using DemoWindowTest = driver::WindowTest;

TEST_F(DemoWindowTest, AClickOnTheButtonChangesTheCellAndThePageShowsIt) {
    DemoWindow window;
    auto& host = window.host;
    auto& context = window.context;
    ASSERT_TRUE(window.shown());
    EXPECT_EQ(driver::evaluate(*host, "document.getElementById('demo-count').textContent"), "点击次数 0");
    // The page holds no script of its own, and its policy keeps any from running.
    EXPECT_EQ(driver::evaluate(*host, "document.scripts.length"), "0");
    EXPECT_EQ(driver::evaluate(*host,
                       "(function () { var s = document.createElement('script');"
                       " s.textContent = 'window.injected = 1;'; document.body.appendChild(s);"
                       " s.remove(); return String(window.injected); })()"),
              "undefined");
    // Navigation and new windows are refused, even to a page that would load.
    std::ofstream(dir() / "other.html") << "<p id=\"other\">other page</p>";
    const auto port = testing_support::free_tcp_port();
    auto web = testing_support::start_listening(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir().string()},
        port);
    ASSERT_TRUE(web) << web.error().what();
    const std::string other = "http://127.0.0.1:" + std::to_string(port) + "/other.html";
    driver::evaluate(*host, "window.open('" + other + "'); location.href = '" + other + "'; 1");
    pump_until([] { return false; }, 1s);
    EXPECT_EQ(driver::evaluate(*host, "location.href"), "about:blank");
    EXPECT_EQ(driver::evaluate(*host, "document.getElementById('demo-count').textContent"), "点击次数 0");

    auto click = driver::click(*host, "#demo-add");
    ASSERT_TRUE(click) << click.error().what();

    std::optional<std::string> shown;
    EXPECT_TRUE(pump_until(
        [&] {
            shown = driver::evaluate(*host, "document.getElementById('demo-count').textContent");
            return shown == "点击次数 1";
        },
        20s))
        << "page shows: " << shown.value_or("(nothing)");
    EXPECT_EQ(context.clicks->peek(), 1);
    // The handler's script ran in the page through the script bridge.
    EXPECT_EQ(driver::evaluate(*host, "document.body.dataset.clicked"), "yes");

    // A web process that ends takes the page with it: a new page shows the same state.
    webkit_web_view_terminate_web_process(host->view());
    EXPECT_TRUE(pump_until(
        [&] {
            shown = driver::evaluate(*host, "document.getElementById('demo-count').textContent");
            return shown == "点击次数 1";
        },
        30s))
        << "page shows: " << shown.value_or("(nothing)");

    // Keep a picture of the window for a person to look at.
    driver::save_snapshot(*host, "webkit-window.png");
}

// An animation without end makes the page draw a new frame all the time, which costs one or
// two cores where the compositor draws without a GPU. The connected dot's halo pulses, then
// the page runs no animation at all, and the halo rests as its pulse began: no jump at the end.
TEST_F(DemoWindowTest, TheConnectedPageComesToRest) {
    DemoWindow window;
    ASSERT_TRUE(window.shown());
    const std::string halo = "getComputedStyle(document.querySelector('.z-status-dot.green'), '::before')";
    std::optional<std::string> running;
    EXPECT_TRUE(pump_until(
        [&] {
            running = driver::evaluate(*window.host, "String(document.getAnimations().length)");
            return running == "0";
        },
        30s))
        << "animations still running: " << running.value_or("(none read)");
    EXPECT_EQ(driver::evaluate(*window.host, halo + ".opacity"), "0.65");
    EXPECT_EQ(driver::evaluate(*window.host, halo + ".transform"), "none");
}

}  // namespace
