#pragma once
// The shell's start-up lines and its configuration directory. Each line goes to standard
// error ("TarvoShell " and the message), to the system log, and to the start-up log in the
// configuration directory that the desktop core writes too.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// The application's identifier: the launcher's file name and the status item's id.
inline constexpr std::string_view kBundleIdentifier = "fenwa.lumoth.Tarvo";

// Writers of the start-up log, as their lines name them.
inline constexpr std::string_view kConstructorTag = "shell-constructor";
inline constexpr std::string_view kMainTag = "shell-main";

// "2026-12-17 19:05:39 +0000 [shell-main] message\n" (the time in UTC).
std::string shell_log_line(std::string_view tag, std::string_view message,
                           std::chrono::system_clock::time_point now);

// The configuration directory ($XDG_CONFIG_HOME/zev, else ~/.config/zev), created when
// missing; a directory that cannot be created is still returned.
std::filesystem::path shared_config_directory_path();

// One message of `tag` to the three outputs; never fails towards the caller.
void write_shell_log(std::string_view tag, std::string_view message);
// The entry point's and the status item's messages (`kMainTag`).
void append_shell_log(std::string_view message);

}  // namespace shell
