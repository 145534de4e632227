/*
 * Runs a root without a window: posted work waits in a locked queue until run_pending takes it,
 * while patches and scripts are only collected. The closures in root_options hold a plain pointer
 * to the host, so it must outlive their use.
 */
#include "desktop/ui_framework/headless.hpp"

namespace desktop::ui_framework {

RootOptions HeadlessHost::root_options() {
    RootOptions options;
    options.post = [this](std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        ready_.notify_all();
    };
    options.patches = [this](std::string patch) { patches.push_back(std::move(patch)); };
    options.scripts = [this](std::string script) { scripts.push_back(std::move(script)); };
    return options;
}

std::size_t HeadlessHost::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called with the lock released, so work may post more; that runs in this same call.
        work();
        ++ran;
    }
}

bool HeadlessHost::wait_for_work(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
}

}  // namespace desktop::ui_framework
