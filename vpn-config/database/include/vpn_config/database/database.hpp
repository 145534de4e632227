#pragma once
// Where the configuration database lives and how every process opens it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_config {

// `$XDG_CONFIG_HOME/zev`, else `$HOME/.config/zev` (HOME "." when unset);
// fails with "resolve config dir failed".
common::Result<std::filesystem::path> default_config_dir();

// The store holds proxy passwords in clear (the engine needs them), so the configuration
// directory is private to the user: created 0700, with any missing parents; an existing
// directory is left as it is. Fails with "Create dir error: ...".
common::Result<void> create_private_dirs(const std::filesystem::path& dir);

// Opens `vpn.db` in `config_dir` (creating the directory 0700 and the file 0600 when
// missing), turns foreign keys on and applies every pending migration.
common::Result<sqlite::Connection> init_db(const std::filesystem::path& config_dir);

// Opens the existing `vpn.db` in `config_dir` read-only: nothing is created or migrated, so a
// process reading another user's store (the root helper) writes nothing there.
common::Result<sqlite::Connection> open_db_read_only(const std::filesystem::path& config_dir);

// The same for a database file named by its path (the engine's routing store); its errors
// are SQLite's or the reader's own text.
common::Result<sqlite::Connection> open_db_file_read_only(const std::filesystem::path& db_path);

// Where read-only opens get the store's bytes from. Unset (the default), SQLite opens the
// file by its path. The root helper reads a client's store with the client's own
// permissions and hands SQLite exactly those bytes (`Connection::open_image`), so it never
// opens, as root, whatever a path names.
using StoreImageReader =
    std::function<common::Result<std::shared_ptr<const sqlite::Image>>(const std::filesystem::path& db_path)>;
void set_store_image_reader(StoreImageReader reader);

}  // namespace vpn_config
