#include "testing_support/virtual_desktop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing_support/temp_dir.hpp"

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
    // A display number no other server holds. Tests running side by side may pick the same
    // free number: the server whose pid is in the display's lock file won it.
    std::optional<ChildProcess> xvfb;
    int display_number = 0;
    for (int number = 50 + getpid() % 400, tries = 0; tries < 20 && !xvfb; ++tries, ++number) {
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        const std::string x_socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (std::filesystem::exists(x_socket) || std::filesystem::exists(lock)) {
            continue;
        }
        // -noreset: by default the server resets when its last client leaves, and a program
        // connecting during the reset (the next one a test starts) is refused the display.
        auto started = ChildProcess::start(
            {"Xvfb", ":" + std::to_string(number), "-screen", "0", "1400x900x24", "-nolisten", "tcp", "-noreset"},
            {.output_path = (dir / "xvfb.log").string()});
        if (!started) {
            return std::unexpected(started.error());
        }
        const auto ours = [&] {
            return std::filesystem::exists(x_socket) &&
                   std::atoi(read_file(lock).value_or("").c_str()) == started->pid();
        };
        if (wait_until([&] { return ours() || !started->running(); }, 10s) && ours()) {
            xvfb.emplace(std::move(*started));
            display_number = number;
        }
    }
    if (!xvfb) {
        return common::fail("Xvfb did not start");
    }
    const std::string display = ":" + std::to_string(display_number);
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
