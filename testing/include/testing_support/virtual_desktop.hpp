#pragma once
// A desktop for one window test: a virtual X display (Xvfb) and a private session bus, both
// stopped with the object. The test process is pointed at them (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, the X11 backend, no accessibility bus, WebKit without compositing
// and, as root, without its sandbox) so the GTK it runs and the programs it starts use them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "testing_support/process.hpp"

namespace testing_support {

class VirtualDesktop {
public:
    // The first of Xvfb, dbus-daemon and xdotool that is not installed, or none.
    static std::optional<std::string> missing_tool();
    // Both servers, their logs and the bus socket in `dir`.
    static common::Result<std::unique_ptr<VirtualDesktop>> start(const std::filesystem::path& dir);

    const std::string& display() const noexcept { return display_; }

private:
    VirtualDesktop() = default;
    std::string display_;
    std::optional<ChildProcess> xvfb_;
    std::optional<ChildProcess> bus_;
};

// Waits, without a main loop, until `path` exists or the time is up.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace testing_support
