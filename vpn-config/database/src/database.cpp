/*
 * Opens the VPN store, one SQLite file in the configuration directory, for writing or for reading.
 * The writable path creates what is missing with private modes, opens the file, turns on foreign
 * keys and brings the schema up to date before handing out the connection. The read-only path does
 * none of this, so it meets whatever schema the file has. When a process-wide reader hook is set,
 * that path takes the file's contents from the hook as an in-memory image and SQLite does not open
 * the file itself.
 */
#include "vpn_config/database/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "vpn_config/database/migrations.hpp"

namespace vpn_config {

namespace {

// Guards g_reader, which one thread may replace while another is opening the store.
std::mutex g_reader_mutex;
StoreImageReader g_reader;

// A new database file is created 0600 before SQLite opens it; SQLite gives its journal
// files the same mode. An existing file is left as it is.
common::Result<void> create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST) return {};
    return common::fail(fmt::format("Open db error {}", common::IoError::from_errno(errno).to_string()));
}

}  // namespace

// The store holds proxy passwords in clear (the engine needs them), so the directory is
// private to the user: created 0700, with any missing parents.
common::Result<void> create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        // The path grows by one part per pass: for /a/b the loop tries /, /a and /a/b. A directory
        // that already exists keeps the mode it has.
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int error = errno;
        struct stat info {};
        // stat follows symbolic links, so a link to a directory is accepted. A plain file in the
        // way is reported as ENOTDIR, which says more than EEXIST.
        if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            error = ENOTDIR;
        }
        return common::fail(fmt::format("Create dir error: {}", common::IoError::from_errno(error).to_string()));
    }
    return {};
}

// An empty variable counts as unset. With neither variable set the result is ./.config/zev,
// relative to the working directory.
common::Result<std::filesystem::path> default_config_dir() {
    if (const char* config_home = std::getenv("XDG_CONFIG_HOME"); config_home && *config_home) {
        return std::filesystem::path(config_home) / "zev";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".config" / "zev";
}

common::Result<sqlite::Connection> init_db(const std::filesystem::path& config_dir) {
    if (auto created = create_private_dirs(config_dir); !created) return std::unexpected(created.error());

    const std::filesystem::path db_path = config_dir / "vpn.db";
    if (!common::check_utf8(db_path.native())) return common::fail("invalid db path");
    if (auto created = create_private_file(db_path); !created) return std::unexpected(created.error());

    auto connection = sqlite::Connection::open(db_path.native());
    if (!connection) return common::fail(fmt::format("Open db error {}", connection.error().message));
    // The setting belongs to the connection, not to the file, so it is made on each open. The ON
    // DELETE clauses of the schema do nothing without it.
    if (auto configured = connection->exec("PRAGMA foreign_keys = ON;"); !configured) {
        return common::fail(fmt::format("Configure db error {}", configured.error().message));
    }
    if (auto migrated = run_migrations(*connection, builtin_migrations()); !migrated) {
        return common::fail(fmt::format("Run migration error {}", migrated.error().message));
    }
    return connection;
}

common::Result<sqlite::Connection> open_db_read_only(const std::filesystem::path& config_dir) {
    auto connection = open_db_file_read_only(config_dir / "vpn.db");
    if (!connection) return common::fail(fmt::format("Open db error {}", connection.error().message));
    return connection;
}

common::Result<sqlite::Connection> open_db_file_read_only(const std::filesystem::path& db_path) {
    if (!common::check_utf8(db_path.native())) return common::fail("invalid db path");
    StoreImageReader reader;
    {
        // Only the copy is made under the lock. The reader runs after it is released, so a slow
        // read does not hold up other threads.
        std::lock_guard lock(g_reader_mutex);
        reader = g_reader;
    }
    if (!reader) return sqlite::Connection::open_read_only(db_path.native());
    auto image = reader(db_path);
    if (!image) return std::unexpected(image.error());
    return sqlite::Connection::open_image(std::move(*image));
}

void set_store_image_reader(StoreImageReader reader) {
    std::lock_guard lock(g_reader_mutex);
    g_reader = std::move(reader);
}

}  // namespace vpn_config
