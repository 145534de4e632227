// TarvoShell as a user meets it, on a virtual display with a private session bus and a tray:
// the start-up log, the window found and driven from outside, the status item's menu clicked
// over D-Bus as a tray clicks it, and the ways the program ends.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_session.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using shell::testing::DesktopSession;
using testing_support::wait_until;
using testing_support::read_file;
using testing_support::run_command;

const std::string kWindowName = "^Zev VPN$";

class TarvoShellProgramTest : public ::testing::Test {
protected:
    virtual bool with_tray() const { return true; }

    void SetUp() override {
        if (auto missing = shell::testing::missing_desktop_tools()) {
            GTEST_SKIP() << *missing;
        }
        auto session = DesktopSession::start(dir_.path(), with_tray());
        ASSERT_TRUE(session) << session.error().what();
        session_ = std::move(*session);
        // A home of its own: nothing of the machine's user is read or written.
        for (const auto& [name, sub] : std::vector<std::pair<const char*, const char*>>{
                 {"HOME", "home"}, {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_DATA_HOME", "home/.local/share"},
                 {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", "tmp"}}) {
            std::filesystem::create_directories(dir_.path() / sub);
            setenv(name, (dir_.path() / sub).c_str(), 1);
        }
        std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
        // The update check and the helper stay on this machine: nothing listens there.
        setenv("ZEV_UPDATE_URL", "https://127.0.0.1:1/latest/linux/update.json", 1);
        setenv("TARVO_HELPER_SOCKET", (dir_.path() / "no-helper.sock").c_str(), 1);
        // The sanitized program's findings inside the desktop libraries (see the files).
        setenv("LSAN_OPTIONS", "suppressions=" TARVO_TEST_DATA_DIR "/tests/lsan.supp", 1);
        setenv("UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" TARVO_TEST_DATA_DIR "/tests/ubsan.supp", 1);
    }

    void TearDown() override { unsetenv("TMPDIR"); }

    std::filesystem::path config_dir() const { return dir_.path() / "home/.config/zev"; }
    std::string startup_log() const { return read_file(config_dir() / "shell-startup.log").value_or(""); }

    void start_program() {
        auto program = testing_support::ChildProcess::start({TARVO_SHELL_PROGRAM},
                                                            {.output_path = (dir_.path() / "shell.out").string()});
        ASSERT_TRUE(program) << program.error().what();
        program_.emplace(std::move(*program));
    }

    // The ids of the program's visible main windows. xdotool fails with an X error when a
    // window goes away while it walks the tree, as the web view's helper windows do while it
    // starts: such a walk is taken again.
    std::vector<std::string> visible_windows() {
        for (int walk = 0; walk < 20; ++walk) {
            auto found = run_command({"xdotool", "search", "--onlyvisible", "--name", kWindowName});
            if (!found) {
                return {};
            }
            if (found->output.find("X Error") != std::string::npos) {
                continue;
            }
            std::vector<std::string> ids;
            std::istringstream lines(found->output);
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    ids.push_back(line);
                }
            }
            return ids;
        }
        return {};
    }

    // The program's visible main window, once it is on screen.
    std::string wait_for_window() {
        std::string window;
        wait_until(
            [&] {
                const auto ids = visible_windows();
                if (!ids.empty()) window = ids.front();
                return !window.empty();
            },
            60s);
        return window;
    }

    // Where the window is and how big, from the display server.
    struct Geometry {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    std::optional<Geometry> geometry(const std::string& window) {
        auto shown = run_command({"xdotool", "getwindowgeometry", "--shell", window});
        if (!shown || shown->exit_code != 0) {
            return std::nullopt;
        }
        Geometry g;
        std::istringstream lines(shown->output);
        std::string line;
        while (std::getline(lines, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq);
            const int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X") g.x = value;
            if (key == "Y") g.y = value;
            if (key == "WIDTH") g.width = value;
            if (key == "HEIGHT") g.height = value;
        }
        return g;
    }

    bool window_visible() { return !visible_windows().empty(); }

    std::optional<int> exit_status(std::chrono::milliseconds timeout) {
        auto status = program_->wait_exit(timeout);
        if (!status || !WIFEXITED(*status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(*status);
    }

    std::string program_output() { return read_file(dir_.path() / "shell.out").value_or(""); }

    testing_support::TempDir dir_;
    std::unique_ptr<DesktopSession> session_;
    std::optional<testing_support::ChildProcess> program_;
};

// The log's lines after the earlier content, as "[tag] message".
std::vector<std::string> tagged_lines(const std::string& log) {
    static const std::regex shell_line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 (\[shell-[a-z]+\] .*)$)");
    static const std::regex core_line(R"(^\d+\.\d{9} (\[desktop-core\] .*)$)");
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_match(line, match, shell_line) || std::regex_match(line, match, core_line)) {
            lines.push_back(match[1]);
        } else {
            lines.push_back("unparsed: " + line);
        }
    }
    return lines;
}

TEST_F(TarvoShellProgramTest, StartsToItsWindowAndTrayAndLivesOnWhenTheWindowCloses) {
    std::filesystem::create_directories(config_dir());
    std::ofstream(config_dir() / "shell-startup.log") << "2026-01-01 00:00:00 +0000 [shell-main] an earlier start\n";
    std::ofstream(dir_.path() / "tmp/window-state.json") << "{}";

    start_program();
    const std::string window = wait_for_window();
    ASSERT_FALSE(window.empty()) << program_output();
    auto item = session_->wait_for_status_item(30s);
    ASSERT_TRUE(item) << program_output();

    // The window as the core describes it: its content 1180 × 760, with a thin frame and the
    // title bar around it.
    const auto size = geometry(window);
    ASSERT_TRUE(size);
    EXPECT_GE(size->width, 1180);
    EXPECT_LE(size->width, 1180 + 12);
    EXPECT_GE(size->height, 760);
    EXPECT_LE(size->height, 760 + 64);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tmp/window-state.json"));

    // The start-up, in order, after what the log held before.
    const std::vector<std::string> expected = {
        "[shell-main] an earlier start",
        "[shell-constructor] executable loaded before main",
        "[shell-main] main entered bundle=fenwa.lumoth.Tarvo executable=" TARVO_SHELL_PROGRAM,
        "[shell-main] config dir " + config_dir().string(),
        "[shell-main] calling zev_desktop_run",
        "[desktop-core] zev_desktop_run entered",
        "[desktop-core] run_app_with_config_dir entered",
        "[desktop-core] launching the user interface",
        "[desktop-core] native window created",
        "[desktop-core] root view mounted",
        "[shell-main] creating status item",
    };
    ASSERT_TRUE(wait_until([&] { return tagged_lines(startup_log()) == expected; }, 10s)) << startup_log();

    // The tray's view of the item.
    EXPECT_EQ(session_->item_property(*item, "Title").value_or(""), "Zev VPN");
    EXPECT_EQ(session_->item_property(*item, "IconName").value_or(""), "ZevStatus-connected-symbolic");
    EXPECT_EQ(session_->item_property(*item, "Status").value_or(""), "Active");
    auto menu = session_->menu(*item);
    ASSERT_TRUE(menu) << menu.error().what();
    ASSERT_EQ(menu->size(), 4u);
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"Open Zev VPN", ""}, {"", "separator"}, {"Hide Window", ""}, {"Quit Zev VPN", ""}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*menu)[i].label, entries[i].first) << i;
        EXPECT_EQ((*menu)[i].type, entries[i].second) << i;
        EXPECT_TRUE((*menu)[i].visible) << i;
    }
    EXPECT_EQ((*menu)[3].shortcut, "Control+q");

    // Hide, then Open: the same window goes and comes back.
    ASSERT_TRUE(session_->click(*item, session_->entry_id(*item, "Hide Window").value_or(-1)));
    EXPECT_TRUE(wait_until([&] { return !window_visible(); }, 10s));
    ASSERT_TRUE(session_->click(*item, session_->entry_id(*item, "Open Zev VPN").value_or(-1)));
    EXPECT_EQ(wait_for_window(), window);
    // Presented: the keyboard goes to it.
    EXPECT_TRUE(wait_until(
        [&] {
            auto focus = run_command({"xdotool", "getwindowfocus"});
            return focus && focus->output.substr(0, focus->output.find('\n')) == window;
        },
        10s));

    // Keep a picture of the window for a person to look at.
    wait_until([] { return false; }, 2s);
    auto shot = run_command({shell::testing::kDebianPython, "-c",
                             "import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                             "w = Gdk.get_default_root_window(); "
                             "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height())"
                             ".savev(sys.argv[1], 'png', [], [])",
                             (std::filesystem::current_path() / "tarvo-shell-window.png").string()});
    EXPECT_TRUE(shot && shot->exit_code == 0) << (shot ? shot->output : "");

    // The window's own close button hides it; the program goes on and shows it again.
    // The close button sits at the right end of the title bar.
    const auto frame = geometry(window);
    ASSERT_TRUE(frame);
    const int close_x = frame->x + frame->width - 24;
    const int close_y = frame->y + 23;
    auto click = run_command({"xdotool", "mousemove", std::to_string(close_x), std::to_string(close_y), "click", "1"});
    ASSERT_TRUE(click && click->exit_code == 0);
    EXPECT_TRUE(wait_until([&] { return !window_visible(); }, 10s));
    EXPECT_TRUE(program_->running());
    ASSERT_TRUE(session_->click(*item, session_->entry_id(*item, "Open Zev VPN").value_or(-1)));
    EXPECT_EQ(wait_for_window(), window);

    // A termination request ends the program through its event loop.
    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(30s), 0) << program_output();
    const auto lines = tagged_lines(startup_log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[desktop-core] zev_desktop_run returned");
    EXPECT_EQ(lines.back(), "[shell-main] zev_desktop_run returned 0");
}

TEST_F(TarvoShellProgramTest, QuitFromTheTrayMenuOrWithCtrlQEndsTheProgramWithStatusZero) {
    struct Case {
        const char* name;
        std::function<void(const shell::testing::StatusItemAddress&, const std::string& window)> quit;
    };
    const std::vector<Case> cases = {
        {"the tray menu's Quit",
         [&](const auto& item, const std::string&) {
             ASSERT_TRUE(session_->click(item, session_->entry_id(item, "Quit Zev VPN").value_or(-1)));
         }},
        {"Ctrl+Q in the window",
         [&](const auto&, const std::string& window) {
             auto keyed = run_command({"sh", "-c", "xdotool windowfocus --sync " + window + " && xdotool key ctrl+q"});
             ASSERT_TRUE(keyed && keyed->exit_code == 0) << (keyed ? keyed->output : "");
         }},
    };
    std::string last_item;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(config_dir());
        start_program();
        const std::string window = wait_for_window();
        ASSERT_FALSE(window.empty()) << program_output();
        auto item = session_->wait_for_status_item(30s, last_item);
        ASSERT_TRUE(item) << program_output();
        last_item = item->bus_name;
        // The log did not exist: the constructor's line is its first.
        EXPECT_EQ(tagged_lines(startup_log()).front(), "[shell-constructor] executable loaded before main");

        c.quit(*item, window);
        EXPECT_EQ(exit_status(30s), 0) << program_output();
        EXPECT_NE(startup_log().find("[shell-main] status item quit\n"), std::string::npos);
        // Nothing goes to standard error after the "returned" line when the status is 0.
        const std::string output = program_output();
        EXPECT_EQ(output.find("exited with code"), std::string::npos) << output;
        program_.reset();
    }
}

class TarvoShellWithoutTrayTest : public TarvoShellProgramTest {
protected:
    bool with_tray() const override { return false; }
};

// No StatusNotifier host on this desktop: no tray item, but start-up shows the window anyway.
TEST_F(TarvoShellWithoutTrayTest, TheWindowStillOpensAndTheProgramEndsCleanly) {
    start_program();
    ASSERT_FALSE(wait_for_window().empty()) << program_output();
    ASSERT_TRUE(wait_until([&] { return startup_log().find("[shell-main] creating status item\n") != std::string::npos; },
                           10s));
    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(30s), 0) << program_output();
}

}  // namespace
