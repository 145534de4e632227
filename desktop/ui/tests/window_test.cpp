// The demo in a real WebKitGTK window, on an Xvfb display and a session bus of its own: a
// real pointer click on the button changes a cell, and the page shows the new value.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_view.hpp"
#include "desktop/ui_framework/webkit_host.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/virtual_desktop.hpp"

namespace uif = desktop::ui_framework;
namespace demo = desktop::ui::demo;
using testing_support::pump_until;
using namespace std::chrono_literals;

// Font and script-engine caches that those libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

// Runs a script in the page and waits for its result.
std::optional<std::string> evaluate(uif::WebKitHost& host, const std::string& script) {
    // Shared, since a late answer may come after this call gave up.
    auto result = std::make_shared<std::optional<common::Result<std::string>>>();
    host.evaluate(script, [result](common::Result<std::string> r) { *result = std::move(r); });
    if (!pump_until([&] { return result->has_value(); }, 10s) || !**result) {
        return std::nullopt;
    }
    return ***result;
}

TEST(WindowTest, AClickOnTheButtonChangesTheCellAndThePageShowsIt) {
    if (auto missing = testing_support::VirtualDesktop::missing_programs()) {
        GTEST_SKIP() << *missing;
    }
    testing_support::TempDir dir;
    auto desktop = testing_support::VirtualDesktop::start(dir.path());
    ASSERT_TRUE(desktop) << desktop.error().what();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    auto host = uif::WebKitHost::create({.title = "Tarvo", .width = 1100, .height = 720});
    demo::DemoContext context;
    auto root = uif::Root::create(context, demo::demo_view, host->root_options());
    host->set_message_handler([&](std::string_view message) { root->handle_page_message(message); });
    host->set_page_reset_handler([&] { root->remount(); });
    root->start();
    gtk_widget_show_all(GTK_WIDGET(host->window()));

    ASSERT_TRUE(pump_until([&] { return host->page_loaded(); }, 30s)) << "the page never loaded";
    std::optional<std::string> rect_text;
    ASSERT_TRUE(pump_until(
        [&] {
            rect_text = evaluate(*host,
                                 "(function () { var b = document.getElementById('demo-add');"
                                 " if (!b) return ''; var r = b.getBoundingClientRect();"
                                 " return JSON.stringify({x: r.left + r.width / 2, y: r.top + r.height / 2}); })()");
            return rect_text && !rect_text->empty();
        },
        20s))
        << "the demo never appeared";
    EXPECT_EQ(evaluate(*host, "document.getElementById('demo-count').textContent"), "点击次数 0");
    // The page holds no script of its own, and its policy keeps any from running.
    EXPECT_EQ(evaluate(*host, "document.scripts.length"), "0");
    EXPECT_EQ(evaluate(*host,
                       "(function () { var s = document.createElement('script');"
                       " s.textContent = 'window.injected = 1;'; document.body.appendChild(s);"
                       " s.remove(); return String(window.injected); })()"),
              "undefined");
    // Navigation and new windows are refused, even to a page that would load.
    std::ofstream(dir.path() / "other.html") << "<p id=\"other\">other page</p>";
    const auto port = testing_support::free_tcp_port();
    auto web = testing_support::start_listening(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir.path().string()},
        port);
    ASSERT_TRUE(web) << web.error().what();
    const std::string other = "http://127.0.0.1:" + std::to_string(port) + "/other.html";
    evaluate(*host, "window.open('" + other + "'); location.href = '" + other + "'; 1");
    pump_until([] { return false; }, 1s);
    EXPECT_EQ(evaluate(*host, "location.href"), "about:blank");
    EXPECT_EQ(evaluate(*host, "document.getElementById('demo-count').textContent"), "点击次数 0");

    const auto rect = nlohmann::json::parse(*rect_text);
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(host->view())), &origin_x, &origin_y);
    const int x = origin_x + static_cast<int>(rect["x"].get<double>());
    const int y = origin_y + static_cast<int>(rect["y"].get<double>());
    auto click = testing_support::run_command(
        {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(click && click->exit_code == 0) << (click ? click->output : click.error().what());

    std::optional<std::string> shown;
    EXPECT_TRUE(pump_until(
        [&] {
            shown = evaluate(*host, "document.getElementById('demo-count').textContent");
            return shown == "点击次数 1";
        },
        20s))
        << "page shows: " << shown.value_or("(nothing)");
    EXPECT_EQ(context.clicks->peek(), 1);
    // The handler's script ran in the page through the script bridge.
    EXPECT_EQ(evaluate(*host, "document.body.dataset.clicked"), "yes");

    // A web process that ends takes the page with it: a new page shows the same state.
    webkit_web_view_terminate_web_process(host->view());
    EXPECT_TRUE(pump_until(
        [&] {
            shown = evaluate(*host, "document.getElementById('demo-count').textContent");
            return shown == "点击次数 1";
        },
        30s))
        << "page shows: " << shown.value_or("(nothing)");

    // Keep a picture of the window for a person to look at.
    bool saved = false;
    webkit_web_view_get_snapshot(
        host->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface != nullptr) {
                cairo_surface_write_to_png(surface, "webkit-window.png");
                cairo_surface_destroy(surface);
            }
            *static_cast<bool*>(data) = true;
        },
        &saved);
    pump_until([&] { return saved; }, 10s);

    root->end();
    host.reset();
    pump_until([] { return false; }, 200ms);
}

}  // namespace
