#include "desktop_helper/core/client_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runtime/io/socket_wrap.hpp"

namespace desktop_helper {
namespace {

// SQLite's lock bytes (its file format): a reader holds a read lock on the shared range,
// taken through the pending byte; a writer needs a write lock on the shared range to commit.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
// Like SQLite's busy time-out: a writer holds its lock only while it commits.
constexpr auto kLockWait = std::chrono::seconds(5);
// SQLite's file header, with the change counter at offset 24.
constexpr std::size_t kHeaderBytes = 100;

// One state of the store file. A file replaced shows in the device and inode, a write in the
// size and the times (the change time can't be set by the file's owner), and a commit that
// leaves size and times as they were (within one clock tick of the last) in the header.
struct StoreVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::array<std::int64_t, 4> times{};
    std::array<unsigned char, kHeaderBytes> header{};

    bool operator==(const StoreVersion&) const = default;
};

// The image read last and the state of the file it was read from; one process serves one
// client, and the engines and the request path read the same store.
std::mutex g_store_mutex;
StoreVersion g_store_version;
std::shared_ptr<const vpn_config::sqlite::Image> g_store_image;

// The thread's own ids, not the process's: glibc's wrappers of setgroups would change every
// thread, the raw system calls change only the caller.
void set_thread_groups(const std::vector<gid_t>& groups) {
    ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

bool lock_range(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// A shared lock as SQLite's readers take it: 0, or the error (EAGAIN or EACCES while a
// writer commits).
int try_shared_lock(int fd) {
    if (!lock_range(fd, F_RDLCK, kPendingByte, 1)) return errno;
    const int shared = lock_range(fd, F_RDLCK, kSharedFirst, kSharedSize) ? 0 : errno;
    lock_range(fd, F_UNLCK, kPendingByte, 1);
    return shared;
}

// Releases every lock of this process on the file when the read is over.
struct FileUnlock {
    int fd;
    ~FileUnlock() { lock_range(fd, F_UNLCK, 0, 0); }
};

common::Result<void> check_store_size(const struct stat& st, const std::string& name) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes) {
        return common::fail(fmt::format("{} is larger than {} bytes", name, kMaxStoreBytes));
    }
    return {};
}

// Exactly `size` bytes from `offset`; a file cut short meanwhile is an error.
common::Result<void> read_at(int fd, unsigned char* out, std::uint64_t size, off_t offset, const std::string& name) {
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return common::fail(fmt::format("{}: {}", name, std::strerror(errno)));
        if (got == 0) return common::fail(fmt::format("{} was cut short while it was read", name));
        done += static_cast<std::uint64_t>(got);
    }
    return {};
}

common::Result<std::shared_ptr<const vpn_config::sqlite::Image>> read_store_locked(int fd, const std::string& name) {
    // One reader at a time: a second one finds the image the first has just read.
    std::lock_guard cache(g_store_mutex);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (const int busy = try_shared_lock(fd)) {
        if (busy != EAGAIN && busy != EACCES) return common::fail(fmt::format("{}: {}", name, std::strerror(busy)));
        if (std::chrono::steady_clock::now() >= deadline) return common::fail(fmt::format("{} is locked", name));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FileUnlock unlock{fd};
    // The size under the lock: a commit may have changed it since the open.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return common::fail(fmt::format("{}: {}", name, std::strerror(errno)));
    if (auto fits = check_store_size(st, name); !fits) return std::unexpected(fits.error());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    StoreVersion version{st.st_dev,
                         st.st_ino,
                         st.st_size,
                         {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec},
                         {}};
    const auto header_bytes = std::min<std::uint64_t>(size, kHeaderBytes);
    if (auto header = read_at(fd, version.header.data(), header_bytes, 0, name); !header) {
        return std::unexpected(header.error());
    }
    if (g_store_image && g_store_version == version) return g_store_image;
    // The old image goes first: unless a connection still reads it, it is freed before the
    // new one is allocated.
    g_store_image.reset();
    auto image = vpn_config::sqlite::Image::allocate(size);
    if (!image) return common::fail(fmt::format("{}: {}", name, image.error().what()));
    if (auto read = read_at(fd, (*image)->data(), size, 0, name); !read) return std::unexpected(read.error());
    g_store_version = version;
    g_store_image = std::move(*image);
    return g_store_image;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

common::Result<void> as_client(const ClientIdentity& client, const std::function<void()>& work) {
    if (client.uid == 0) {
        work();
        return {};
    }
    std::vector<gid_t> saved(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    saved.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(saved.size()), saved.data()), 0)));
    const auto saved_gid = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
    set_thread_groups(client.groups);
    ::syscall(SYS_setfsgid, client.gid);
    ::syscall(SYS_setfsuid, client.uid);
    // Both calls answer the previous id; asking again with an invalid one reads the current.
    const bool switched = static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) == client.uid &&
                          static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) == client.gid;
    if (switched) work();
    ::syscall(SYS_setfsuid, 0);
    ::syscall(SYS_setfsgid, saved_gid);
    set_thread_groups(saved);
    if (!switched) return common::fail("cannot take the client's identity to open its files");
    return {};
}

common::Result<ClientDirectory> open_client_directory(std::string_view path, const ClientIdentity& client) {
    if (!path.starts_with('/')) return common::fail("not an absolute path");
    const auto components = path_components(path);
    if (std::find(components.begin(), components.end(), "..") != components.end()) {
        return common::fail("\"..\" components are not allowed");
    }
    common::Result<ClientDirectory> result = common::fail("not opened");
    auto opened_as_client = as_client(client, [&] {
        common::OwnedFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) {
            result = common::fail(fmt::format("/: {}", std::strerror(errno)));
            return;
        }
        std::filesystem::path reached = "/";
        struct stat st {};
        for (const std::string_view view : components) {
            const std::string part(view);
            reached /= part;
            common::OwnedFd next(::openat(fd.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                // Absent and out of the client's reach read the same: root's view stays private.
                result = errno == ENOENT || errno == EACCES
                             ? common::fail(fmt::format("{} does not exist or is not accessible to the client's user",
                                                        reached.string()))
                             : common::fail(fmt::format("{}: {}", reached.string(), std::strerror(errno)));
                return;
            }
            fd = std::move(next);
            if (::fstat(fd.get(), &st) != 0) {
                result = common::fail(fmt::format("{}: {}", reached.string(), std::strerror(errno)));
                return;
            }
            if (S_ISLNK(st.st_mode)) {
                result = common::fail(fmt::format("{} is a symbolic link", reached.string()));
                return;
            }
            if (!S_ISDIR(st.st_mode)) {
                result = common::fail(fmt::format("{} is not a directory", reached.string()));
                return;
            }
        }
        if (::fstat(fd.get(), &st) != 0) {
            result = common::fail(fmt::format("{}: cannot be read", reached.string()));
            return;
        }
        if (st.st_uid != client.uid) {
            result = common::fail(
                fmt::format("{} is not owned by the client's user (uid {})", reached.string(), client.uid));
            return;
        }
        result = ClientDirectory{fd.release(), reached};
    });
    if (!opened_as_client) return std::unexpected(opened_as_client.error());
    return result;
}

common::Result<std::shared_ptr<const vpn_config::sqlite::Image>> read_client_store(const std::filesystem::path& file,
                                                                                   const ClientIdentity& client) {
    auto dir = open_client_directory(file.parent_path().native(), client);
    if (!dir) return std::unexpected(dir.error());
    common::OwnedFd dir_fd(dir->fd);
    const std::string name = file.filename().string();
    const std::string shown = (dir->path / name).string();
    if (name.empty() || name == "." || name == "..") return common::fail(fmt::format("{} is not a file", shown));
    int opened = -1;
    int open_errno = 0;
    auto opened_as_client = as_client(client, [&] {
        // Non-blocking: opening a FIFO or a device must not wait for a partner.
        opened = ::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        open_errno = errno;
    });
    if (!opened_as_client) return std::unexpected(opened_as_client.error());
    common::OwnedFd fd(opened);
    if (fd.get() < 0) {
        // A symlink (whatever it names), an absent file and one the client may not read all
        // answer alike, so nothing can be learnt about files beyond the client's reach.
        if (open_errno == ENOENT || open_errno == EACCES || open_errno == ELOOP || open_errno == EPERM) {
            return common::fail(fmt::format("{} does not exist or is not readable by the client's user", shown));
        }
        return common::fail(fmt::format("{}: {}", shown, std::strerror(open_errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return common::fail(fmt::format("{}: {}", shown, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return common::fail(fmt::format("{} is not a regular file", shown));
    if (auto fits = check_store_size(st, shown); !fits) return std::unexpected(fits.error());
    // A regular file never blocks; reads are plain from here on.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return read_store_locked(fd.get(), shown);
}

}  // namespace desktop_helper
