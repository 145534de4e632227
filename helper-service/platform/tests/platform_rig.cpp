/*
 * Prepares the surroundings that the platform tests need: a check of what the machine allows, a
 * private /etc, a session bus of their own, and helpers for polling and file contents. A test
 * calls skip_reason() first, then isolate_etc() before it writes below /etc, and starts a
 * DesktopSession if it needs desktop settings. Failures come back as results with the system's
 * error text, so the caller can decide how to report them.
 */
#include "platform_rig.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "testing_support/netns.hpp"

namespace helper_service::platform::test {

std::optional<std::string> skip_reason() {
    if (auto reason = testing_support::netns_unavailable_reason()) return reason;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("/dev/net/tun is not available");
    return std::nullopt;
}

common::Result<void> isolate_etc(const std::filesystem::path& scratch) {
    if (::unshare(CLONE_NEWNS) != 0) return common::fail(fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno)));
    // A new mount namespace can still share mount events with the old one. Making the whole tree
    // private first keeps the overlay from showing up outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return common::fail(fmt::format("making / private: {}", std::strerror(errno)));
    }
    const auto upper = scratch / "etc-upper";
    // Overlayfs requires the work directory to be on the same filesystem as the upper one, so both
    // are placed under `scratch`.
    const auto work = scratch / "etc-work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string options = fmt::format("lowerdir=/etc,upperdir={},workdir={}", upper.string(), work.string());
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
        return common::fail(fmt::format("overlay on /etc: {}", std::strerror(errno)));
    }
    return {};
}

common::Result<DesktopSession> DesktopSession::start(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    const auto socket = dir / "run" / "bus";
    const std::string address = "unix:path=" + socket.string();
    // With --nofork the daemon stays the process that was started, so the handle kept in the
    // session refers to the bus itself.
    auto bus = testing_support::ChildProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
        testing_support::ProcessOptions{std::nullopt, (dir / "dbus.log").string(), {}});
    if (!bus) return std::unexpected(bus.error());
    // The daemon needs a moment to create its socket, and a client that came earlier would find
    // nothing to connect to.
    if (!eventually([&] { return std::filesystem::exists(socket); })) {
        return common::fail("the private session bus never opened its socket");
    }
    DesktopSession session{std::move(*bus), {}};
    session.env = {{"HOME", dir.string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"XDG_RUNTIME_DIR", (dir / "run").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", address},
                   {"GSETTINGS_BACKEND", "keyfile"}};
    return session;
}

// Checks before the first sleep, so a condition that already holds costs no wait. The last call
// after the loop catches one that became true during the final 20 ms, and means that a limit of 0
// still checks once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A file that doesn't exist reads as an empty string, so a caller can poll a log before it has
// been created.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace helper_service::platform::test
