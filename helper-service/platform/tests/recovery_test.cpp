/*
 * Plays through a crash from end to end: a probe process changes routes, DNS and the desktop
 * proxy, is killed, and a second process undoes it all from the journal. The test looks at the
 * system itself after each stage, through `ip`, the file in /etc and a separate settings reader.
 * Routes live in the rig's network namespace, /etc is an overlay and the desktop session is
 * private, so the machine's own settings stay out of it. The order matters: the isolation has to
 * be in place before the first write and before a child is started.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "helper_service/platform/recovery.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "helper_service/platform/tun_dns.hpp"
#include "platform_rig.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service::platform {
namespace {

TEST(Recovery, NextStartUndoesWhatAKilledHelperLeftBehind) {
    if (auto reason = test::skip_reason()) GTEST_SKIP() << *reason;
    if (!testing_support::have_program("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    testing_support::TempDir scratch;
    // ASSERT_TRUE ends the test if this fails, which keeps the write below from reaching the
    // machine's real resolv.conf. Children started later inherit the mount namespace and see the
    // same overlay.
    ASSERT_TRUE(test::isolate_etc(scratch.path()));
    const std::string original = "# the machine's resolver\nnameserver 192.0.2.53\n";
    test::write_all("/etc/resolv.conf", original);
    auto session = test::DesktopSession::start(scratch.path() / "desktop");
    ASSERT_TRUE(session) << session.error().message;
    // The reader gets a journal file of its own, so it has no part in the one that the probe
    // writes and recovery reads.
    GnomeProxyBackend reader(session->target(), std::make_shared<ChangeJournal>(scratch.path() / "unused.json"));
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().message;

    const auto journal_path = scratch.path() / "run" / "system-changes.json";
    const auto output = scratch.path() / "probe.log";
    std::map<std::string, std::string> env(session->env.begin(), session->env.end());
    auto helper = testing_support::ChildProcess::start(
        {TARVO_PLATFORM_PROBE, "install", journal_path.string(), (scratch.path() / "run").string()},
        testing_support::ProcessOptions{rig->engine.name(), output.string(), env});
    ASSERT_TRUE(helper) << helper.error().message;
    // The probe prints this line after its last change, so the checks that follow need no polling.
    ASSERT_TRUE(test::eventually([&] { return test::read_all(output).find("ready tun") != std::string::npos; }))
        << test::read_all(output);

    auto routes = rig->engine.run({"ip", "-4", "route", "show"});
    ASSERT_TRUE(routes);
    EXPECT_NE(routes->find("0.0.0.0/1 dev tun"), std::string::npos) << *routes;
    EXPECT_EQ(test::read_all("/etc/resolv.conf"), ResolvConfDnsBackend::contents_for("198.18.0.2"));
    EXPECT_EQ(reader.get("org.gnome.system.proxy", "mode").value_or(""), "'manual'");

    ::kill(helper->pid(), SIGKILL);
    // SIGKILL can't be caught, so the probe had no chance to clean up and only the journal can
    // tell what it did.
    helper->stop();
    // The kill left the settings behind: the DNS and the proxy point at a tunnel that is gone.
    EXPECT_EQ(test::read_all("/etc/resolv.conf"), ResolvConfDnsBackend::contents_for("198.18.0.2"));
    EXPECT_EQ(reader.get("org.gnome.system.proxy", "mode").value_or(""), "'manual'");

    // Recovery runs in the network namespace that the probe used, because the routes to look for
    // are there.
    auto next = testing_support::run_command({TARVO_PLATFORM_PROBE, "recover", journal_path.string()},
                                             rig->engine.name());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->exit_code, 0) << next->output;
    routes = rig->engine.run({"ip", "-4", "route", "show"});
    ASSERT_TRUE(routes);
    // Searching for "/1 dev" covers either half of a split default route, whatever device it
    // names.
    EXPECT_EQ(routes->find("/1 dev"), std::string::npos) << *routes;
    EXPECT_EQ(test::read_all("/etc/resolv.conf"), original);
    // The settings store was new when the probe started, so undoing the change brings back the
    // mode that was in effect without any stored value.
    EXPECT_EQ(reader.get("org.gnome.system.proxy", "mode").value_or(""), "'none'");
    EXPECT_FALSE(std::filesystem::exists(journal_path));

    // A second start finds nothing left to do.
    auto again = testing_support::run_command({TARVO_PLATFORM_PROBE, "recover", journal_path.string()});
    ASSERT_TRUE(again);
    // The journal file is gone by now, and a missing file counts as nothing to undo, not as an
    // error.
    EXPECT_EQ(again->exit_code, 0);
    EXPECT_EQ(again->output.find("undone"), std::string::npos) << again->output;
}

}  // namespace
}  // namespace helper_service::platform
