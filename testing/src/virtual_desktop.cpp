#include "testing_support/virtual_desktop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace testing_support {

using namespace std::chrono_literals;

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::optional<std::string> VirtualDesktop::missing_tool() {
    for (const char* program : {"Xvfb", "dbus-daemon", "xdotool"}) {
        if (!have_program(program)) {
            return program;
        }
    }
    return std::nullopt;
}

common::Result<std::unique_ptr<VirtualDesktop>> VirtualDesktop::start(const std::filesystem::path& dir) {
    std::unique_ptr<VirtualDesktop> desktop(new VirtualDesktop);
    // A display number no other server holds.
    int display = 50 + getpid() % 400;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock")) {
        ++display;
    }
    desktop->display_ = ":" + std::to_string(display);
    auto xvfb = ChildProcess::start({"Xvfb", desktop->display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                    {.output_path = (dir / "xvfb.log").string()});
    if (!xvfb) {
        return std::unexpected(xvfb.error());
    }
    desktop->xvfb_.emplace(std::move(*xvfb));
    if (!wait_for_path("/tmp/.X11-unix/X" + std::to_string(display), 10s)) {
        return common::fail("Xvfb did not start");
    }
    const auto bus_path = dir / "bus";
    auto bus = ChildProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_path.string()},
        {.output_path = (dir / "dbus.log").string()});
    if (!bus) {
        return std::unexpected(bus.error());
    }
    desktop->bus_.emplace(std::move(*bus));
    if (!wait_for_path(bus_path, 10s)) {
        return common::fail("dbus-daemon did not start");
    }

    setenv("DISPLAY", desktop->display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_path.string()).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // No GPU on the virtual display; the web process sandbox cannot start as root in CI.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    if (geteuid() == 0) {
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
    return desktop;
}

}  // namespace testing_support
