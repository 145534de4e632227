#pragma once
// Where the configuration database lives and how every process opens it.

#include <filesystem>

#include "common/error.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_config {

// `$XDG_CONFIG_HOME/zev`, else `$HOME/.config/zev` (HOME "." when unset);
// fails with "resolve config dir failed".
common::Result<std::filesystem::path> default_config_dir();

// Opens `vpn.db` in `config_dir` (creating the directory 0700 and the file 0600 when
// missing), turns foreign keys on and applies every pending migration.
common::Result<sqlite::Connection> init_db(const std::filesystem::path& config_dir);

// Opens the existing `vpn.db` in `config_dir` read-only: nothing is created or migrated, so a
// process reading another user's store (the root helper) writes nothing there.
common::Result<sqlite::Connection> open_db_read_only(const std::filesystem::path& config_dir);

}  // namespace vpn_config
