/*
 * Checks that init_db creates, upgrades and reopens the configuration database of a directory, and
 * that a migration history that does not fit makes it fail with the file unchanged. Tests that
 * need files work in a temporary directory of their own. They prepare a state through init_db or a
 * raw connection, often in an inner scope so that the connection is gone before the file is opened
 * again, and then read it back with plain SQL or compare full dumps. Others cover connections over
 * an in-memory image, several processes opening one new file, and the choice of the default
 * directory.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/database/database.hpp"
#include "vpn_config/database/migrations.hpp"

namespace vpn_config {
namespace {

using testing::dump;
using ::testing::ElementsAre;
using testing::exec;
using ::testing::HasSubstr;
using testing::open_raw;
using testing::rows;
using ::testing::StartsWith;

// The mask drops the file type from st_mode, so a private directory reads as 0700 and not as
// 040700. The struct starts zeroed, so a failed stat, which is reported, does not add stray bits
// to the result.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Gives one string per column in declaration order: name, type, NOT NULL flag and place in the
// primary key, with 0 for a column outside it. "notnull" is quoted because NOTNULL is a keyword in
// SQLite. The table name is pasted into the SQL, so it must not contain a quote.
std::vector<std::string> columns(sqlite::Connection& connection, const std::string& table) {
    return rows(connection, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('" +
                                table + "') ORDER BY cid");
}

TEST(ConfigDatabase, NewDirectoryGetsTheFullSchemaAndSeeds) {
    testing_support::TempDir temp;
    // None of these three levels exists yet, so init_db has to make the whole path.
    const auto dir = temp.path() / "missing" / "parents" / "zev";
    auto db = init_db(dir);
    ASSERT_TRUE(db) << db.error().message;

    // SQLite itself adds sqlite_sequence as soon as a table uses AUTOINCREMENT, so it belongs in
    // this list although no migration has to create it.
    EXPECT_THAT(rows(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                ElementsAre("custom_rules", "migration_history", "mmdb", "no_proxy_entries", "profiles", "proxies",
                            "rule_subscribes", "rules", "rulesets", "selections", "sqlite_sequence"));
    // SQLite makes the sqlite_autoindex entries for UNIQUE and PRIMARY KEY constraints, so a
    // constraint lost from the schema shows up here even though it has no index name of its own.
    EXPECT_THAT(
        rows(*db, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
        ElementsAre("idx_rulesets_source_profile_id", "sqlite_autoindex_migration_history_1", "sqlite_autoindex_mmdb_1",
                    "sqlite_autoindex_no_proxy_entries_1", "sqlite_autoindex_rule_subscribes_1"));

    // Column order and declared types are part of the file format.
    struct TableColumns {
        std::string table;
        std::vector<std::string> columns;
    };
    // In "version INT4 0 1" the column is a primary key without NOT NULL, which SQLite permits;
    // the id columns carry both flags.
    const std::vector<TableColumns> expected = {
        {"profiles", {"id INTEGER 1 1", "name TEXT 1 0", "subscribe_url TEXT 1 0", "updated_at TIMESTAMP 1 0"}},
        {"proxies",
         {"id INTEGER 1 1", "name TEXT 1 0", "protocol INTEGER 0 0", "domain TEXT 0 0", "port INT4 0 0",
          "profile_id INT4 0 0", "password TEXT 0 0", "sni TEXT 0 0", "skip_cert_verify BOOL 0 0", "obfs BOOL 0 0",
          "obfs_host TEXT 0 0", "tfo BOOL 0 0", "udp_relay BOOL 0 0", "encrypt_method INT4 0 0",
          "hysteria2_obfs TEXT 0 0", "hysteria2_obfs_password TEXT 0 0", "hysteria2_pin_sha256 TEXT 0 0"}},
        {"rulesets",
         {"id INTEGER 1 1", "name TEXT 1 0", "rule_subscribe_url TEXT 0 0", "source_profile_id INTEGER 0 0"}},
        {"rules", {"id INTEGER 1 1", "rule_type INTEGER 1 0", "rule TEXT 1 0", "ruleset_id INT4 1 0"}},
        {"custom_rules", {"id INTEGER 1 1", "rule_type INTEGER 1 0", "rule TEXT 1 0", "ruleset_id INT4 1 0"}},
        {"selections", {"id INTEGER 1 1", "ruleset_id INT4 0 0", "proxy_id INT4 1 0"}},
        {"mmdb", {"id INTEGER 1 1", "url TEXT 1 0", "data BLOB 1 0"}},
        {"rule_subscribes",
         {"url TEXT 1 1", "created_at TIMESTAMP 1 0", "updated_at TIMESTAMP 1 0", "mmdb_id INTEGER 0 0"}},
        {"no_proxy_entries", {"id INTEGER 1 1", "value TEXT 1 0"}},
        {"migration_history",
         {"version INT4 0 1", "name VARCHAR(255) 0 0", "applied_on VARCHAR(255) 0 0", "checksum VARCHAR(255) 0 0"}},
    };
    for (const auto& [table, expected_columns] : expected) {
        EXPECT_EQ(columns(*db, table), expected_columns) << table;
    }
    // Foreign keys and their actions, table by table.
    EXPECT_THAT(rows(*db,
                     "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m, "
                     "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.\"from\""),
                ElementsAre("custom_rules|ruleset_id|rulesets|id|CASCADE", "proxies|profile_id|profiles|id|CASCADE",
                            "rule_subscribes|mmdb_id|mmdb|id|SET NULL", "rules|ruleset_id|rulesets|id|CASCADE",
                            "rulesets|rule_subscribe_url|rule_subscribes|url|SET NULL",
                            "rulesets|source_profile_id|profiles|id|CASCADE", "selections|proxy_id|proxies|id|CASCADE",
                            "selections|ruleset_id|rulesets|id|CASCADE"));

    // The seeded proxy has an id and a name only, so code that reads proxies must expect NULL in
    // every other column.
    EXPECT_THAT(rows(*db, "SELECT * FROM proxies"),
                ElementsAre("1|Direct|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"));
    EXPECT_THAT(rows(*db, "SELECT * FROM rulesets ORDER BY id"),
                ElementsAre("1|Default|NULL|NULL", "2|Final|NULL|NULL"));
    // The AUTOINCREMENT counters stand at the highest seeded ids, so the next proxy gets id 2 and
    // the next rule set id 3.
    EXPECT_THAT(rows(*db, "SELECT name, seq FROM sqlite_sequence ORDER BY name"),
                ElementsAre("proxies|1", "rulesets|2"));
    for (const auto* table :
         {"profiles", "rules", "custom_rules", "selections", "mmdb", "rule_subscribes", "no_proxy_entries"}) {
        EXPECT_THAT(rows(*db, std::string("SELECT count(*) FROM ") + table), ElementsAre("0")) << table;
    }
    EXPECT_THAT(rows(*db, "SELECT version, name FROM migration_history ORDER BY version"),
                ElementsAre("1|V1__create_config", "2|V2__create_rule_subscribe", "3|V3__create_custom_rule",
                            "4|V4__add_hysteria2_uri_fields", "5|V5__add_ruleset_profile_source",
                            "6|V6__create_no_proxy_entries"));
    // SQLite keeps this setting per connection and normally starts with it off, so init_db has to
    // switch it on. Without it the CASCADE and SET NULL actions listed above would do nothing.
    EXPECT_THAT(rows(*db, "PRAGMA foreign_keys"), ElementsAre("1"));

    // Passwords live in this file: it and the directories made for it are the user's alone.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / "vpn.db"), 0600u);
    // SQLite gives its journal the database file's mode.
    exec(*db, "BEGIN IMMEDIATE");
    // With a rollback journal, SQLite creates the file at the first changed page and not at BEGIN,
    // so the insert must come before the mode check and the rollback after it.
    exec(*db, "INSERT INTO profiles (name, subscribe_url, updated_at) VALUES ('p', '', CURRENT_TIMESTAMP)");
    EXPECT_EQ(mode_of(dir / "vpn.db-journal"), 0600u);
    exec(*db, "ROLLBACK");
}

TEST(ConfigDatabase, ReopeningAnUpToDateFileChangesNothing) {
    testing_support::TempDir temp;
    ASSERT_TRUE(init_db(temp.path()));
    // The dump also covers migration_history and the sqlite_sequence counters, so a seed inserted
    // again or an extra history row would show as a difference.
    const std::string before = dump(temp.path() / "vpn.db");
    auto again = init_db(temp.path());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(dump(temp.path() / "vpn.db"), before);
}

// Connections over one image (the root helper's store) read its buffer in place, side by
// side, never write to it, and keep it alive after every other holder has let it go.
TEST(ConfigDatabaseImage, ConnectionsShareTheImageAndHoldIt) {
    testing_support::TempDir temp;
    {
        // The scope closes this connection before the file is read as raw bytes, so that the copy
        // holds a finished database.
        auto db = init_db(temp.path());
        ASSERT_TRUE(db) << db.error().message;
        exec(*db, "INSERT INTO no_proxy_entries (value) VALUES ('a.example'), ('b.example')");
    }
    std::ifstream in(temp.path() / "vpn.db", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = sqlite::Image::allocate(bytes.size());
    ASSERT_TRUE(image) << image.error().message;
    std::copy(bytes.begin(), bytes.end(), (*image)->data());
    // Watches the image without keeping it alive. It has to be taken before the move below empties
    // `image`, and its expiry at the end shows that both connections have let go.
    const std::weak_ptr<const sqlite::Image> watched = *image;

    {
        auto first = sqlite::Connection::open_image(*image);
        // The first connection shares the pointer and the second takes over the test's own, so
        // from here on the two connections alone keep the image alive.
        auto second = sqlite::Connection::open_image(std::move(*image));
        ASSERT_TRUE(first && second);
        EXPECT_THAT(rows(*first, "SELECT value FROM no_proxy_entries ORDER BY id"),
                    ElementsAre("a.example", "b.example"));
        // The refused write must leave no trace: the second connection still sees both rows, and
        // the byte comparison below also catches changes that a query would not show, such as one
        // in the file header.
        EXPECT_FALSE(first->exec("DELETE FROM no_proxy_entries"));
        EXPECT_THAT(rows(*second, "SELECT value FROM no_proxy_entries ORDER BY id"),
                    ElementsAre("a.example", "b.example"));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(watched.lock()->data()), bytes.size()), bytes);
    }
    EXPECT_TRUE(watched.expired());
}

TEST(ConfigDatabase, HistoryThatDoesNotMatchFailsAndChangesNothing) {
    struct Case {
        std::string label;
        std::string tamper;
        std::string message;
    };
    // Each message is a fragment that must appear in the error and names the migration at fault.
    // In the last case versions 4 to 6 are recorded while 3 is not; applying 3 now would run it
    // out of order, so the open has to fail instead of filling the gap.
    const std::vector<Case> cases = {
        {"unknown version 7", "INSERT INTO migration_history VALUES (7, 'V7__future', 'now', 'x')", "V7"},
        {"version 3 under another name", "UPDATE migration_history SET name = 'V3__other' WHERE version = 3", "V3"},
        {"checksum of version 2 changed", "UPDATE migration_history SET checksum = 'x' WHERE version = 2", "V2"},
        {"version 3 missing below applied ones", "DELETE FROM migration_history WHERE version = 3",
         "V3__create_custom_rule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::TempDir temp;
        {
            auto db = init_db(temp.path());
            ASSERT_TRUE(db);
            exec(*db, c.tamper);
        }
        // Taken after the tampering, since this is the state that the failed open must leave
        // behind.
        const std::string before = dump(temp.path() / "vpn.db");
        auto reopened = init_db(temp.path());
        ASSERT_FALSE(reopened);
        // The prefix is the same for all cases; only the part behind it tells which version did
        // not fit.
        EXPECT_THAT(reopened.error().message, StartsWith("Run migration error "));
        EXPECT_THAT(reopened.error().message, HasSubstr(c.message));
        EXPECT_EQ(dump(temp.path() / "vpn.db"), before);
    }
}

TEST(ConfigDatabase, FailureBeforeTheHistoryRowLeavesAUsableDatabase) {
    testing_support::TempDir temp;
    {
        // A trigger makes recording V4 fail after its SQL has run.
        auto raw = open_raw(temp.path() / "vpn.db");
        // The trigger needs a table to hang on, so the history table is made by hand before the
        // first migration runs, and init_db has to accept it as it finds it.
        exec(raw,
             "CREATE TABLE migration_history (version INT4 PRIMARY KEY, name VARCHAR(255), "
             "applied_on VARCHAR(255), checksum VARCHAR(255))");
        // Only the row for version 4 is refused, so versions 1 to 3 are applied and recorded as
        // usual before the failure.
        exec(raw,
             "CREATE TRIGGER fail_v4 BEFORE INSERT ON migration_history WHEN NEW.version = 4 "
             "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }
    auto failed = init_db(temp.path());
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, StartsWith("Run migration error "));
    EXPECT_THAT(failed.error().message, HasSubstr("injected failure"));
    {
        auto raw = open_raw(temp.path() / "vpn.db");
        // Versions 1 to 3 stay recorded, while the columns that V4 had added are gone again. A
        // migration's schema change and its history row therefore stand or fall together, and a
        // failure does not undo the migrations before it.
        EXPECT_THAT(rows(raw, "SELECT version FROM migration_history ORDER BY version"), ElementsAre("1", "2", "3"));
        EXPECT_THAT(rows(raw, "SELECT count(*) FROM pragma_table_info('proxies') WHERE name LIKE 'hysteria2%'"),
                    ElementsAre("0"));
        exec(raw, "DROP TRIGGER fail_v4");
    }
    // With the trigger gone, the run picks up at V4. Had the hysteria2 columns survived the
    // failure, adding them again would fail with a duplicate column.
    auto reopened = init_db(temp.path());
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_THAT(rows(*reopened, "SELECT count(*) FROM migration_history"), ElementsAre("6"));
    EXPECT_THAT(rows(*reopened, "SELECT count(*) FROM pragma_table_info('proxies') WHERE name LIKE 'hysteria2%'"),
                ElementsAre("3"));
}

TEST(ConfigDatabase, UpgradeKeepsRulesSelectionsAndRulesetIds) {
    testing_support::TempDir temp;
    {
        // A file from the first schema version, in use: rules, a selection, a deleted rule set.
        auto raw = open_raw(temp.path() / "vpn.db");
        // With enforcement on, the sample rows below are accepted only if the parents they name
        // exist.
        exec(raw, "PRAGMA foreign_keys = ON");
        ASSERT_TRUE(run_migrations(raw, builtin_migrations().first(1)));
        exec(raw, "INSERT INTO proxies (name, protocol, domain, port) VALUES ('P', 2, 'example.test', 8388)");
        // The seeds hold ids 1 and 2, so 'Mine' becomes 3 and 'Gone' becomes 4. Deleting 'Gone'
        // leaves the counter at 4 with no row that has this id, which is what the check on the
        // next id further down relies on. Likewise the proxy 'P' gets id 2 behind the seeded one.
        exec(raw, "INSERT INTO rulesets (name) VALUES ('Mine'), ('Gone')");
        exec(raw, "DELETE FROM rulesets WHERE name = 'Gone'");
        exec(raw, "INSERT INTO rules (rule_type, rule, ruleset_id) VALUES (2, 'example.com', 1), (1, 'a.test', 3)");
        exec(raw, "INSERT INTO selections (ruleset_id, proxy_id) VALUES (1, 2), (3, 1)");
    }
    auto db = init_db(temp.path());
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_THAT(rows(*db, "SELECT id, name FROM rulesets ORDER BY id"), ElementsAre("1|Default", "2|Final", "3|Mine"));
    // Dropping a parent table while foreign keys are enforced makes SQLite delete its rows first,
    // which would cascade into rules and selections. Finding both still filled shows that the
    // rebuild of rulesets did not set this off.
    EXPECT_THAT(rows(*db, "SELECT rule_type, rule, ruleset_id FROM rules ORDER BY id"),
                ElementsAre("2|example.com|1", "1|a.test|3"));
    EXPECT_THAT(rows(*db, "SELECT ruleset_id, proxy_id FROM selections ORDER BY id"), ElementsAre("1|2", "3|1"));
    // The id of the deleted rule set is not handed out again.
    exec(*db, "INSERT INTO rulesets (name) VALUES ('Next')");
    // The highest id in the table is 3, so a counter started afresh from the rows would give 4,
    // the id of the deleted 'Gone'. Getting 5 shows that the old counter of 4 was carried over
    // into the rebuilt table.
    EXPECT_THAT(rows(*db, "SELECT max(id) FROM rulesets"), ElementsAre("5"));
    // The children now refer to the rebuilt table.
    exec(*db, "DELETE FROM rulesets WHERE id = 3");
    // The rule 'a.test' and the selection 3|1 must go with their rule set. Children whose
    // reference still named a dropped table would be left behind.
    EXPECT_THAT(rows(*db, "SELECT count(*) FROM rules WHERE ruleset_id = 3"), ElementsAre("0"));
    EXPECT_THAT(rows(*db, "SELECT count(*) FROM selections WHERE ruleset_id = 3"), ElementsAre("0"));
}

TEST(ConfigDatabase, ProcessesOpeningANewFileAtOnceAllSucceed) {
    testing_support::TempDir temp;
    // The pipe works as a starting signal. Nothing is written to it: the children block in read
    // until the last write end is closed, then all see end of file together, which makes their
    // init_db calls overlap as far as possible.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child first closes its own copy of the write end; while any copy is open, read does
        // not report end of file and the children would wait forever.
        if (pid == 0) {
            ::close(start[1]);
            char byte;
            (void)::read(start[0], &byte, 1);  // returns when the parent closes the pipe
            // The exit status carries the result, because a failed expectation in a child would
            // not reach the parent's test run. _exit also keeps the child from returning out of
            // the test, which would run TempDir's destructor while the others still use the
            // directory.
            _exit(init_db(temp.path()) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // A child killed by a signal has no exit status, so WIFEXITED is tested before WEXITSTATUS is
    // used.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    auto db = init_db(temp.path());
    ASSERT_TRUE(db);
    // Six history rows and a single seeded proxy show that the processes took turns: a first
    // migration run twice would have left a second 'Direct' or failed in a child.
    EXPECT_THAT(rows(*db, "SELECT count(*) FROM migration_history"), ElementsAre("6"));
    EXPECT_THAT(rows(*db, "SELECT count(*) FROM proxies"), ElementsAre("1"));
}

TEST(ConfigDatabase, OpeningFailuresNameTheirStep) {
    testing_support::TempDir temp;
    std::ofstream(temp.path() / "plain-file") << "x";
    struct Case {
        std::filesystem::path dir;
        std::string message;
    };
    // A regular file in the middle of a path gives ENOTDIR, which is 20 on Linux, even when the
    // tests run as root; a directory without write permission would not stop root. The bytes FF
    // and FE occur nowhere in UTF-8, so the second path is refused as text.
    const std::vector<Case> cases = {
        {temp.path() / "plain-file" / "zev", "Create dir error: Not a directory (os error 20)"},
        {temp.path() / "\xff\xfe", "invalid db path"},
    };
    for (const auto& c : cases) {
        auto db = init_db(c.dir);
        ASSERT_FALSE(db) << c.dir;
        EXPECT_EQ(db.error().message, c.message);
    }
}

TEST(ConfigDatabase, DefaultDirectoryFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> xdg_config_home;
        std::optional<std::string> home;
        std::filesystem::path expected;
    };
    // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME. With neither variable the
    // result is relative to the working directory.
    const std::vector<Case> cases = {
        {"/cfg", "/home/u", "/cfg/zev"},
        {"", "/home/u", "/home/u/.config/zev"},
        {std::nullopt, "/home/u", "/home/u/.config/zev"},
        {std::nullopt, std::nullopt, "./.config/zev"},
    };
    // nullopt removes the variable, which is a different case from setting it to an empty string.
    const auto set = [](const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    };
    const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because a pointer from getenv may go stale once setenv changes the
    // variable. Both are put back after the loop, since the environment is shared by all tests in
    // this process.
    const std::optional<std::string> old_xdg = saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
    const std::optional<std::string> old_home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
    for (const auto& c : cases) {
        set("XDG_CONFIG_HOME", c.xdg_config_home);
        set("HOME", c.home);
        auto dir = default_config_dir();
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, c.expected);
    }
    set("XDG_CONFIG_HOME", old_xdg);
    set("HOME", old_home);
}

}  // namespace
}  // namespace vpn_config
