/*
 * Checks the log and socket paths that the helper's path functions return. Tests that depend on an
 * environment variable set it through a scope guard, so the path must be computed while that guard
 * is alive. The per-user tests also look at the real /run/user.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop_helper_ipc/paths.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop_helper_ipc {
namespace {

// Sets an environment variable for one test and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before the change below, since setenv may invalidate getenv's pointer; an empty
        // optional means the variable was unset.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not copied, so the name must outlive the guard; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HelperPaths, LogFileIsInTheSystemLogDirectory) {
    EXPECT_EQ(helper_log_path(), "/var/log/fenwa.lumoth.Tarvo/helper.log");
}

TEST(HelperPaths, SocketIsInTheRootRuntimeDirectoryUnlessOverridden) {
    struct Case {
        const char* override_value;
        const char* expected;
    };
    // Null unsets the variable and "" sets it empty; both must give the default path.
    const Case cases[] = {
        {nullptr, "/run/fenwa.lumoth.Tarvo/helper.sock"},
        {"", "/run/fenwa.lumoth.Tarvo/helper.sock"},
        {"/tmp/tarvo-test/helper.sock", "/tmp/tarvo-test/helper.sock"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TARVO_HELPER_SOCKET", c.override_value);
        EXPECT_EQ(helper_socket_path(), c.expected) << (c.override_value ? c.override_value : "(unset)");
    }
}

TEST(HelperPaths, PerUserSocketFallsBackToTheTemporaryDirectory) {
    testing_support::TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().c_str());
    // No run directory exists for this user id.
    ASSERT_FALSE(std::filesystem::exists("/run/user/4000000501"));
    // The id exceeds 2147483647, so a signed 32-bit conversion would break the expected name.
    EXPECT_EQ(socket_path_for_uid(4000000501u), tmp.path() / "zev-vpn-helper-4000000501.sock");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // nothing created
}

TEST(HelperPaths, PerUserSocketUsesTheUsersRunDirectoryWhenItExists) {
    std::optional<std::filesystem::path> run_dir;
    std::error_code error;
    // With the error code, a missing /run/user yields no entries instead of throwing, which leads
    // to the skip.
    for (const auto& entry : std::filesystem::directory_iterator("/run/user", error)) {
        if (entry.is_directory()) run_dir = entry.path();
    }
    if (!run_dir) {
        GTEST_SKIP() << "no /run/user/<uid> directory on this machine";
    }
    // The directory name is the id: /run/user/1000 gives 1000.
    auto uid = static_cast<std::uint32_t>(std::stoul(run_dir->filename().string()));
    EXPECT_EQ(socket_path_for_uid(uid), *run_dir / "zev-vpn-helper.sock");
}

}  // namespace
}  // namespace desktop_helper_ipc
