#pragma once
// A configuration store in a temporary directory, created by the real migrations, with
// shortcuts for the rows the routing tests need. Rows that no store operation writes (imported
// rules, GeoIP databases, deliberately broken values) go in through SQL.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing_support/temp_dir.hpp"
#include "vpn_config/records/records.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_stack::testing {

class TestStore {
public:
    TestStore();

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string db_path() const { return (dir_.path() / "vpn.db").string(); }
    vpn_config::sqlite::Connection& db() { return db_; }

    // Runs SQL and fails the test on error; returns the last inserted row id.
    std::int64_t exec(const std::string& sql);

    std::int64_t add_ruleset(const std::string& name, std::optional<std::string> rule_subscribe_url = std::nullopt);
    std::int64_t ruleset_id(const std::string& name);
    std::int64_t add_rule(std::int64_t ruleset_id, vpn_config::RuleType type, const std::string& rule);
    std::int64_t add_custom_rule(std::int64_t ruleset_id, vpn_config::RuleType type, const std::string& rule);
    void select(std::int64_t ruleset_id, std::int64_t proxy_id);
    // A proxy row with the given column values ("NULL" and SQL literals as written).
    std::int64_t add_proxy_row(const std::string& columns, const std::string& values);
    // A GeoIP database stored under a rule-list subscription `url`; rule sets refer to the url.
    std::int64_t add_geoip_database(const std::string& url, const std::vector<std::uint8_t>& data);

private:
    testing_support::TempDir dir_;
    vpn_config::sqlite::Connection db_;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace vpn_stack::testing
