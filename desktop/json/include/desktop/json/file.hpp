#pragma once
// The small JSON files of the configuration directory: read whole, replaced whole.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace desktop::json {

// The whole file, or the system's error text.
common::Result<std::string> read_file(const std::filesystem::path& path);

// Writes `text` to a new file beside `path` and renames it over `path`, so a reader sees
// the old content or the new one, never a cut-off file. The new file gets mode 0644.
common::Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace desktop::json
