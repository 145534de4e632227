// The status item in this process, over a real display and session bus with a stand-in
// tray: the menu clicked as a tray clicks it, and the core's visible flag following what is
// actually on screen.

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "desktop/model/services.hpp"
#include "desktop_session.hpp"
#include "shell/app/status_item.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

// Font and script-engine caches that those libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace std::chrono_literals;
using testing_support::pump_until;

bool flag() { return desktop::UiVisibleFlag.load(std::memory_order_relaxed); }

TEST(StatusItemTest, TheVisibleFlagFollowsTheWindowThroughTheMenuAndIconifying) {
    if (auto missing = shell::testing::missing_desktop_tools()) {
        GTEST_SKIP() << *missing;
    }
    testing_support::TempDir dir;
    auto session = shell::testing::DesktopSession::start(dir.path());
    ASSERT_TRUE(session) << session.error().what();
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Zev VPN");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    // A pop-up has no title bar: it is never the application's window.
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(popup), 50, 50);

    ASSERT_TRUE(shell::show_app_windows());
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }, 10s));
    shell::create_status_item(dir.path() / "no-icons");
    EXPECT_TRUE(flag());
    auto item = (*session)->wait_for_status_item(20s);
    ASSERT_TRUE(item);
    // Without the application's icon the theme's symbol stands in.
    EXPECT_EQ((*session)->item_property(*item, "IconName").value_or(""), shell::kFallbackStatusIcon);

    auto click = [&](const std::string& label) {
        auto id = (*session)->entry_id(*item, label);
        ASSERT_TRUE(id) << id.error().what();
        ASSERT_TRUE((*session)->click(*item, *id));
    };

    click("Hide Window");
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window) && !flag(); }, 10s));
    // A pop-up on screen does not make the application visible.
    gtk_widget_show(popup);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(popup); }, 10s));
    shell::update_ui_visibility();
    EXPECT_FALSE(flag());

    click("Open Zev VPN");
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window) && flag(); }, 10s));

    // Unmapped by someone else while shown, as a window manager iconifies: not visible, even
    // though the toolkit still counts the window as shown.
    auto found = testing_support::run_command({"xdotool", "search", "--onlyvisible", "--name", "^Zev VPN$"});
    ASSERT_TRUE(found && found->exit_code == 0);
    auto unmapped = testing_support::run_command({"xdotool", "windowunmap", found->output.substr(0, found->output.find('\n'))});
    ASSERT_TRUE(unmapped && unmapped->exit_code == 0);
    EXPECT_TRUE(pump_until([&] { return !flag(); }, 10s));
    EXPECT_TRUE(gtk_widget_get_visible(window));
    click("Open Zev VPN");
    EXPECT_TRUE(pump_until([&] { return flag(); }, 10s));
    GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(window));
    EXPECT_EQ(state & GDK_WINDOW_STATE_ICONIFIED, 0);

    gtk_widget_destroy(popup);
    gtk_widget_destroy(window);
}

}  // namespace
