#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file (a peer's log, a fetched body), or none when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace testing_support
