// The request path through the C entry points: argument checks in their order, decoding,
// the configuration directory check and rule, the command table, the reply's ownership.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop_helper {
namespace {

using testing_support::TempDir;

// Drives the helper through its C entry points and compares the JSON replies as text, so key order
// and wording count as well. ask copies each reply into a std::string and gives the original back
// to the library, which leaves the tests no raw pointer to manage. The RequestPath fixture
// prepares a log directory, a configuration directory and a client identity before each of its
// tests. The tests outside the fixture arrange only the parts their case needs, because they look
// at a missing client, an unusable log or an early disconnect.
std::string ask(const char* config_dir, const char* request) {
    char* reply = zev_desktop_helper_request_json(config_dir, request);
    EXPECT_NE(reply, nullptr);
    std::string text(reply);
    zev_desktop_helper_string_free(reply);
    return text;
}

// The status of a helper with nothing started. It has no device name, as there is no device in the
// state.
const std::string kIdle = R"("status":{"running":false,"http_proxy_running":false,"system_proxy_enabled":false})";

class RequestPath : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TARVO_HELPER_LOG_DIR", (temp_.path() / "log").c_str(), 1);
        std::filesystem::create_directories(config_);
        // The directories made by the test belong to this uid, which is the one the ownership
        // check compares against.
        set_client_identity(::getuid());
    }

    // Declared before config_, whose initialiser reads its path; members are initialised in
    // declaration order.
    TempDir temp_;
    std::filesystem::path config_ = temp_.path() / "config";
};

// Several rows break two rules at once, so the reply shows which check runs first: an empty
// directory with a null request reports the null, but with a malformed request it reports the
// empty directory.
TEST_F(RequestPath, ArgumentChecksAnswerInTheirOrderWithTwoKeys) {
    std::string dir = config_.string();
    struct Case {
        const char* config_dir;
        const char* request;
        std::string reply;
    };
    // Byte positions count from 0 and columns from 1. In "/a\xff" the bad byte is at index 2; the
    // ping object is 18 characters long, so the x after it is at column 19. A cut-off sequence is
    // "incomplete" at the end of the text, but "invalid" when another character follows it.
    const std::vector<Case> cases = {
        {nullptr, nullptr, R"({"ok":false,"message":"config_dir is null"})"},
        {nullptr, R"({"command":"ping"})", R"({"ok":false,"message":"config_dir is null"})"},
        {"", nullptr, R"({"ok":false,"message":"request_json is null"})"},
        {"", R"({"command":"ping"})", R"({"ok":false,"message":"config_dir is empty"})"},
        {"/a\xff", "\xff",
         R"({"ok":false,"message":"config_dir is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"})"},
        {"", "\xc3",
         R"({"ok":false,"message":"config_dir is empty"})"},
        {dir.c_str(), "{\"command\":\"ping\",\"x\":\"\xe2\x82\"}",
         R"({"ok":false,"message":"request_json is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 23"})"},
        {dir.c_str(), "\xe2\x82",
         R"({"ok":false,"message":"request_json is not valid UTF-8: incomplete utf-8 byte sequence from index 0"})"},
        {dir.c_str(), R"({"command":"ping"}x)",
         R"({"ok":false,"message":"failed to decode helper request: trailing characters at line 1 column 19"})"},
        {dir.c_str(), R"({"command":"ping"}
  )",
         R"({"ok":true,"message":"direct TUN helper ready",)" + kIdle + "}"},
        {dir.c_str(), R"({"command":"set_system_proxy","enabled":1})",
         R"({"ok":false,"message":"failed to decode helper request: invalid type: integer `1`, expected a boolean )"
         R"(at line 1 column 42"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(ask(c.config_dir, c.request), c.reply);
    }
}

TEST_F(RequestPath, CommandTableAnswersWhatTheHelperServesAndRefusesTheRest) {
    std::string dir = config_.string();
    struct Case {
        std::string request;
        std::string reply;
    };
    // A command may come as an object or as a one-element array. stop_tun succeeds here through
    // its branch for routes that are not installed.
    const std::vector<Case> cases = {
        {R"({"command":"ping"})", R"({"ok":true,"message":"direct TUN helper ready",)" + kIdle + "}"},
        {R"(["status"])", R"({"ok":true,"message":"status",)" + kIdle + "}"},
        {R"({"command":"protocol_version"})", R"({"ok":true,"message":"protocol version","protocol_version":2})"},
        // Without an engine: nothing to reload, count, list or test; TUN mode is not installed.
        {R"({"command":"test_proxy_latencies"})",
         R"({"ok":false,"message":"proxy latency tests need a running engine: start TUN mode or the system proxy"})"},
        {R"({"command":"reload_config"})", R"({"ok":true,"message":"Runtime is not running"})"},
        {R"({"command":"fake_dns_count"})", R"({"ok":true,"message":"Fake DNS count","fake_dns_count":0})"},
        {R"({"command":"dns_servers"})", R"({"ok":true,"message":"DNS servers","dns_servers":[]})"},
        {R"({"command":"stop_tun"})", R"({"ok":true,"message":"TUN routes are not installed",)" + kIdle + "}"},
        {R"({"command":"snapshot"})",
         R"({"ok":false,"message":"snapshot is a configuration command: the application answers it, not the root )"
         R"(helper"})"},
        {R"({"command":"import_profile","name":"n","url":"file:///etc/shadow"})",
         R"({"ok":false,"message":"import_profile is a configuration command: the application answers it, not the )"
         R"(root helper"})"},
        {R"({"command":"set_no_proxy_entries","values":[]})",
         R"({"ok":false,"message":"set_no_proxy_entries is a configuration command: the application answers it, )"
         R"(not the root helper"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(dir.c_str(), c.request.c_str()), c.reply);
    }
    // Refused configuration commands touched nothing in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(config_));
}

// Checks which spellings of a path are accepted and which part of a refused path the error names.
TEST_F(RequestPath, ConfigurationDirectoryIsCheckedBeforeUseAndNeverCreated) {
    std::filesystem::create_directories(temp_.path() / "real" / "zev");
    std::filesystem::create_symlink(temp_.path() / "real", temp_.path() / "link");
    { std::ofstream(temp_.path() / "file") << "x"; }
    std::filesystem::create_directories(temp_.path() / "other-owner");
    // Giving a directory to another user needs root rights on Linux, so without them the test
    // stops here.
    ASSERT_EQ(::chown((temp_.path() / "other-owner").c_str(), ::getuid() + 4321, ::getgid()), 0);
    const std::string t = temp_.path().string();
    struct Case {
        std::string dir;
        std::optional<std::string> error;  // none: accepted
    };
    // Doubled slashes and "." are accepted, but ".." is refused even where it leads back to the
    // valid directory. For a link or a missing part in the middle, the error names that part and
    // not the whole path. The backslashes around ".." are the JSON escapes as they stand in the
    // raw reply.
    const std::vector<Case> cases = {
        {t + "/config", std::nullopt},
        {t + "//config/./", std::nullopt},
        {t + "/real/zev", std::nullopt},
        {"config", "not an absolute path"},
        {t + "/config/../config", "\\\"..\\\" components are not allowed"},
        {t + "/link/zev", t + "/link is a symbolic link"},
        {t + "/missing/zev", t + "/missing does not exist or is not accessible to the client's user"},
        {t + "/file", t + "/file is not a directory"},
        {t + "/other-owner", t + "/other-owner is not owned by the client's user (uid " + std::to_string(::getuid()) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        std::string reply = ask(c.dir.c_str(), R"({"command":"status"})");
        if (!c.error) {
            EXPECT_TRUE(reply.starts_with(R"({"ok":true,"message":"status")")) << reply;
        } else {
            EXPECT_EQ(reply, R"({"ok":false,"message":"config_dir is not usable: )" + *c.error + "\"}");
        }
    }
    // Creating "missing/zev" would have made this parent as well, so its absence shows that the
    // check only looked.
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "missing"));
}

// Sets no client identity, and the expected reply depends on that: an identity still in force from
// an earlier test in the same process would change it.
TEST(RequestPathWithoutClient, RefusesEveryDirectoryUntilTheClientIsKnown) {
    TempDir temp;
    EXPECT_EQ(ask(temp.path().c_str(), R"({"command":"ping"})"),
              R"({"ok":false,"message":"config_dir is not usable: the helper has no client"})");
}

// A regular file stands where a parent directory is needed, so creating the log directory fails
// even for root. Log set-up happens once per process, so the failure line can be expected only if
// no earlier test has set the log up.
TEST(RequestPathWithoutLog, AFileInPlaceOfTheLogDirectoryLeavesRequestsAnswered) {
    TempDir temp;
    { std::ofstream(temp.path() / "log") << "x"; }
    ::setenv("TARVO_HELPER_LOG_DIR", (temp.path() / "log" / "fenwa.lumoth.Tarvo").c_str(), 1);
    set_client_identity(::getuid());
    // Capturing starts before the boot is recorded, because the start line and the log failure
    // both go to standard error.
    testing::internal::CaptureStderr();
    zev_desktop_helper_record_boot();
    std::string reply = ask(temp.path().c_str(), R"({"command":"protocol_version"})");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, R"({"ok":true,"message":"protocol version","protocol_version":2})");
    EXPECT_TRUE(err.starts_with("zev desktop helper: process started pid=")) << err;
    EXPECT_NE(err.find("zev desktop helper: failed to create log dir " + (temp.path() / "log").string()),
              std::string::npos)
        << err;
}

// The disconnect, the null pointers and the malformed text come before a client is known and have
// no result to check; the later status request shows that the helper still answers and is idle.
TEST(RequestPathDisconnect, BeforeAnyRequestOnlyLogsAndLaterRequestsStillWork) {
    TempDir temp;
    ::setenv("TARVO_HELPER_LOG_DIR", (temp.path() / "log").c_str(), 1);
    zev_desktop_helper_client_disconnected();
    zev_desktop_helper_string_free(nullptr);
    zev_desktop_helper_session_opened(nullptr);
    zev_desktop_helper_session_opened("\xff");
    set_client_identity(::getuid());
    EXPECT_EQ(ask(temp.path().c_str(), R"({"command":"status"})"), R"({"ok":true,"message":"status",)" + kIdle + "}");
    zev_desktop_helper_client_disconnected();
}

// Trailing slashes, doubled slashes and "." make no difference. "zev" against "zev2" rules out a
// plain prefix comparison, and a relative path never equals the absolute one with the same parts.
TEST(SameDirectory, ComparesComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"/home/u/.config/zev", "/home/u/.config/zev/", true},
        {"/home/u/.config/zev", "/home//u/./.config/zev", true},
        {"/home/u/.config/zev", "/home/u/.config/zev2", false},
        {"/home/u/.config/zev", "home/u/.config/zev", false},
        {"/home/u/.config/zev", "/home/u/.config", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_directory(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace desktop_helper
