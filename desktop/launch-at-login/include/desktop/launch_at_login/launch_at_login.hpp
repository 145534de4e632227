#pragma once
// Launch at login as an XDG autostart entry: turning it on writes a desktop entry that runs
// this program at the next login, turning it off removes the entry. Whether it is on is
// whether the entry exists.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace desktop {

// The entry's base name.
inline constexpr std::string_view kLaunchAtLoginLabel = "fenwa.lumoth.ZevVPN.login";

// "$XDG_CONFIG_HOME/autostart/{label}.desktop", else under "$HOME/.config"; "HOME is not set"
// when neither gives a directory.
common::Result<std::filesystem::path> autostart_entry_path();

// One Exec argument quoted by the Desktop Entry rules, with the key file's string escapes.
std::string quote_exec_argument(std::string_view argument);

// The Exec value that runs `executable` (as UTF-8, invalid sequences replaced) with no
// arguments.
std::string autostart_exec_value(const std::filesystem::path& executable);

// The entry's whole text for `executable`.
std::string autostart_entry_content(const std::filesystem::path& executable);

// Writes the entry for this program's executable (or the given one).
common::Result<void> enable_launch_at_login();
common::Result<void> enable_launch_at_login(const std::filesystem::path& executable);

// Removes the entry; an entry that isn't there counts as removed.
common::Result<void> disable_launch_at_login();

bool launch_at_login_enabled();

}  // namespace desktop
