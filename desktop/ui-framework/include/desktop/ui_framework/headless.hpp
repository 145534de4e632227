#pragma once
// A root without a window: the UI thread is whichever thread drains the queue, patches and
// scripts are kept for inspection. Used by tests and for rendering pages to HTML.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/ui_framework/root.hpp"

namespace desktop::ui_framework {

class HeadlessHost {
public:
    RootOptions root_options();

    // Runs what was posted, and what that posts, on the calling thread; returns how many ran.
    std::size_t run_pending();
    // Waits until something was posted or the time is up; true when something waits.
    bool wait_for_work(std::chrono::milliseconds timeout);

    std::vector<std::string> patches;
    std::vector<std::string> scripts;

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace desktop::ui_framework
