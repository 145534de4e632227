#pragma once
// Schema migrations built into the program and the runner that applies them, recording
// each one in a history table inside the database.

#include <span>
#include <string_view>

#include "common/error.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_config {

struct Migration {
    int version;
    std::string_view name;
    std::string_view sql;
};

// V1__create_config to V6__create_no_proxy_entries, in ascending version.
std::span<const Migration> builtin_migrations();

// The history table the runner keeps.
inline constexpr std::string_view kMigrationHistoryTable = "migration_history";

// Changes whenever a migration's version, name or SQL changes.
std::string migration_checksum(const Migration& migration);

// Brings the database up to the last of `migrations` (ascending versions). Each migration's
// SQL and its history row commit together, under the write lock taken before the history is
// read, so a second process opening the same new file waits instead of failing. Foreign-key
// enforcement is off while migrations run (a rebuilt table must not cascade its children
// away) and every migration passes a foreign-key check before it commits.
common::Result<void> run_migrations(sqlite::Connection& connection, std::span<const Migration> migrations);

}  // namespace vpn_config
