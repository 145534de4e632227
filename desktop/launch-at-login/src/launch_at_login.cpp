/*
 * Turns the path of an executable into an autostart entry and keeps that entry in the user's
 * autostart folder. Enabling finds the entry's path, makes its folder, builds the text through the
 * Exec quoting and writes it over whatever entry was there. Nothing is remembered between calls:
 * enabling, disabling and the query each work out the path from the environment again, so they
 * agree only while HOME and XDG_CONFIG_HOME stay the same.
 */
#include "desktop/launch_at_login/launch_at_login.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace desktop {
namespace {

std::string entry_file_name() { return std::string(kLaunchAtLoginLabel) + ".desktop"; }

common::Result<void> write_whole(const std::filesystem::path& path, std::string_view text) {
    auto failed = [&](int code) { return common::fail(fmt::format("failed to write {}: {}", path.string(), std::strerror(code))); };
    // O_TRUNC drops the old text, so a shorter entry leaves no tail of a longer one. The mode
    // matters only when the file is created, and the umask still applies to it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed(errno);
    for (std::size_t written = 0; written < text.size();) {
        // write may take fewer bytes than asked, so each round goes on from what has been written
        // so far.
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            // A signal arrived before anything was written; the same range is tried again.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int code = errno;
            ::close(fd);
            return failed(code);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) return failed(errno);
    return {};
}

}  // namespace

// An empty XDG_CONFIG_HOME falls through to HOME like an unset one, since its first character is
// not '/'.
common::Result<std::filesystem::path> autostart_entry_path() {
    // XDG asks to ignore a relative XDG_CONFIG_HOME.
    if (const char* config_home = std::getenv("XDG_CONFIG_HOME"); config_home && config_home[0] == '/') {
        return std::filesystem::path(config_home) / "autostart" / entry_file_name();
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr) return common::fail("HOME is not set");
    return std::filesystem::path(home) / ".config" / "autostart" / entry_file_name();
}

std::string quote_exec_argument(std::string_view argument) {
    // Inside double quotes '"', '`', '$' and '\' take a backslash; '%' is doubled so that no
    // field code is read. The value is then a key-file string, whose own escapes follow.
    std::string quoted = "\"";
    for (char c : argument) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                // Two backslashes go into the file: reading the key file turns them into one, and
                // that one escapes the character inside the Exec quotes.
                quoted += "\\\\";
                quoted += c;
                break;
            case '\\':
                // Four backslashes stand for one: the key file's unescaping leaves two, and the
                // Exec quoting leaves one.
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            // Only the key-file layer is involved here, so one backslash is enough. A raw line
            // break would end the Exec line early.
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string autostart_exec_value(const std::filesystem::path& executable) {
    const std::string program = common::utf8_lossy(executable.native());
    // GLib looks the program up before it expands "%%", so a program path holding '%' can't
    // come first: a shell with a fixed script runs it, the path handed over as its $0.
    if (program.find('%') != std::string::npos) {
        // For /opt/100%/app the last argument becomes "/opt/100%%/app", which is expanded back to
        // a single '%'. The quotes around $0 keep a path with spaces in one piece, and exec
        // replaces the shell, so the program runs under the same process id.
        return "/bin/sh -c " + quote_exec_argument("exec \"$0\"") + " " + quote_exec_argument(program);
    }
    return quote_exec_argument(program);
}

std::string autostart_entry_content(const std::filesystem::path& executable) {
    // The Exec value is inserted as it is, so braces in a path are not taken for format fields.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Zev VPN\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        autostart_exec_value(executable));
}

common::Result<void> enable_launch_at_login() {
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // The kernel keeps this link to the running binary, so the result does not depend on argv[0]
    // or the working directory.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return common::fail(fmt::format("failed to resolve current executable: {}", error.message()));
    return enable_launch_at_login(executable);
}

common::Result<void> enable_launch_at_login(const std::filesystem::path& executable) {
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(path.error());
    const auto folder = path->parent_path();
    std::error_code error;
    // A folder that already exists is not an error, which lets enabling be repeated.
    std::filesystem::create_directories(folder, error);
    if (error) return common::fail(fmt::format("failed to create autostart dir {}: {}", folder.string(), error.message()));
    return write_whole(*path, autostart_entry_content(executable));
}

common::Result<void> disable_launch_at_login() {
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(path.error());
    // The session reads autostart entries only at login: nothing is running to be stopped.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return common::fail(fmt::format("failed to remove {}: {}", path->string(), std::strerror(errno)));
    }
    return {};
}

bool launch_at_login_enabled() {
    auto path = autostart_entry_path();
    if (!path) return false;
    std::error_code error;
    // With an error code this status call does not throw. It follows symbolic links, so a link
    // whose target is gone reads as off.
    return std::filesystem::exists(std::filesystem::status(*path, error));
}

}  // namespace desktop
