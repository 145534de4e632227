/*
 * Waits by alternating between a condition, a steady-clock deadline and the pending GLib work.
 */
#include "testing_support/main_loop.hpp"

#include <glib.h>

#include <thread>

namespace testing_support {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Dispatches what is ready without blocking; a blocking turn could sleep past the
        // deadline.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support
