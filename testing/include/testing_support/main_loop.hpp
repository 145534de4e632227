#pragma once
// Waiting in a test whose process runs GTK or GLib code: the default main context turns
// while the test waits, so work posted to it (renders, replies, D-Bus answers) runs.

#include <chrono>
#include <functional>

namespace testing_support {

// Turns the default GLib main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace testing_support
