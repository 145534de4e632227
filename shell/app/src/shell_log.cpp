/*
 * Turns each log message into one line stamped in UTC for the startup log in the shared
 * configuration directory, and sends the bare message, without stamp or tag, to stderr and syslog.
 */
#include "shell/app/shell_log.hpp"

#include <syslog.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "desktop/core/startup.hpp"
#include "vpn_config/database/database.hpp"

namespace shell {

std::string shell_log_line(std::string_view tag, std::string_view message,
                           std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return fmt::format("{} [{}] {}\n", date, tag, message);
}

std::filesystem::path shared_config_directory_path() {
    auto dir = vpn_config::default_config_dir();
    // With no default directory the log goes to the current one; a failed creation is ignored, so
    // the path comes back either way.
    std::filesystem::path path = dir ? *dir : std::filesystem::path(".");
    (void)vpn_config::create_private_dirs(path);
    return path;
}

void write_shell_log(std::string_view tag, std::string_view message) {
    const std::string line = shell_log_line(tag, message, std::chrono::system_clock::now());
    // A string_view need not end in a null byte, so the precision bounds what is read.
    std::fprintf(stderr, "TarvoShell %.*s\n", static_cast<int>(message.size()), message.data());
    syslog(LOG_NOTICE, "TarvoShell %.*s", static_cast<int>(message.size()), message.data());
    desktop::append_startup_line(shared_config_directory_path(), line);
}

void append_shell_log(std::string_view message) { write_shell_log(kMainTag, message); }

}  // namespace shell
