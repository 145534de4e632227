/*
 * Keeps one window per uid, opened by a refusal written in full and dropped by write_due or
 * write_all, which turn its count into one line.
 */
#include "helper_service/service/refusal_log.hpp"

#include <fmt/format.h>

namespace helper_service {

RefusalLog::RefusalLog(std::function<void(const std::string&)> write) : write_(std::move(write)) {}

void RefusalLog::refused(uid_t uid, const std::string& line, Clock::time_point now) {
    // Expired windows go first, so that this refusal can open a new one. Refusals of one uid at 0,
    // 0.2, 0.5 and 1.3 s give a full line, two counts, then the summary of 2 and another full
    // line.
    write_due(now);
    auto [window, opened] = windows_.try_emplace(uid, Window{now});
    if (!opened) {
        ++window->second.suppressed;
        return;
    }
    write_(line);
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::next_summary() const {
    std::optional<Clock::time_point> next;
    for (const auto& [uid, window] : windows_) {
        if (window.suppressed == 0) continue;
        const auto due = window.started + kWindow;
        if (!next || due < *next) next = due;
    }
    return next;
}

void RefusalLog::write_due(Clock::time_point now) {
    for (auto window = windows_.begin(); window != windows_.end();) {
        // A window exactly 1 s old is over, so a call at the time next_summary gave does report
        // it.
        if (now - window->second.started < kWindow) {
            ++window;
            continue;
        }
        summarise(window->first, window->second);
        window = windows_.erase(window);
    }
}

void RefusalLog::write_all() {
    for (const auto& [uid, window] : windows_) summarise(uid, window);
    windows_.clear();
}

void RefusalLog::summarise(uid_t uid, const Window& window) {
    if (window.suppressed == 0) return;
    write_(fmt::format("refused {} more clients of uid {} within 1 s of its last logged refusal", window.suppressed,
                       uid));
}

}  // namespace helper_service
