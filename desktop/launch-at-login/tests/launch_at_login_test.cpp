/*
 * Checks the autostart entry as exact text, through a real launcher, and by its effect on the file
 * system when it is turned on and off. The fixture points HOME at a temporary folder and unsets
 * XDG_CONFIG_HOME, so its tests work on an entry of their own instead of the user's. Single tests
 * put further overrides on top, and these are undone in reverse order as scopes end. The
 * environment belongs to the whole process, so these tests must not run at the same time on
 * several threads of one process.
 */
#include "desktop/launch_at_login/launch_at_login.hpp"

#include <gio/gdesktopappinfo.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the test's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The value is copied, because the pointer from getenv may stop being valid once the
        // variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a newer override.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty means that the variable was unset. A variable set to an empty string is held as an
    // empty string and restored as such.
    std::optional<std::string> old_;
};

class LaunchAtLoginTest : public ::testing::Test {
protected:
    // Spelled out in full rather than taken from autostart_entry_path, so that a change to the
    // folder or the label makes the tests fail.
    fs::path entry() const { return home_.path() / ".config" / "autostart" / "fenwa.lumoth.ZevVPN.login.desktop"; }

    // Must be declared before home_env_, whose initializer uses its path. Destruction runs the
    // other way, so HOME is restored before the folder is removed.
    testing_support::TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().c_str()};
    ScopedEnv xdg_env_{"XDG_CONFIG_HOME", nullptr};
};

// Every character the Exec rules treat specially, and the key file's own escapes.
TEST(AutostartEntryTest, GoldenContent) {
    // The quote, backtick and dollar each gain two backslashes in the file and the backslash
    // becomes four, while the space, '&' and the single quote need nothing inside double quotes.
    EXPECT_EQ(autostart_entry_content("/opt/Zev VPN/a\"b`c$d\\e&'g/TarvoShell"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zev VPN\n"
              "Exec=\"/opt/Zev VPN/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e&'g/TarvoShell\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(autostart_exec_value("/usr/lib/tarvo/TarvoShell"), "\"/usr/lib/tarvo/TarvoShell\"");
    // The percent sign selects the shell form. Its script goes through the same quoting as the
    // path, which is why the quotes and the dollar of "$0" carry backslashes too.
    EXPECT_EQ(autostart_exec_value("/opt/100%/TarvoShell"),
              "/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"/opt/100%%/TarvoShell\"");
    EXPECT_EQ(quote_exec_argument("a\nb\tc"), "\"a\\nb\\tc\"");
}

// The entry passes the validator, and the session's launcher (GLib's, as GNOME uses) runs
// exactly the program at the awkward path: it writes its own path into a marker file.
TEST_F(LaunchAtLoginTest, EntryRunsExactlyTheProgramAtAnAwkwardPath) {
    // The first name has no '%' and is run directly; the second takes the route through /bin/sh.
    for (const char* name : {"Zev VPN \"q\" $HOME `id` \\x 'y' ;&|<>*?#()~", "100% %u %%f"}) {
        SCOPED_TRACE(name);
        const fs::path program = home_.path() / name / "TarvoShell";
        fs::create_directories(program.parent_path());
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before anything tries to run it.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$LAUNCH_MARKER\"\n";
        fs::permissions(program, fs::perms::owner_all);
        ASSERT_TRUE(enable_launch_at_login(program));

        ASSERT_TRUE(testing_support::have_program("desktop-file-validate"))
            << "scripts/install-deps installs desktop-file-utils";
        auto validated = testing_support::run_command({"desktop-file-validate", entry().string()});
        ASSERT_TRUE(validated);
        EXPECT_EQ(validated->exit_code, 0) << validated->output;
        EXPECT_EQ(validated->output, "");

        const fs::path marker = home_.path() / "marker";
        // Clears the marker of the previous round, so that what is read below was written by this
        // launch.
        fs::remove(marker);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        ASSERT_NE(info, nullptr);
        GAppLaunchContext* launch = g_app_launch_context_new();
        // Sets the variable for the launched program only; the test's own environment stays as it
        // is.
        g_app_launch_context_setenv(launch, "LAUNCH_MARKER", marker.c_str());
        GPid pid = 0;
        GError* error = nullptr;
        // The flag leaves the child for this process to wait on, and the callback hands its
        // process id out through the pointer to pid. Without both, the waitpid below would have
        // nothing to collect.
        const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
            info, nullptr, launch, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
            [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid, &error);
        // Released before the assertions, which may return from the test early.
        g_object_unref(launch);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error ? error->message : "");
        ASSERT_GT(pid, 0);
        int status = 0;
        // Waiting comes before reading the marker, since the program may still be writing it until
        // it exits. In the shell form exec keeps the process id, so this is still the status of
        // the program itself.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(testing_support::read_file(marker), program.string());
    }
}

TEST_F(LaunchAtLoginTest, EnableWritesTheEntryForThisProgramAndTwiceRewritesIt) {
    EXPECT_FALSE(launch_at_login_enabled());
    ASSERT_TRUE(enable_launch_at_login());  // the autostart folder does not exist yet
    EXPECT_TRUE(launch_at_login_enabled());
    const auto first = testing_support::read_file(entry());
    ASSERT_TRUE(first);
    // The running program is the test binary, so the expected path is read from the same link.
    EXPECT_EQ(*first, autostart_entry_content(fs::read_symlink("/proc/self/exe")));

    ASSERT_TRUE(enable_launch_at_login());
    EXPECT_EQ(testing_support::read_file(entry()), first);

    ASSERT_TRUE(disable_launch_at_login());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(launch_at_login_enabled());
    // Absent already: still a success.
    ASSERT_TRUE(disable_launch_at_login());
}

TEST_F(LaunchAtLoginTest, EntryPathFollowsXdgConfigHome) {
    struct Case {
        const char* xdg_config_home;  // relative to the temporary folder; nullptr: unset
        fs::path expected;            // likewise
    };
    const Case cases[] = {
        {nullptr, ".config/autostart/fenwa.lumoth.ZevVPN.login.desktop"},
        {"xdg", "xdg/autostart/fenwa.lumoth.ZevVPN.login.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_config_home ? c.xdg_config_home : "unset");
        // Declared outside the condition so that the string still exists when ScopedEnv takes its
        // c_str().
        std::optional<std::string> value;
        if (c.xdg_config_home) value = (home_.path() / c.xdg_config_home).string();
        // Overrides the fixture's unset variable for one round and puts that state back at the end
        // of the loop body.
        ScopedEnv xdg("XDG_CONFIG_HOME", value ? value->c_str() : nullptr);
        EXPECT_EQ(autostart_entry_path(), home_.path() / c.expected);
    }
    // A relative value is not a directory by the XDG rules and is ignored.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    // The expected path is the one under HOME, the same as with the variable unset.
    EXPECT_EQ(autostart_entry_path(), entry());
}

TEST_F(LaunchAtLoginTest, HomeUnsetFailsBothWaysAndReadsAsOff) {
    // The fixture has already unset XDG_CONFIG_HOME, so without HOME there is no source left for
    // the path.
    ScopedEnv no_home("HOME", nullptr);
    auto enabled = enable_launch_at_login();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().what(), "HOME is not set");
    auto disabled = disable_launch_at_login();
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().what(), "HOME is not set");
    EXPECT_FALSE(launch_at_login_enabled());
}

// What stands in the way decides the error; each text names the path and the system's reason.
TEST_F(LaunchAtLoginTest, FailuresNameThePathAndTheReason) {
    const fs::path config = home_.path() / ".config";
    const fs::path autostart = config / "autostart";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool enable;
        std::string error;
    };
    // The lambdas only describe the obstacle; each runs in the loop, after the folder has been
    // cleared. The first blocks the creation of the folder, the second the opening of the entry
    // for writing, and the third the unlink, which on Linux refuses a directory with "Is a
    // directory" whether or not it has content.
    const Case cases[] = {
        {"autostart folder is a file", [&] { fs::create_directories(config); std::ofstream(autostart) << "x"; }, true,
         "failed to create autostart dir " + autostart.string() + ": Not a directory"},
        {"entry is a folder", [&] { fs::create_directories(entry()); }, true,
         "failed to write " + entry().string() + ": Is a directory"},
        {"entry is a folder with content", [&] { fs::create_directories(entry() / "x"); }, false,
         "failed to remove " + entry().string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the obstacle of the previous case, which would otherwise get in the way of the
        // next: a file named autostart would keep the entry's folder from being created.
        fs::remove_all(config);
        c.arrange();
        auto result = c.enable ? enable_launch_at_login("/usr/bin/TarvoShell") : disable_launch_at_login();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().what(), c.error);
    }
}

}  // namespace
}  // namespace desktop
