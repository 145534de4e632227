/*
 * Brings the database schema up to date by running SQL migrations in version order and recording
 * each one in a history table. run_migrations switches foreign keys off, then a loop takes the
 * write lock, reads the history, picks the next migration, applies and records it, and commits.
 * Each migration has a transaction of its own, so a failure undoes that one and keeps those before
 * it. The history holds a name and checksum per version, and a database whose history does not fit
 * the given list is refused before any migration SQL runs.
 */
#include "vpn_config/database/migrations.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

namespace vpn_config {

namespace {

// The first schema. A table may refer to one created further down, as selections does to proxies,
// because SQLite does not look for the parent table when the child is created. Deleting a profile
// takes its proxies along, and deleting a proxy or a rule set takes its selections. The rows
// inserted at the end give a new database the proxy Direct, which belongs to no profile, and the
// rule sets Default and Final.
constexpr std::string_view kV1 = R"sql(
CREATE TABLE rulesets (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL
);
CREATE TABLE rules (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    rule_type INTEGER NOT NULL,
    rule TEXT NOT NULL,
    ruleset_id INT4 NOT NULL REFERENCES rulesets(id) ON DELETE CASCADE
);
CREATE TABLE profiles (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    subscribe_url TEXT NOT NULL,
    updated_at TIMESTAMP NOT NULL
);
CREATE TABLE selections (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    ruleset_id INT4 REFERENCES rulesets(id) ON DELETE CASCADE,
    proxy_id INT4 NOT NULL REFERENCES proxies(id) ON DELETE CASCADE
);
CREATE TABLE proxies (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    protocol INTEGER,
    domain TEXT,
    port INT4,
    profile_id INT4 REFERENCES profiles(id) ON DELETE CASCADE,
    password TEXT,
    sni TEXT,
    skip_cert_verify BOOL,
    obfs BOOL,
    obfs_host TEXT,
    tfo BOOL,
    udp_relay BOOL,
    encrypt_method INT4
);
INSERT INTO proxies (id, name) VALUES (1, 'Direct');
INSERT INTO rulesets (id, name) VALUES (1, 'Default');
INSERT INTO rulesets (id, name) VALUES (2, 'Final');
)sql";

// The rule sets are rebuilt with their ids; the sequence row is carried over first so ids
// of deleted rule sets are not handed out again.
constexpr std::string_view kV2 = R"sql(
CREATE TABLE mmdb (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL UNIQUE,
    data BLOB NOT NULL
);
CREATE TABLE rule_subscribes (
    url TEXT NOT NULL PRIMARY KEY,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    mmdb_id INTEGER REFERENCES mmdb(id) ON DELETE SET NULL
);
ALTER TABLE rulesets ADD COLUMN rule_subscribe_url INTEGER;
CREATE TABLE rulesets_new (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    rule_subscribe_url TEXT REFERENCES rule_subscribes(url) ON DELETE SET NULL
);
INSERT INTO sqlite_sequence (name, seq) SELECT 'rulesets_new', seq FROM sqlite_sequence WHERE name = 'rulesets';
INSERT INTO rulesets_new (id, name, rule_subscribe_url) SELECT id, name, rule_subscribe_url FROM rulesets;
DROP TABLE rulesets;
ALTER TABLE rulesets_new RENAME TO rulesets;
)sql";

// Has the same columns as rules but is a table of its own, so these rows can be told apart from
// the ones in rules.
constexpr std::string_view kV3 = R"sql(
CREATE TABLE custom_rules (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    rule_type INTEGER NOT NULL,
    rule TEXT NOT NULL,
    ruleset_id INT4 NOT NULL REFERENCES rulesets(id) ON DELETE CASCADE
);
)sql";

// Existing proxies get NULL in the added columns.
constexpr std::string_view kV4 = R"sql(
ALTER TABLE proxies ADD COLUMN hysteria2_obfs TEXT;
ALTER TABLE proxies ADD COLUMN hysteria2_obfs_password TEXT;
ALTER TABLE proxies ADD COLUMN hysteria2_pin_sha256 TEXT;
)sql";

// Ties a rule set to a profile, so that deleting the profile deletes the rule set and, through
// further cascades, its rules, custom rules and selections. Rule sets that exist before this step
// get NULL and so depend on no profile. The index spares SQLite a scan of rulesets when it looks
// for the children of a deleted profile.
constexpr std::string_view kV5 = R"sql(
ALTER TABLE rulesets ADD COLUMN source_profile_id INTEGER REFERENCES profiles(id) ON DELETE CASCADE;
CREATE INDEX IF NOT EXISTS idx_rulesets_source_profile_id ON rulesets(source_profile_id);
)sql";

constexpr std::string_view kV6 = R"sql(
CREATE TABLE no_proxy_entries (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    value TEXT NOT NULL UNIQUE
);
)sql";

// Must stay in ascending version order, because next_migration takes the first pending entry. An
// entry that some database has already applied can't be edited, not even in its white space: the
// checksum would change and that database would be refused. A schema change therefore goes into a
// new entry at the end.
constexpr std::array<Migration, 6> kMigrations{{
    {1, "V1__create_config", kV1},
    {2, "V2__create_rule_subscribe", kV2},
    {3, "V3__create_custom_rule", kV3},
    {4, "V4__add_hysteria2_uri_fields", kV4},
    {5, "V5__add_ruleset_profile_source", kV5},
    {6, "V6__create_no_proxy_entries", kV6},
}};

// What the history says about one applied version; both fields must equal those of the migration
// with that version.
struct AppliedMigration {
    std::string name;
    std::string checksum;
};

// Returns the history keyed by version. The table is created on first use, inside the caller's
// transaction, so a new database gives an empty map.
common::Result<std::map<int, AppliedMigration>> read_history(sqlite::Connection& connection) {
    auto created =
        connection.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (version INT4 PRIMARY KEY, name VARCHAR(255), "
                                    "applied_on VARCHAR(255), checksum VARCHAR(255))",
                                    kMigrationHistoryTable));
    if (!created) return common::fail(fmt::format("create migration history failed: {}", created.error().message));

    auto query = sqlite::Statement::prepare(
        connection, fmt::format("SELECT version, name, checksum FROM {} ORDER BY version", kMigrationHistoryTable));
    if (!query) return common::fail(fmt::format("read migration history failed: {}", query.error().message));
    std::map<int, AppliedMigration> applied;
    for (;;) {
        auto row = query->step();
        if (!row) return common::fail(fmt::format("read migration history failed: {}", row.error().message));
        if (!*row) break;
        applied[static_cast<int>(query->column_int64(0))] = {query->column_text(1), query->column_text(2)};
    }
    return applied;
}

// The first migration still to apply, or none; fails when the history does not fit the
// built-in list.
common::Result<const Migration*> next_migration(const std::map<int, AppliedMigration>& applied,
                                                std::span<const Migration> migrations) {
    // Each recorded version must be known and unchanged. With the six built-in migrations, a
    // history that contains V7 fails here.
    for (const auto& [version, row] : applied) {
        const Migration* known = nullptr;
        for (const auto& migration : migrations) {
            if (migration.version == version) known = &migration;
        }
        if (!known)
            return common::fail(
                fmt::format("applied migration V{} ({}) is not known to this program", version, row.name));
        if (row.name != known->name || row.checksum != migration_checksum(*known)) {
            return common::fail(fmt::format("applied migration V{} ({}) differs from the built-in migration {}",
                                            version, row.name, known->name));
        }
    }
    // With V1 and V2 applied, V3 is returned. With V1 and V3 applied the highest is 3, so the
    // absent V2 is an error: its SQL would otherwise run on a schema that has already moved past
    // it.
    const int highest_applied = applied.empty() ? 0 : applied.rbegin()->first;
    const Migration* next = nullptr;
    for (const auto& migration : migrations) {
        if (applied.contains(migration.version)) continue;
        if (migration.version < highest_applied) {
            return common::fail(
                fmt::format("migration {} is missing while V{} is applied", migration.name, highest_applied));
        }
        if (!next) next = &migration;
    }
    return next;
}

common::Result<void> check_foreign_keys(sqlite::Connection& connection) {
    auto check = sqlite::Statement::prepare(connection, "PRAGMA foreign_key_check");
    if (!check) return std::unexpected(check.error());
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
        return common::fail(
            fmt::format("foreign key violation in table {} row {}", check->column_text(0), check->column_int64(1)));
    }
    return {};
}

// Applies `migration` and records it, in the transaction the caller holds.
common::Result<void> apply(sqlite::Connection& connection, const Migration& migration) {
    if (auto done = connection.exec(migration.sql); !done) {
        return common::fail(fmt::format("migration {} failed: {}", migration.name, done.error().message));
    }
    // Checked before the migration is recorded and committed, so dangling references cause the
    // whole step to be rolled back.
    if (auto checked = check_foreign_keys(connection); !checked) {
        return common::fail(fmt::format("migration {} failed: {}", migration.name, checked.error().message));
    }
    auto insert =
        sqlite::Statement::prepare(connection, fmt::format("INSERT INTO {} (version, name, applied_on, checksum) "
                                                           "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3)",
                                                           kMigrationHistoryTable));
    // Carries a failed prepare and a failed run in one result, so both end in the same message
    // below.
    common::Result<void> recorded = insert ? common::Result<void>{} : std::unexpected(insert.error());
    if (recorded) {
        insert->bind(1, std::int64_t{migration.version}).bind(2, migration.name).bind(3, migration_checksum(migration));
        recorded = insert->run();
    }
    if (!recorded) {
        return common::fail(fmt::format("record migration {} failed: {}", migration.name, recorded.error().message));
    }
    return {};
}

// Applies one migration per pass and reads the history afresh each time, since another process may
// have advanced it between two commits. An early return destroys the open transaction, which rolls
// it back.
common::Result<void> apply_pending(sqlite::Connection& connection, std::span<const Migration> migrations) {
    for (;;) {
        // The write lock comes first: another process applying the same migrations makes
        // this one wait, and it then finds them in the history.
        auto transaction = sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Immediate);
        if (!transaction) return common::fail(fmt::format("lock database failed: {}", transaction.error().message));
        auto applied = read_history(connection);
        if (!applied) return std::unexpected(applied.error());
        auto next = next_migration(*applied, migrations);
        if (!next) return std::unexpected(next.error());
        if (!*next) {
            // Nothing is pending, but read_history may just have created its table, so this pass
            // commits too.
            if (auto committed = transaction->commit(); !committed) {
                return common::fail(fmt::format("commit migration history failed: {}", committed.error().message));
            }
            return {};
        }
        if (auto done = apply(connection, **next); !done) return done;
        if (auto committed = transaction->commit(); !committed) {
            return common::fail(
                fmt::format("commit migration {} failed: {}", (*next)->name, committed.error().message));
        }
    }
}

common::Result<bool> foreign_keys_enabled(sqlite::Connection& connection) {
    auto query = sqlite::Statement::prepare(connection, "PRAGMA foreign_keys");
    if (!query) return std::unexpected(query.error());
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    return *row && query->column_int64(0) != 0;
}

}  // namespace

std::span<const Migration> builtin_migrations() { return kMigrations; }

// Returns 16 hex digits, padded with zeros. The value is stored in the history, so a change to
// this calculation would make next_migration refuse databases that are already migrated.
std::string migration_checksum(const Migration& migration) {
    // 64-bit FNV-1a over version, name and SQL.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto feed = [&hash](std::string_view bytes) {
        for (const char c : bytes) {
            // The cast matters where char is signed: a byte of 0x80 or more would be sign-extended
            // and disturb the upper bits of the hash.
            hash ^= static_cast<std::uint8_t>(c);
            hash *= 0x100000001b3ULL;
        }
    };
    // For the first migration the input is "1", a newline, "V1__create_config", a newline and then
    // the SQL text.
    feed(fmt::format("{}\n", migration.version));
    feed(migration.name);
    feed("\n");
    feed(migration.sql);
    return fmt::format("{:016x}", hash);
}

// Must be called with no transaction open. Foreign keys go off because V2 drops and rebuilds
// rulesets: with them on, DROP TABLE would first delete the rows and cascade into rules and
// selections. A setting that was on is restored whether or not the migrations succeed.
common::Result<void> run_migrations(sqlite::Connection& connection, std::span<const Migration> migrations) {
    auto enforced = foreign_keys_enabled(connection);
    if (!enforced) return common::fail(fmt::format("read foreign key setting failed: {}", enforced.error().message));
    // The setting can't change inside a transaction, so it is switched around the whole run.
    if (auto off = connection.exec("PRAGMA foreign_keys = OFF"); !off) {
        return common::fail(fmt::format("disable foreign keys failed: {}", off.error().message));
    }
    auto result = apply_pending(connection, migrations);
    if (*enforced) {
        // A failure here is reported only when the migrations succeeded; otherwise their own error
        // is the one returned.
        if (auto on = connection.exec("PRAGMA foreign_keys = ON"); !on && result) {
            return common::fail(fmt::format("enable foreign keys failed: {}", on.error().message));
        }
    }
    return result;
}

}  // namespace vpn_config
