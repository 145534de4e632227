// The updater against a local HTTPS server with a test CA: manifest checks with their exact
// texts, periodic and one-shot checks, and the install with its refusals, progress, the
// installer's argument vector and the relaunch.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/updater/updater.hpp"
#include "update_server.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;

// Runs the updater's fetch, check and install functions for real and judges them by what they
// leave behind: the shared update state, the server's request log and files in a temporary folder.
// The base fixture starts the server and owns that state; the install fixture adds shell scripts
// in place of the package installer and the relaunched program. A test serves a body, calls the
// function directly or on a jthread, then reads a snapshot of the state. Outcomes that arrive from
// another thread or process are polled for with a deadline.
void write(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << text;
    // The temporary stream is closed at the end of the previous statement, so a script is complete
    // and no longer open for writing before it becomes executable. Setting the mode explicitly
    // also keeps the umask out of it.
    fs::permissions(path, mode);
}

// The condition is tested before the clock, so one that already holds returns at once, and one
// that comes true during the last sleep still counts. Callers may give `done` side effects, as it
// runs about every 5 ms on the calling thread.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two lower-case digits per byte, zero-padded, so the 32 bytes of SHA-256 give 64 characters;
    // byte 10 becomes "0a".
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string manifest_json(std::string_view version, std::uint64_t build = 0) {
    // Doubled braces are fmt's escape for literal ones. The version goes in unescaped, so callers
    // pass text that needs no JSON escaping.
    return fmt::format(R"({{"version":"{}","build":{},"notes":"n"}})", version, build);
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from this function alone; gtest then leaves out the test body, but an
        // overriding SetUp carries on unless it checks.
        if (auto missing = update_test::UpdateServer::missing_program()) GTEST_SKIP() << *missing << " is not installed";
        auto server = update_test::UpdateServer::start(dir_.path());
        ASSERT_TRUE(server.has_value()) << server.error().what();
        server_ = std::move(*server);
        www_ = server_->www();
        options_.ca_file = server_->ca_file();
    }

    std::string url(std::string_view path) const { return server_->url(path); }
    void serve(std::string_view path, std::string_view body, std::optional<int> status = std::nullopt) {
        server_->serve(path, body, status);
    }
    std::vector<std::string> requests() const { return server_->requests(); }

    // Shared ownership, because the check and install functions are given the pointer and some run
    // on their own thread.
    std::shared_ptr<SharedUpdateState> state_ = std::make_shared<SharedUpdateState>();
    // Declared before `server_` and so destroyed after it: the server goes away before the folder
    // it serves from is removed.
    testing_support::TempDir dir_;
    fs::path www_;
    std::unique_ptr<update_test::UpdateServer> server_;
    FetchOptions options_;
};

TEST_F(UpdaterTest, FetchManifestGivesTheManifestOrTheExactReason) {
    serve("update.json", manifest_json("1.0.6", 408));
    auto fetched = fetch_manifest(url("update.json"), options_);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().what();
    EXPECT_EQ(fetched->version, "1.0.6");
    EXPECT_EQ(fetched->build, 408u);
    // A logged request is the path, a tab and the User-Agent header, so this also pins how the
    // updater names itself.
    EXPECT_EQ(requests().back(), fmt::format("/update.json\tzev-vpn/{}", APP_VERSION));

    // Redirects are followed; a 304 is still not the manifest.
    write(www_ / "moved", "");
    // The server takes the reply's status and Location header from side files named after the
    // served path.
    write(www_ / "moved.status", "302");
    write(www_ / "moved.location", url("update.json"));
    EXPECT_TRUE(fetch_manifest(url("moved"), options_).has_value());

    const std::string long_body(2000, 'x');
    serve("not-modified", "", 304);
    serve("error", "oops", 500);
    // The bad byte follows the 12 bytes {"version":" (indexes 0 to 11), which is why the expected
    // text names index 12.
    serve("not-utf8", "{\"version\":\"\xff\"}");
    serve("no-version", R"({"build":1})");
    // 2000 bytes is meant to exceed `kMaxBodyInError`, so that the quoted body is cut there and
    // ends in an ellipsis.
    serve("html", long_body);
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not-modified", "unexpected status 304 from " + url("not-modified")},
        {"error", "unexpected status 500 from " + url("error")},
        {"absent", "unexpected status 404 from " + url("absent")},
        {"not-utf8", "response is not utf-8: invalid utf-8 sequence of 1 bytes from index 12"},
        {"no-version", R"(parse manifest: missing field `version`; body={"build":1})"},
        {"html", "parse manifest: expected value at line 1 column 1; body=" + long_body.substr(0, kMaxBodyInError) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto failed = fetch_manifest(url(c.path), options_);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().what(), c.error);
    }

    // Network and trust failures.
    auto closed = fetch_manifest(fmt::format("https://127.0.0.1:{}/x", testing_support::free_tcp_port()), options_);
    // Nothing is expected to listen on a port just reported free, so the connection fails before
    // there is an HTTP status. Only the prefix is compared, since the rest comes from the network
    // layer.
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().what().starts_with("request failed: ")) << closed.error().what();
    // Default options carry no `ca_file`, so the server's certificate chains to a CA the client
    // does not know. The same URL succeeded above with `options_`.
    auto untrusted = fetch_manifest(url("update.json"), FetchOptions{});
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().what().starts_with("request failed: ")) << untrusted.error().what();
    // A scheme other than HTTPS must be refused even where the file exists, and is reported like a
    // failed request.
    auto local_file = fetch_manifest("file:///etc/hostname", options_);
    ASSERT_FALSE(local_file.has_value());
    EXPECT_TRUE(local_file.error().what().starts_with("request failed: ")) << local_file.error().what();
}

TEST_F(UpdaterTest, PeriodicCheckRepeatsAndKeepsTheLastManifestOnFailure) {
    serve("update.json", manifest_json("1.0.6"));
    // Starts from a failed install to show that a successful check puts the phase back to Idle.
    set_install_state(*state_, install_phase::Failed{"earlier"});
    // jthread passes its own stop token to the lambda. Should an ASSERT return early, the
    // destructor requests the stop and joins, so the checker does not outlive the locals it
    // captures by reference.
    std::jthread checker([&](std::stop_token stop) {
        update_check_thread(url("update.json"), 50ms, state_, options_, stop);
    });
    const auto latest_is = [&](std::string_view version) {
        return wait_until([&] {
            auto s = state_->read();
            return s.latest && s.latest->version == version;
        });
    };
    ASSERT_TRUE(latest_is("1.0.6"));
    EXPECT_TRUE(std::holds_alternative<install_phase::Idle>(state_->read().install));
    serve("update.json", manifest_json("1.0.7"));
    // The checker was not restarted, so seeing 1.0.7 proves that a second round ran.
    ASSERT_TRUE(latest_is("1.0.7"));

    serve("update.json", "", 503);
    ASSERT_TRUE(wait_until([&] { return state_->read().last_error.has_value(); }));
    const UpdateState failed = state_->read();
    EXPECT_EQ(failed.last_error, "unexpected status 503 from " + url("update.json"));
    EXPECT_EQ(failed.latest->version, "1.0.7");
    checker.request_stop();
    // Joining first means no round can be under way when `checking` is read.
    checker.join();
    EXPECT_FALSE(state_->read().checking);
}

TEST_F(UpdaterTest, OneShotCheckRunsOnceAndNeverBesideAnother) {
    serve("update.json", manifest_json("2.0"));
    // Stands in for a check running elsewhere. The call must then return without a request and
    // without touching `latest`.
    state_->modify([](UpdateState& s) { s.checking = true; });
    update_check_once_thread(url("update.json"), state_, options_);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(state_->read().latest.has_value());

    state_->modify([](UpdateState& s) {
        s.checking = false;
        s.last_error = "old";
    });
    // The same call now goes through: one request in total, the old error cleared and `checking`
    // reset at the end.
    update_check_once_thread(url("update.json"), state_, options_);
    const UpdateState s = state_->read();
    EXPECT_EQ(requests().size(), 1u);
    ASSERT_TRUE(s.latest.has_value());
    EXPECT_EQ(s.latest->version, "2.0");
    EXPECT_FALSE(s.checking);
    EXPECT_FALSE(s.last_error.has_value());
    EXPECT_TRUE(update_available(s));

    // Without an interval the periodic body checks once and returns.
    serve("update.json", manifest_json("2.1"));
    // Runs on the test's own thread with no stop token, so a body that looped here would hang the
    // test.
    update_check_thread(url("update.json"), std::nullopt, state_, options_);
    EXPECT_EQ(state_->read().latest->version, "2.1");
}

TEST_F(UpdaterTest, ChecksFillTheStateThatDecidesAvailability) {
    const std::string newer = std::string(APP_VERSION) + ".1";
    serve("newer.json", manifest_json(newer));
    // The higher build number must not make a lower version count as an update.
    serve("older.json", manifest_json("0.9", APP_BUILD + 1));
    serve("ignored.json", manifest_json("9.9.9"));
    serve("bad.json", R"({"version":"1.0.6","version":"1.0.7"})");
    struct Case {
        std::string location;
        std::optional<std::string> latest;  // the manifest's version after the check
        bool available;
        std::string error;  // last_error, or its start for network errors
    };
    // The order matters, as all cases share one state: the three failing checks expect "9.9.9"
    // because the third case left it there.
    const std::vector<Case> cases = {
        {url("newer.json"), newer, true, ""},
        {url("older.json"), "0.9", false, ""},
        {url("ignored.json"), "9.9.9", false, ""},
        {url("absent.json"), "9.9.9", false, "unexpected status 404 from " + url("absent.json")},
        {url("bad.json"), "9.9.9", false,
         R"(parse manifest: duplicate field `version`; body={"version":"1.0.6","version":"1.0.7"})"},
        {fmt::format("https://127.0.0.1:{}/u.json", testing_support::free_tcp_port()), "9.9.9", false,
         "request failed: "},
    };
    state_->modify([](UpdateState& s) { s.ignored_versions = {"9.9.9"}; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        update_check_once_thread(c.location, state_, options_);
        const UpdateState s = state_->read();
        EXPECT_FALSE(s.checking);
        EXPECT_EQ(s.latest ? std::optional(s.latest->version) : std::nullopt, c.latest);
        EXPECT_EQ(update_available(s), c.available);
        // Every string starts with "", so this says nothing for the successful cases; the next
        // check covers them by requiring that no error is set.
        EXPECT_TRUE(s.last_error.value_or("").starts_with(c.error)) << s.last_error.value_or("");
        EXPECT_EQ(s.last_error.has_value(), !c.error.empty());
    }
}

class UpdateInstallTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // A skip or fatal failure in the base returns only from the base. Going on would leave
        // `www_` empty, and "pkg" would be created in the working directory.
        if (IsSkipped() || HasFatalFailure()) return;
        temp_ = dir_.path() / "tmp";
        fs::create_directories(temp_);
        fs::create_directories(www_ / "pkg");
        installer_ = dir_.path() / "fake-installer";
        // Writes its arguments one per line, then copies the second, the package after "-i", to
        // installed.deb. With a file named "fail" present it prints a padded message to stderr and
        // exits 3.
        write(installer_,
              fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/installer-args'\ncp \"$2\" '{0}/installed.deb'\n"
                          "if [ -e '{0}/fail' ]; then echo ' dpkg: error ' >&2; exit 3; fi\n",
                          dir_.path().string()),
              fs::perms(0755));
        relaunch_ = dir_.path() / "relaunch";
        write(relaunch_, fmt::format("#!/bin/sh\necho \"$1\" > '{}/relaunched'\n", dir_.path().string()), fs::perms(0755));
        install_.fetch = options_;
        install_.installer = {installer_.string(), "-i"};
        install_.temp_root = temp_;
        install_.relaunch = {relaunch_.string(), "--after-update"};
        install_.restart_delay = 0ms;
        // Replaces the real exit, which would end the test program, with a flag the test can read.
        install_.exit_process = [this] { exited_ = true; };
    }

    // The digest is the caller's choice and is not checked against `body`, so a test can serve a
    // package that does not match its manifest.
    UpdateManifest manifest(std::string_view body, std::string sha256) {
        serve("pkg/ZevVPN.deb", body);
        UpdateManifest m;
        m.version = "1.0.6";
        m.url = url("pkg/ZevVPN.deb");
        m.sha256 = std::move(sha256);
        return m;
    }

    // Returns a fixed text when the phase is not Failed, so a comparison with an expected error
    // fails readably. `failed` points into the local copy `s`, which lives until the return value
    // is built.
    std::string failure() const {
        auto s = state_->read();
        auto* failed = std::get_if<install_phase::Failed>(&s.install);
        return failed ? failed->error : "not failed";
    }

    bool downloaded() const {
        for (const auto& line : requests()) {
            if (line.starts_with("/pkg/")) return true;
        }
        return false;
    }

    fs::path temp_;
    fs::path installer_;
    fs::path relaunch_;
    InstallOptions install_;
    // Atomic because the install may run on its own thread while the test polls this.
    std::atomic<bool> exited_ = false;
};

TEST_F(UpdateInstallTest, RefusesManifestsThatCannotBeCheckedBeforeDownloading) {
    struct Case {
        std::string name;
        std::function<void(UpdateManifest&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no sha256", [](UpdateManifest& m) { m.sha256 = ""; }, "manifest has no valid sha256"},
        {"short sha256", [](UpdateManifest& m) { m.sha256 = std::string(63, 'a'); }, "manifest has no valid sha256"},
        {"sha256 with blanks", [](UpdateManifest& m) { m.sha256 = " " + std::string(63, 'a'); },
         "manifest has no valid sha256"},
        {"version with a path", [](UpdateManifest& m) { m.version = "../../x"; },
         "manifest version is not usable in a file name"},
        {"version with a quote", [](UpdateManifest& m) { m.version = "1\"$(id)"; },
         "manifest version is not usable in a file name"},
        {"no url", [](UpdateManifest& m) { m.url.clear(); }, "manifest has no url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unchanged manifest is well-formed, with 64 hex digits, so each refusal is due to the
        // one field the case changes.
        UpdateManifest m = manifest("package", std::string(64, 'a'));
        c.change(m);
        update_install_thread(m, state_, install_);
        EXPECT_EQ(failure(), c.error);
    }
    EXPECT_FALSE(downloaded());
    EXPECT_FALSE(exited_);
    // No download folder was created either, so the refusal comes before any work on disk.
    EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(UpdateInstallTest, WrongDigestOrHttpStatusFailsWithoutInstalling) {
    update_install_thread(manifest("package", sha256_hex("other")), state_, install_);
    EXPECT_EQ(failure(), "sha256 mismatch");

    UpdateManifest missing = manifest("package", sha256_hex("package"));
    missing.url = url("pkg/absent.deb");
    update_install_thread(missing, state_, install_);
    EXPECT_EQ(failure(), "HTTP 404 from " + url("pkg/absent.deb"));

    // The fake installer writes this file first, so its absence shows that it was not started for
    // either manifest.
    EXPECT_FALSE(fs::exists(dir_.path() / "installer-args"));
    EXPECT_FALSE(exited_);
    // The mismatching package stays for inspection; the 404 leaves nothing.
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(temp_)) {
        ++folders;
        // Only the owner may enter the download folder. The mask leaves just the nine rwx bits to
        // compare.
        EXPECT_EQ((entry.status().permissions() & fs::perms::all), fs::perms::owner_all);
        EXPECT_TRUE(fs::exists(entry.path() / "ZevVPN-1.0.6.deb"));
    }
    EXPECT_EQ(folders, 1u);
}

TEST_F(UpdateInstallTest, VerifiedPackageReachesTheInstallerAndTheApplicationRelaunches) {
    std::string body(256 * 1024, '\0');
    // `i * 7` alone repeats every 256 bytes; `i / 251` shifts it, so byte 0 is 0 and byte 256 is
    // 1793, which is 1 modulo 256. Blocks that were swapped or repeated would therefore change the
    // digest.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    // An upper-case digest must match too, so the comparison has to ignore letter case.
    std::string upper = sha256_hex(body);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    UpdateManifest m = manifest(body, upper);
    write(www_ / "pkg/ZevVPN.deb.slow", "4");

    std::vector<float> fractions;
    std::jthread installer([&] { update_install_thread(m, state_, install_); });
    // The condition doubles as a sampler: each poll records the download fraction if it differs
    // from the last one kept, and the wait ends at the exit flag or a failure.
    ASSERT_TRUE(wait_until([&] {
        auto s = state_->read();
        if (auto* d = std::get_if<install_phase::Downloading>(&s.install)) {
            if (fractions.empty() || fractions.back() != d->fraction) fractions.push_back(d->fraction);
        }
        return exited_.load() || std::holds_alternative<install_phase::Failed>(s.install);
    }));
    installer.join();
    ASSERT_TRUE(exited_) << failure();
    EXPECT_TRUE(std::holds_alternative<install_phase::Restarting>(state_->read().install));
    ASSERT_FALSE(fractions.empty());
    // At least one poll must land in the middle of the download, not just at its start or end.
    EXPECT_TRUE(std::ranges::any_of(fractions, [](float f) { return f > 0 && f < 1; }));
    EXPECT_TRUE(std::ranges::is_sorted(fractions));

    const std::string args = read_file(dir_.path() / "installer-args").value_or("");
    // Takes the text after the first line, less the final newline. For "-i\n/t/a.deb\n", 12
    // characters with the first newline at 2, it is 8 characters from index 3: "/t/a.deb". A
    // further argument would stay in `package` and break the file name check.
    const std::string package = args.substr(args.find('\n') + 1, args.size() - args.find('\n') - 2);
    EXPECT_EQ(args, "-i\n" + package + "\n");
    EXPECT_EQ(fs::path(package).filename(), "ZevVPN-1.0.6.deb");
    // The package lies exactly one folder below the temp root, in a folder of its own.
    EXPECT_EQ(fs::path(package).parent_path().parent_path(), temp_);
    EXPECT_EQ(read_file(dir_.path() / "installed.deb"), body);
    EXPECT_TRUE(fs::is_empty(temp_));  // the download folder goes once installed
    // The relaunched program is a separate process that may write after the exit flag is set. The
    // content is compared, as the shell creates the file before echo fills it.
    EXPECT_TRUE(wait_until([&] { return read_file(dir_.path() / "relaunched") == "--after-update\n"; }));
}

TEST_F(UpdateInstallTest, InstallerFailureIsReported) {
    write(dir_.path() / "fail", "");
    update_install_thread(manifest("package", sha256_hex("package")), state_, install_);
    // The script's message has a blank on each side and a newline; the report must carry it
    // trimmed, after the program's path and exit code.
    EXPECT_EQ(failure(), fmt::format("install: {} exited 3: dpkg: error", installer_.string()));
    EXPECT_FALSE(exited_);
    EXPECT_FALSE(fs::exists(dir_.path() / "relaunched"));
}

}  // namespace
}  // namespace desktop
