#pragma once
// What the real-window tests share: a task clock the test stops to end the window's endless
// tasks, a service manager that reports the helper enabled, and the leak suppressions of the
// libraries a WebKitGTK window loads.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "desktop/tasks/task_context.hpp"
#include "shell/helper_client/service_manager.hpp"

namespace desktop::views::testing {

// Waits as the system clock does, until stopped: then every wait ends at once and the
// window's endless tasks return.
class StoppableClock final : public TaskClock {
public:
    bool sleep_for(std::chrono::milliseconds period) override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, period, [&] { return stopped_; });
        return !stopped_;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

class EnabledService final : public shell::ServiceManager {
public:
    shell::ServiceStatus status() override { return shell::ServiceStatus::Enabled; }
    common::Result<void> register_service() override { return {}; }
};

}  // namespace desktop::views::testing
