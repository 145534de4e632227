#include "testing_support/virtual_desktop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <glib.h>

namespace testing_support {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::optional<std::string> VirtualDesktop::missing_programs() {
    for (const char* program : {"Xvfb", "dbus-daemon", "xdotool"}) {
        if (!have_program(program)) {
            return std::string(program) + " is not installed";
        }
    }
    return std::nullopt;
}

common::Result<VirtualDesktop> VirtualDesktop::start(const std::filesystem::path& dir) {
    // A display number no other server holds.
    int number = 50 + getpid() % 400;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
        ++number;
    }
    const std::string display = ":" + std::to_string(number);
    auto xvfb = ChildProcess::start({"Xvfb", display, "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                                    {.output_path = (dir / "xvfb.log").string()});
    if (!xvfb) {
        return std::unexpected(xvfb.error());
    }
    const auto x_socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!wait_until([&] { return std::filesystem::exists(x_socket); }, 10s)) {
        return common::fail("Xvfb did not start");
    }
    const auto bus_path = dir / "bus";
    auto bus = ChildProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_path.string()},
        {.output_path = (dir / "dbus.log").string()});
    if (!bus) {
        return std::unexpected(bus.error());
    }
    if (!wait_until([&] { return std::filesystem::exists(bus_path); }, 10s)) {
        return common::fail("dbus-daemon did not start");
    }

    VirtualDesktop desktop(std::move(*xvfb), std::move(*bus));
    desktop.display_ = display;
    desktop.bus_address_ = "unix:path=" + bus_path.string();
    setenv("DISPLAY", desktop.display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address_.c_str(), 1);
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
