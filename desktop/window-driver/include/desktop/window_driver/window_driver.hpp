#pragma once
// A real window under test: the GTK main loop turned until something holds, scripts whose
// results the test reads, and pointer clicks on page elements through xdotool.

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "desktop/ui_framework/webkit_host.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/virtual_desktop.hpp"

namespace desktop::window_driver {

// A test that opens real windows: a virtual desktop of its own with GTK on it, and a
// temporary directory; skipped where the desktop's programs are missing.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    testing_support::TempDir dir_;
    std::optional<testing_support::VirtualDesktop> desktop_;
};

using testing_support::pump_until;

// Runs a script in the page and waits for its result (as text); none on failure.
std::optional<std::string> evaluate(ui_framework::WebKitHost& host, const std::string& script);

// The text of the first element matching the CSS selector, or none while there is none.
std::optional<std::string> text_of(ui_framework::WebKitHost& host, const std::string& selector);

// A real pointer click at the centre of the first element matching the CSS selector,
// once it is there (waiting up to `timeout`).
common::Result<void> click(ui_framework::WebKitHost& host, const std::string& selector,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Turns the loop until the element's text equals `expected`; the last text seen otherwise.
common::Result<void> wait_for_text(ui_framework::WebKitHost& host, const std::string& selector,
                                   const std::string& expected,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Writes what the window shows as a PNG file, for a person to look at; false when it could not.
bool save_snapshot(ui_framework::WebKitHost& host, const std::string& path);

}  // namespace desktop::window_driver
