/*
 * Builds a configuration database in a temporary directory and fills it with rows that tests
 * choose. Most inserts are assembled as SQL text, with strings quoted by sql_text, and go through
 * exec, which reports a failure to the running test and hands back the new row id. Those ids link
 * the rows: a rule set's id goes into its rules and selections. Only the lookup by name and the
 * BLOB insert use prepared statements.
 */
#include "routing_test_store.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vpn_config/database/database.hpp"

namespace vpn_stack::testing {
namespace {

vpn_config::sqlite::Connection open_store(const std::filesystem::path& dir) {
    auto db = vpn_config::init_db(dir);
    if (!db) {
        ADD_FAILURE() << "init_db: " << db.error().message;
        // ADD_FAILURE only records the failure and execution goes on, so without the abort the
        // dereference below would read a connection that does not exist.
        std::abort();
    }
    return std::move(*db);
}

// Turns text into an SQL string literal by doubling each single quote, so it's becomes 'it''s' and
// cannot end the literal early.
std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

// dir_ is declared before db_, so the directory exists when the database is opened in it, and the
// connection is destroyed before the directory. Swapping the two members would break both.
TestStore::TestStore() : db_(open_store(dir_.path())) {}

std::int64_t TestStore::exec(const std::string& sql) {
    auto done = db_.exec(sql);
    EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().message);
    // The id means something only after a successful INSERT; after a DELETE, DDL or a failed
    // statement it is left over from an earlier insert on this connection.
    return db_.last_insert_rowid();
}

std::int64_t TestStore::add_ruleset(const std::string& name, std::optional<std::string> rule_subscribe_url) {
    return exec("INSERT INTO rulesets (name, rule_subscribe_url) VALUES (" + sql_text(name) + ", " +
                (rule_subscribe_url ? sql_text(*rule_subscribe_url) : "NULL") + ")");
}

std::int64_t TestStore::ruleset_id(const std::string& name) {
    auto stmt = vpn_config::sqlite::Statement::prepare(db_, "SELECT id FROM rulesets WHERE name = ?1");
    EXPECT_TRUE(stmt.has_value());
    stmt->bind(1, std::string_view(name));
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << "no rule set " << name;
    return stmt->column_int64(0);
}

std::int64_t TestStore::add_rule(std::int64_t ruleset_id, vpn_config::RuleType type, const std::string& rule) {
    return exec("INSERT INTO rules (rule_type, rule, ruleset_id) VALUES (" + std::to_string(vpn_config::code(type)) +
                ", " + sql_text(rule) + ", " + std::to_string(ruleset_id) + ")");
}

std::int64_t TestStore::add_custom_rule(std::int64_t ruleset_id, vpn_config::RuleType type, const std::string& rule) {
    return exec("INSERT INTO custom_rules (rule_type, rule, ruleset_id) VALUES (" +
                std::to_string(vpn_config::code(type)) + ", " + sql_text(rule) + ", " + std::to_string(ruleset_id) + ")");
}

// Replaces the selection instead of adding a second one, so a test can call this again for the
// same rule set.
void TestStore::select(std::int64_t ruleset_id, std::int64_t proxy_id) {
    exec("DELETE FROM selections WHERE ruleset_id = " + std::to_string(ruleset_id));
    exec("INSERT INTO selections (ruleset_id, proxy_id) VALUES (" + std::to_string(ruleset_id) + ", " +
         std::to_string(proxy_id) + ")");
}

// Both strings are spliced in unquoted, so they must list the same number of items in the same
// order. The name column is filled here and must not appear among them.
std::int64_t TestStore::add_proxy_row(const std::string& columns, const std::string& values) {
    return exec("INSERT INTO proxies (name, " + columns + ") VALUES ('test proxy', " + values + ")");
}

std::int64_t TestStore::add_geoip_database(const std::string& url, const std::vector<std::uint8_t>& data) {
    // The store's statement wrapper binds no BLOBs; this is the one insert that needs one.
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.handle(), "INSERT INTO mmdb (url, data) VALUES (?1, ?2)", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_.handle());
    sqlite3_finalize(stmt);
    // Taken before the next insert, which changes the connection's last row id.
    const auto mmdb_id = db_.last_insert_rowid();
    exec("INSERT INTO rule_subscribes (url, mmdb_id) VALUES (" + sql_text(url) + ", " + std::to_string(mmdb_id) + ")");
    return mmdb_id;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    // Stream buffer iterators hand over raw bytes; formatted extraction would skip bytes that look
    // like whitespace.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vpn_stack::testing
