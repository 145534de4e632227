#pragma once
// The connection modes "connect" uses, kept in "connection_pref.json" in the configuration
// directory as an object with the boolean keys "http" and "tun".

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace desktop {

inline constexpr std::string_view kConnectionPrefFile = "connection_pref.json";

struct ConnectionPref {
    bool http = true;  // set the system HTTP proxy
    bool tun = false;  // start TUN mode

    bool operator==(const ConnectionPref&) const = default;
};

// The object with both keys, in any order, other keys ignored; a missing or repeated key
// or a value that is not a boolean is an error.
common::Result<ConnectionPref> parse_connection_pref(std::string_view text);

// The file's modes; a missing, unreadable or invalid file gives HTTP proxy only.
ConnectionPref read_connection_pref(const std::filesystem::path& config_dir);

// Replaces the file with both keys, indented by two spaces.
common::Result<void> write_connection_pref(const std::filesystem::path& config_dir, const ConnectionPref& pref);

}  // namespace desktop
