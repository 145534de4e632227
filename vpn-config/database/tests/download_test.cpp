/*
 * Runs the download functions against a local HTTP server and checks the body or the error text
 * they return. The fixture writes the served files and starts a new server for each test, and
 * expect_outcome then judges one result against either an exact body or the start of an error. The
 * last test only looks at URL strings and needs no server.
 */
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configdb_http_server.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/database/download.hpp"

namespace vpn_config {
namespace {

using ::testing::StartsWith;

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(temp_.path() / "profile.txt") << "[Proxy]\nA = ss, a.test, 1, password=p\n";
        // The byte E9 opens a three-byte UTF-8 sequence that "z" cannot continue, so the text
        // turns invalid at index 2, the position ProfileTextMustBeUtf8 expects in the message.
        std::ofstream(temp_.path() / "latin1.txt") << "ab\xe9z";
        std::ofstream(temp_.path() / "secret.txt") << "local secret";
        auto server = testing::TestHttpServer::start(temp_.path());
        // A fatal failure in SetUp keeps the test body from running, so url() can use server_
        // without a check.
        ASSERT_TRUE(server) << server.error().message;
        server_.emplace(std::move(*server));
    }

    std::string url(const std::string& path) const { return server_->url(path); }

    testing_support::TempDir temp_;
    // Empty until SetUp fills it, because a server can only come from start. It is declared after
    // temp_ and so destroyed first: the server stops before the directory it serves goes away.
    std::optional<testing::TestHttpServer> server_;
};

// Either the body or the start of the error text.
struct Expected {
    std::optional<std::string> body;
    std::string error_prefix;
};

void expect_outcome(const common::Result<std::string>& got, const Expected& expected) {
    // An empty body is a success of its own, so the choice hangs on whether `body` is set: {"",
    // ""} expects a reply without content, while nullopt expects an error.
    if (expected.body) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, *expected.body);
    } else {
        ASSERT_FALSE(got) << "body of " << got->size() << " bytes";
        EXPECT_THAT(got.error().message, StartsWith(expected.error_prefix));
    }
}

TEST_F(Download, HttpOutcomes) {
    struct Case {
        std::string label;
        std::string url;
        Expected expected;
        // The cap must be reached before the time-out, however slow a loaded machine serves.
        std::chrono::milliseconds timeout = kDownloadTimeout;
    };
    const std::string profile = "[Proxy]\nA = ss, a.test, 1, password=p\n";
    const std::string port = std::to_string(server_->port());
    // The number in brackets is libcurl's error code, and 1 stands for an unsupported protocol.
    // The cap of 33554432 bytes is 32 MiB. In the redirect cases the status of the last reply
    // decides, not that of the redirects on the way.
    const std::vector<Case> cases = {
        {"plain file", url("/files/profile.txt"), {profile, ""}},
        {"redirect chain", url("/redirect/3/files/profile.txt"), {profile, ""}},
        {"not found", url("/status/404"), {std::nullopt, "http status error: 404"}},
        {"server error after redirect", url("/redirect/2/status/500"), {std::nullopt, "http status error: 500"}},
        {"upper-case scheme is still judged",
         "HTTP://127.0.0.1:" + port + "/status/404",
         {std::nullopt, "http status error: 404"}},
        {"empty body", url("/empty"), {"", ""}},
        {"body over the cap",
         url("/large"),
         {std::nullopt, "request failed: response body exceeds 33554432 bytes"},
         std::chrono::seconds(120)},
        {"redirect to a local file is refused", url("/redirect-to-file"), {std::nullopt, "request failed: [1] "}},
        {"other schemes are refused", "ftp://127.0.0.1:" + port + "/x", {std::nullopt, "request failed: [1] "}},
        {"user agent", url("/user-agent"), {"Surge iOS/3652", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_outcome(get_url_content(c.url, c.timeout), c.expected);
    }
}

TEST_F(Download, SlowBodyHitsTheTimeOut) {
    // The short limit replaces the default to keep the test quick; 28 is libcurl's code for a
    // time-out.
    expect_outcome(get_url_content(url("/slow"), std::chrono::milliseconds(500)),
                   {std::nullopt, "request failed: [28] Timeout was reached"});
}

TEST_F(Download, LocalFilesOnlyWhereAllowed) {
    const std::string file_url = "file://" + (temp_.path() / "secret.txt").string();
    struct Case {
        std::string label;
        std::string url;
        AllowedSchemes schemes;
        Expected expected;
    };
    // The first and third case ask for the same file and differ only in the schemes allowed, so
    // the refusal cannot come from the file itself. Code 37 means libcurl could not read a file,
    // whereas code 1 means the scheme was turned down.
    const std::vector<Case> cases = {
        {"file the user named", file_url, AllowedSchemes::WebAndFile, {"local secret", ""}},
        {"missing file",
         "file://" + (temp_.path() / "none").string(),
         AllowedSchemes::WebAndFile,
         {std::nullopt, "request failed: [37] "}},
        {"file named inside downloaded text",
         file_url,
         AllowedSchemes::WebOnly,
         {std::nullopt, "request failed: [1] "}},
        {"web url inside downloaded text", url("/files/secret.txt"), AllowedSchemes::WebOnly, {"local secret", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_outcome(get_url_content(c.url, kDownloadTimeout, c.schemes), c.expected);
    }
}

TEST_F(Download, ProfileTextMustBeUtf8) {
    // The same bytes would pass get_url_content, which hands them on unchecked; the UTF-8 rule
    // belongs to fetch_profile_text. A failed download keeps its own error.
    expect_outcome(fetch_profile_text(url("/files/latin1.txt")),
                   {std::nullopt, "invalid utf8 in response: invalid utf-8 sequence of 1 bytes from index 2"});
    expect_outcome(fetch_profile_text(url("/empty")), {"", ""});
    expect_outcome(fetch_profile_text(url("/status/404")), {std::nullopt, "http status error: 404"});
}

TEST_F(Download, CallsOnSeveralThreadsAreIndependent) {
    // Each thread also passes libcurl's one-time global set-up at the same moment.
    std::vector<common::Result<std::string>> results(4, common::fail("not run"));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string path = i % 2 ? "/files/secret.txt" : "/status/404";
        // The index and the finished URL are copied into the thread, as the loop variables are
        // gone or changed by the time it runs; `results` can be a reference because all threads
        // are joined before it is read.
        threads.emplace_back([&results, i, target = url(path)] { results[i] = get_url_content(target, kDownloadTimeout); });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Odd slots expect a body and even ones an error, so results swapped between neighbouring
        // threads would be noticed.
        expect_outcome(results[i], i % 2 ? Expected{"local secret", ""} : Expected{std::nullopt, "http status error: 404"});
    }
}

TEST(FetchableUrl, OnlyThreeExactSchemes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://", true},   {"https://x", true}, {"file:///a/very/long/path", true},
        {"HTTP://x", false}, {"ftp://x", false},  {"http:/", false},
        {"", false},         {"file:/", false},
    };
    for (const auto& [text, fetchable] : cases) EXPECT_EQ(is_fetchable_url(text), fetchable) << text;
}

}  // namespace
}  // namespace vpn_config
