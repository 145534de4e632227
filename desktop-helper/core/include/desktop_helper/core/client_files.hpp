#pragma once
// What the root helper reads in a client's configuration directory it reads as that client:
// the opening thread takes the client's filesystem ids and groups for the moment of the
// open (the kernel then drops root's file capabilities for that thread), every path
// component is opened without following a symlink, files without blocking, and only
// directories and regular files are used. So a client can't make the helper read a file its
// user couldn't read, can't tell a file it may not read from one that isn't there, and can't
// stall the helper on a FIFO or a device.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace desktop_helper {

// The client's credentials as its socket reported them at accept.
struct ClientIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The components of a path, without empty and "." ones, in order.
std::vector<std::string_view> path_components(std::string_view path);

// Runs `work` on the calling thread with the filesystem uid, gid and supplementary groups
// of `client`, then puts root's back. For root it just runs `work`. When the ids can't be
// taken, `work` does not run.
common::Result<void> as_client(const ClientIdentity& client, const std::function<void()>& work);

// The client's directory at `path` (absolute, no ".." component), every component reached
// without a symlink, owned by the client's uid: an O_PATH descriptor and the path with "."
// components and extra slashes removed. The caller closes the descriptor.
struct ClientDirectory {
    int fd = -1;
    std::filesystem::path path;
};
common::Result<ClientDirectory> open_client_directory(std::string_view path, const ClientIdentity& client);

// The largest store the helper reads into memory. A store of 2,000 proxies and 20,000 rules
// is 1.1 MB; the limit leaves room for large subscribed rule lists and GeoIP databases.
inline constexpr std::uint64_t kMaxStoreBytes = 64ull * 1024 * 1024;

// The client's store `file` as an image for SQLite: the regular file opened as the client,
// without following a symlink and without blocking, and read under a shared lock of SQLite's
// locking protocol, so a writer's half-done commit is never read. A file that is absent and
// one the client may not read give the same error. Its size is checked on the open file
// before anything is read, and its bytes are read once into the image. While the file stays
// the one read last, unchanged (device, inode, size, modification and change times, and
// SQLite's header with its change counter, which every commit bumps however soon it follows
// the last), the image read then is answered again without reading.
common::Result<std::shared_ptr<const vpn_config::sqlite::Image>> read_client_store(const std::filesystem::path& file,
                                                                                   const ClientIdentity& client);

}  // namespace desktop_helper
