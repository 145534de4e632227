// The desktop core's start-up without a window: the start-up log, what the services start
// with, and zev_desktop_run's directory handling on a machine without a display.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/core/startup.hpp"
#include "desktop/core/zev_desktop.h"
#include "desktop_config_service/handle_request.hpp"
#include "testing_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// Nothing the core starts reaches past this machine: the update check finds nothing here.
void keep_update_check_local() { setenv("ZEV_UPDATE_URL", "https://127.0.0.1:1/latest/linux/update.json", 1); }

// The messages of the core's lines, in order.
std::vector<std::string> core_messages(const std::string& log) {
    // The pattern needs a timestamp with nine decimals and the core's tag, so lines written by
    // others are dropped from the result.
    static const std::regex core_line(R"(^\d+\.\d{9} \[desktop-core\] (.*)$)");
    std::vector<std::string> messages;
    std::istringstream lines(log);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, core_line)) {
            messages.push_back(match[1]);
        }
    }
    return messages;
}

TEST(DesktopStartupTest, TheStartupLogIsOnlyAppendedToAndLivesInAPrivateDirectory) {
    testing_support::TempDir dir;
    // Two levels are missing here, so the first append has to create the parent as well as the
    // directory itself.
    const fs::path config = dir.path() / "a" / "zev";
    desktop::append_startup_log(config, "first");
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    // The mask drops the file type bits; what is left must be exactly 0700, with nothing for group
    // or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Whatever the file held stays, even a last line without its line feed.
    std::ofstream(config / "shell-startup.log", std::ios::app) << "kept";
    // The unfinished "kept" must be closed before the new text, and no blank line may appear
    // between the two.
    desktop::append_startup_line(config, "\nshell line\n");
    desktop::append_startup_log(config, "second");
    const std::string log = read_file(config / "shell-startup.log").value_or("");
    EXPECT_NE(log.find("[desktop-core] first\nkept\nshell line\n"), std::string::npos) << log;
    // Finding "second" here also shows that it began on a line of its own, since the pattern has
    // to match a whole line.
    EXPECT_EQ(core_messages(log), (std::vector<std::string>{"first", "second"}));
}

TEST(DesktopStartupTest, TheServicesStartWithTheStoresProfilesAndTheIgnoredVersions) {
    keep_update_check_local();
    testing_support::TempDir dir;
    const fs::path profile = dir.path() / "profile.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import reads it.
    std::ofstream(profile) << "[Proxy]\nHK = ss, hk.example.test, 8388, encrypt-method=aes-128-gcm, password=pw\n";

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool expected;
    };
    // In the last case a directory stands where the database file belongs: opening the store
    // fails, yet the start must still deliver its services and report no profiles.
    const std::vector<Case> cases = {
        {"a new store", [](const fs::path&) {}, false},
        {"a store with a profile",
         [&](const fs::path& config) {
             // A failed ASSERT leaves only this lambda, not the test, so the loop would still go
             // on to the checks below.
             auto imported = desktop_config_service::handle_request(
                 config, {desktop_helper_ipc::HelperRequest::ImportProfile{"Sub", "file://" + profile.string()}});
             ASSERT_TRUE(imported && imported->ok) << (imported ? imported->message : "no reply");
         },
         true},
        {"a store that cannot be opened", [](const fs::path& config) { fs::create_directories(config / "vpn.db"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path config = dir.path() / c.name;
        c.prepare(config);
        // The first case prepares nothing, and an ofstream does not create missing directories;
        // where the directory exists already this does nothing.
        fs::create_directories(config);
        std::ofstream(config / "update-ignored.json") << R"({"versions": ["1.0.6"]})";
        const desktop::DesktopServices services = desktop::start_desktop_services(config);
        EXPECT_EQ(services.has_profiles_at_start, c.expected);
        EXPECT_EQ(services.config_dir, config);
        // Both pointers are checked with ASSERT because the update state is dereferenced further
        // down.
        ASSERT_TRUE(services.update && services.client);
        EXPECT_FALSE(services.connected->load());
        EXPECT_EQ(services.update->read().ignored_versions, std::vector<std::string>{"1.0.6"});
    }
}

TEST(DesktopStartupTest, AStaleWindowStateIsGoneAfterStartUp) {
    keep_update_check_local();
    testing_support::TempDir dir;
    setenv("TMPDIR", dir.path().c_str(), 1);
    // GLib reads TMPDIR on the first call and keeps the answer for the process. Asking GLib,
    // rather than using dir directly, still gives the right place if an earlier call has already
    // fixed it.
    const fs::path tmp = g_get_tmp_dir();
    fs::create_directories(tmp);
    std::ofstream(tmp / "window-state.json") << "{}";
    desktop::start_desktop_services(dir.path() / "config");
    EXPECT_FALSE(fs::exists(tmp / "window-state.json"));
    unsetenv("TMPDIR");
}

// The display is missing, so the core stops before the window: its lines show where it
// worked, and the status says it could not run.
TEST(DesktopStartupTest, ZevDesktopRunUsesTheDirectoryItIsGivenOrTheDefault) {
    keep_update_check_local();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}) {
        unsetenv(name);
    }
    testing_support::TempDir dir;
    const fs::path cwd = fs::current_path();
    // The default directory is relative when HOME is missing, so the test moves into the temporary
    // directory to keep the log out of the real working directory.
    fs::current_path(dir.path());

    struct Case {
        const char* name;
        std::optional<std::string> argument;
        fs::path expected_dir;
    };
    // The literals are split before "dir" because d is a hexadecimal digit and would otherwise be
    // read as part of the escape.
    const std::vector<Case> cases = {
        // An invalid byte becomes U+FFFD in the directory's name.
        {"a name with an invalid byte", (dir.path() / "bad\xff" "dir").string(), dir.path() / "bad\xEF\xBF\xBD" "dir"},
        // No directory, no HOME: the default under the working directory.
        {"no directory and no HOME", std::nullopt, dir.path() / ".config" / "zev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(zev_desktop_run(c.argument ? c.argument->c_str() : nullptr), 1);
        // The whole sequence is compared, so a missing, extra or reordered line fails. The last
        // entry shows that control came back to the entry point instead of the process exiting.
        const std::vector<std::string> expected = {
            "zev_desktop_run entered",   "run_app_with_config_dir entered", "launching the user interface",
            "cannot open the display",   "zev_desktop_run returned",
        };
        EXPECT_EQ(core_messages(read_file(c.expected_dir / "shell-startup.log").value_or("")), expected);
    }
    // The working directory belongs to the whole process, so later tests need the old one back.
    fs::current_path(cwd);
}

}  // namespace
