/*
 * Checks that the resolv.conf backend points DNS at the tunnel server and afterwards puts back
 * what it found. The fixture first isolates /etc, then gives the tests one backend and the journal
 * it shares, so a test can install, inspect the file and the journal, remove, and inspect again.
 * The first three tests drive install and remove directly on files of different kinds; the last
 * goes through system_dns and asks a real dnsmasq in a network namespace.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "helper_service/platform/tun_dns.hpp"
#include "platform_rig.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service::platform {
namespace {

const std::filesystem::path kResolvConf = "/etc/resolv.conf";

class ResolvConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and after it or a fatal assertion here the test body
        // doesn't run, so the bodies use journal and backend without a null check.
        if (auto reason = test::skip_reason()) GTEST_SKIP() << *reason;
        auto isolated = test::isolate_etc(scratch.path());
        ASSERT_TRUE(isolated) << isolated.error().message;
        journal = std::make_shared<ChangeJournal>(scratch.path() / "run" / "system-changes.json");
        backend = std::make_shared<ResolvConfDnsBackend>(journal, kResolvConf, scratch.path() / "run");
    }

    // Declared first so that it is destroyed last, after the journal and the backend that were
    // given paths inside it.
    testing_support::TempDir scratch;
    std::shared_ptr<ChangeJournal> journal;
    std::shared_ptr<ResolvConfDnsBackend> backend;
    const TunLink link{"tun0", 1};
};

struct Original {
    const char* name;
    // Sets /etc/resolv.conf up; a check that it is back.
    std::function<void(const std::filesystem::path& scratch)> make;
    // A failed ASSERT in here ends only this function, not the loop that called it, so the later
    // cases still run.
    std::function<void(const std::filesystem::path& scratch)> check;
};

TEST_F(ResolvConfTest, InstallsTwiceAndRestoresTheOriginalExactly) {
    const std::string odd_bytes = "# written by hand\r\nnameserver 192.0.2.53\nsearch lan\n\xFF\x00tail-without-newline";
    const std::vector<Original> originals = {
        {"regular file with odd bytes and mode 0640",
         [&](const auto&) {
             // Removed first because writing to a symlink would change its target instead of
             // making a regular file.
             std::filesystem::remove(kResolvConf);
             test::write_all(kResolvConf, odd_bytes);
             ::chmod(kResolvConf.c_str(), 0640);
         },
         [&](const auto&) {
             EXPECT_EQ(test::read_all(kResolvConf), odd_bytes);
             struct stat info {};
             // lstat, since stat would follow a symlink and report its target as a regular file.
             ASSERT_EQ(::lstat(kResolvConf.c_str(), &info), 0);
             EXPECT_TRUE(S_ISREG(info.st_mode));
             // The mask drops the file type bits: 0100640 & 07777 is 0640.
             EXPECT_EQ(info.st_mode & 07777, 0640u);
         }},
        {"symlink to a resolver's file",
         [&](const auto& dir) {
             test::write_all(dir / "stub.conf", "nameserver 127.0.0.53\n");
             std::filesystem::remove(kResolvConf);
             std::filesystem::create_symlink(dir / "stub.conf", kResolvConf);
         },
         [&](const auto& dir) {
             ASSERT_TRUE(std::filesystem::is_symlink(kResolvConf));
             EXPECT_EQ(std::filesystem::read_symlink(kResolvConf), dir / "stub.conf");
             EXPECT_EQ(test::read_all(dir / "stub.conf"), "nameserver 127.0.0.53\n");
         }},
        {"no file at all", [&](const auto&) { std::filesystem::remove(kResolvConf); },
         [&](const auto&) { EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kResolvConf))); }},
    };
    for (const auto& original : originals) {
        SCOPED_TRACE(original.name);
        original.make(scratch.path());
        // The second install finds the file the first one wrote. If it saved that as the original,
        // the check below would find the tunnel's settings instead of the first contents.
        for (int round = 0; round < 2; ++round) {
            auto installed = backend->install("198.18.0.2", link);
            ASSERT_TRUE(installed) << installed.error().message;
        }
        EXPECT_EQ(test::read_all(kResolvConf), ResolvConfDnsBackend::contents_for("198.18.0.2"));
        ASSERT_TRUE(journal->load()->resolv_conf);
        // The second remove has nothing left to undo and must still succeed.
        for (int round = 0; round < 2; ++round) {
            auto removed = backend->remove(link);
            ASSERT_TRUE(removed) << removed.error().message;
        }
        original.check(scratch.path());
        EXPECT_FALSE(journal->load()->resolv_conf);
        EXPECT_FALSE(std::filesystem::exists(scratch.path() / "run" / "resolv.conf.backup"));
    }
}

// Inside `ip netns exec` and containers the file is a bind mount: it can't be renamed over,
// so it is rewritten in place, and restored the same way.
TEST_F(ResolvConfTest, BindMountedFileIsRewrittenInPlace) {
    const auto source = scratch.path() / "bound-resolv.conf";
    test::write_all(source, "nameserver 203.0.113.53\n");
    ASSERT_EQ(::mount(source.c_str(), kResolvConf.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(backend->install("198.18.0.2", link));
    // Read through the source path: a rewrite in place shows up here, while a new file put at
    // kResolvConf would leave this one unchanged.
    EXPECT_EQ(test::read_all(source), ResolvConfDnsBackend::contents_for("198.18.0.2"));
    ASSERT_TRUE(backend->remove(link));
    EXPECT_EQ(test::read_all(source), "nameserver 203.0.113.53\n");
}

// A network manager that wrote its own file while TUN mode ran has the newer truth.
TEST_F(ResolvConfTest, FileRewrittenByAnotherProgramIsLeftAlone) {
    test::write_all(kResolvConf, "nameserver 192.0.2.1\n");
    ASSERT_TRUE(backend->install("198.18.0.2", link));
    test::write_all(kResolvConf, "nameserver 192.0.2.99\n");
    ASSERT_TRUE(backend->remove(link));
    EXPECT_EQ(test::read_all(kResolvConf), "nameserver 192.0.2.99\n");
    // The journal entry goes even though nothing was restored, so no stale record is left for a
    // later undo to act on.
    EXPECT_FALSE(journal->load()->resolv_conf);
}

TEST_F(ResolvConfTest, DigInsideTheNamespaceAsksTheTunnelServer) {
    const std::string original = "nameserver 192.0.2.53\noptions timeout:1\n";
    test::write_all(kResolvConf, original);
    auto ns = testing_support::NetNamespace::create("tun-dns");
    ASSERT_TRUE(ns) << ns.error().message;
    // dnsmasq can bind only to an address that exists in the namespace, so this precedes its
    // start.
    ASSERT_TRUE(ns->run({"ip", "addr", "add", "198.18.0.2/32", "dev", "lo"}));
    auto dns = testing_support::ChildProcess::start(
        {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
         "--listen-address=198.18.0.2", "--port=53", "--address=/name.test/192.0.2.10"},
        testing_support::ProcessOptions{ns->name(), std::nullopt, {}});
    ASSERT_TRUE(dns) << dns.error().message;

    auto set = system_dns::set_for_tun(backend.get(), link);
    ASSERT_TRUE(set) << set.error().message;
    std::string answer;
    // dnsmasq may not be listening yet, so dig is retried; a single try of one second keeps each
    // attempt short.
    EXPECT_TRUE(test::eventually([&] {
        auto dig = ns->run({"dig", "+short", "+time=1", "+tries=1", "name.test"});
        answer = dig ? *dig : dig.error().message;
        return dig && answer.find("192.0.2.10") != std::string::npos;
    })) << answer;
    auto restored = system_dns::restore_for_tun(backend.get(), link);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(test::read_all(kResolvConf), original);
}

}  // namespace
}  // namespace helper_service::platform
