#pragma once
// Brings the application's windows forward once the core has made one: attempt 0 after
// 0.1 s, then up to 80 more 0.35 s apart, until an attempt could show a window.

#include <chrono>
#include <functional>

namespace shell {

// Runs a closure on the main thread after a delay.
using ActivationTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

inline constexpr std::chrono::milliseconds kFirstActivationDelay{100};
inline constexpr std::chrono::milliseconds kActivationInterval{350};
inline constexpr int kLastActivationAttempt = 80;

// `show_windows` reports whether a window was shown; the schedule ends when it does or after
// attempt `kLastActivationAttempt`.
void start_window_activation(ActivationTimer timer, std::function<bool()> show_windows);

// The GTK main loop's timer.
ActivationTimer main_loop_timer();

}  // namespace shell
