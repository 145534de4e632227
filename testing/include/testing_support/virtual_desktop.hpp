#pragma once
// A desktop for a test that opens windows: a virtual X display and a private session bus,
// both stopped with it. This process is pointed at them (DISPLAY, DBUS_SESSION_BUS_ADDRESS and
// the toolkit settings of a display without GPU), so GTK in it and the programs it starts use
// them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "testing_support/process.hpp"

namespace testing_support {

class VirtualDesktop {
public:
    // Why the desktop cannot run here (a program that is missing), or none.
    static std::optional<std::string> missing_programs();
    // Logs and the bus socket go into `dir`.
    static common::Result<VirtualDesktop> start(const std::filesystem::path& dir);

    const std::string& display() const noexcept { return display_; }
    const std::string& bus_address() const noexcept { return bus_address_; }

private:
    VirtualDesktop(ChildProcess xvfb, ChildProcess bus) : xvfb_(std::move(xvfb)), bus_(std::move(bus)) {}

    ChildProcess xvfb_;
    ChildProcess bus_;
    std::string display_;
    std::string bus_address_;
};

// Waits, without a main loop, until `done` holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Turns the default GLib main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace testing_support
