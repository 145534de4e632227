/*
 * Reads small files whole and replaces them through a temporary file in the same directory.
 * replace_file writes, syncs and closes that file before renaming it, and TempFile removes it
 * again on each failure on the way.
 */
#include "desktop/json/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace desktop::json {
namespace {

// The code is passed by value, so nothing called in here can change the error that is reported.
std::unexpected<common::Error> os_error(std::string_view what, const std::filesystem::path& path, int code) {
    return common::fail(fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

// Closes the descriptor and, unless released, removes the temporary file.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }
    int close() noexcept {
        // The descriptor is forgotten even when close fails, so the destructor cannot close a
        // number that has since been reused.
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    // An empty path tells the destructor that there is nothing left to remove.
    void release() noexcept { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

}  // namespace

common::Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error("failed to open", path, errno);
    std::string out;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int code = errno;
            ::close(fd);
            return os_error("failed to read", path, code);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

common::Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
    // A sibling name keeps both files on one file system, which rename requires.
    std::string pattern = path.string() + ".XXXXXX";
    // Overwrites the X characters in place, so `pattern` then holds the real name.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return os_error("failed to create a file beside", path, errno);
    TempFile temp(fd, pattern);
    // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask.
    if (::fchmod(fd, 0644) != 0) return os_error("failed to set the mode of", temp.path(), errno);
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("failed to write", temp.path(), errno);
        }
        // A write may accept only part of the data; the loop goes on from there.
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so the final name does not come to refer to data still unwritten.
    if (::fsync(fd) != 0) return os_error("failed to write", temp.path(), errno);
    if (temp.close() != 0) return os_error("failed to write", temp.path(), errno);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return os_error("failed to replace", path, errno);
    // The temporary name no longer exists once renamed.
    temp.release();
    return {};
}

}  // namespace desktop::json
