/*
 * Calls a show-windows function on a timer until it returns true or the attempts run out, each
 * failed attempt scheduling the next.
 */
#include "shell/app/window_activation.hpp"

#include <memory>

#include "desktop/ui_framework/webkit_host.hpp"

namespace shell {

namespace {

struct Schedule {
    ActivationTimer timer;
    std::function<bool()> show_windows;
};

void schedule_attempt(const std::shared_ptr<Schedule>& schedule, int attempt) {
    const auto delay = attempt == 0 ? kFirstActivationDelay : kActivationInterval;
    // The callback's shared_ptr is what keeps the schedule alive between attempts.
    schedule->timer(delay, [schedule, attempt] {
        if (schedule->show_windows()) {
            return;
        }
        // Attempts count from 0, so a last attempt of 3 would mean four calls.
        if (attempt < kLastActivationAttempt) {
            schedule_attempt(schedule, attempt + 1);
        }
    });
}

}  // namespace

void start_window_activation(ActivationTimer timer, std::function<bool()> show_windows) {
    schedule_attempt(std::make_shared<Schedule>(Schedule{std::move(timer), std::move(show_windows)}), 0);
}

ActivationTimer main_loop_timer() {
    return [](std::chrono::milliseconds delay, std::function<void()> work) {
        desktop::ui_framework::WebKitHost::post_to_main_after(delay, std::move(work));
    };
}

}  // namespace shell
