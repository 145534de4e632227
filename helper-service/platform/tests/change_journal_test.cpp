/*
 * Checks that the change journal keeps its entries across a reopen, removes its file once nothing
 * is left in it, and refuses to work over a file it can't parse. Each test points a journal at a
 * path in its own temporary directory, records entries or plants damaged text there, and reads the
 * outcome back through load(). The last test goes through undo_previous_changes, the step that
 * makes a damaged journal writable again.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "helper_service/platform/change_journal.hpp"
#include "helper_service/platform/recovery.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service::platform {
namespace {

TEST(ChangeJournal, RecordsClearsAndRemovesTheFileWhenEmpty) {
    testing_support::TempDir dir;
    // Nothing here creates the "state" directory, so load() must accept a missing path as an empty
    // state and the first record call must create the directory.
    ChangeJournal journal(dir.path() / "state" / "changes.json");
    ASSERT_EQ(journal.load().value(), JournalState{});

    const RouteChange routes{"tun3", 7};
    const ResolvConfChange resolv{"/etc/resolv.conf", "/run/x/resolv.conf.backup", true, "../run/stub.conf"};
    const ProxyChange proxy{GsettingsTarget{1000, 1000, {{"HOME", "/home/u"}, {"GSETTINGS_BACKEND", "keyfile"}}},
                            {{"org.gnome.system.proxy", "mode", "'auto'", false, "'manual'"},
                             {"org.gnome.system.proxy.http", "port", "0", true, "1289"}}};
    ASSERT_TRUE(journal.record_routes(routes));
    ASSERT_TRUE(journal.record_resolv_conf(resolv));
    ASSERT_TRUE(journal.record_system_proxy(proxy));

    struct stat info {};
    ASSERT_EQ(::stat(journal.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second journal on the same file sees the same state (a restarted helper).
    ChangeJournal reopened(journal.file());
    // The third field is empty because this test never records that kind of change.
    EXPECT_EQ(reopened.load().value(), (JournalState{routes, resolv, std::nullopt, proxy}));

    ASSERT_TRUE(journal.clear_routes());
    ASSERT_TRUE(journal.clear_resolv_conf());
    // Clearing two entries must leave the proxy entry intact, and the file goes away only after
    // the last one is cleared.
    EXPECT_EQ(journal.load().value(), (JournalState{std::nullopt, std::nullopt, std::nullopt, proxy}));
    ASSERT_TRUE(journal.clear_system_proxy());
    EXPECT_NE(::stat(journal.file().c_str(), &info), 0) << "an empty journal leaves no file";
}

TEST(ChangeJournal, DamagedFileIsAnErrorNotAnEmptyState) {
    testing_support::TempDir dir;
    const auto file = dir.path() / "changes.json";
    // One text is JSON with a field missing or of the wrong type, one isn't JSON, and one is an
    // entry without its contents.
    for (const char* text : {"{\"routes\": {\"device\": 3}}", "not json", "{\"system_proxy\": {}}"}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // load() reads it.
        std::ofstream(file) << text;
        ChangeJournal journal(file);
        auto state = journal.load();
        ASSERT_FALSE(state) << text;
        EXPECT_NE(state.error().message.find("damaged change journal"), std::string::npos);
        // Nothing is recorded over a file that can't be read: its entries would be lost.
        EXPECT_FALSE(journal.record_routes(RouteChange{"tun0", 1}));
    }
}

TEST(ChangeJournal, RecoveryMovesADamagedJournalAsideSoChangesCanBeRecordedAgain) {
    testing_support::TempDir dir;
    const auto file = dir.path() / "changes.json";
    std::ofstream(file) << "{\"routes\": ";
    ChangeJournal journal(file);
    const auto report = undo_previous_changes(journal);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_NE(report.errors[0].find("damaged change journal"), std::string::npos) << report.errors[0];
    EXPECT_TRUE(report.undone.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "changes.json.damaged"));
    // This works only because recovery renamed the damaged file; the previous test shows the same
    // call failing while such a file is in place.
    EXPECT_TRUE(journal.record_routes(RouteChange{"tun0", 1}));
}

}  // namespace
}  // namespace helper_service::platform
