// The activation schedule on a virtual clock: when its attempts run and when it stops.

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app/window_activation.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A timer whose clock moves only when the test runs what is due.
class VirtualTimer {
public:
    shell::ActivationTimer timer() {
        return [this](milliseconds delay, std::function<void()> work) {
            due_.emplace(now_ + delay, std::move(work));
        };
    }
    void run_all() {
        while (!due_.empty()) {
            auto next = due_.begin();
            now_ = next->first;
            auto work = std::move(next->second);
            due_.erase(next);
            work();
        }
    }
    milliseconds now() const { return now_; }

private:
    milliseconds now_{0};
    std::multimap<milliseconds, std::function<void()>> due_;
};

TEST(WindowActivationTest, AttemptsRunUntilAWindowIsShownOrTheLastAttempt) {
    struct Case {
        const char* name;
        int window_from_attempt;  // the first attempt that finds a window; -1: never
        std::vector<milliseconds> expected_first_times;
        std::size_t expected_attempts;
        milliseconds expected_last;
    };
    const std::vector<Case> cases = {
        {"window at once", 0, {100ms}, 1, 100ms},
        {"window just before the third attempt", 2, {100ms, 450ms, 800ms}, 3, 800ms},
        // 0.1 s + 80 × 0.35 s: about 28 s after start, and nothing after it.
        {"never a window", -1, {100ms, 450ms, 800ms}, 81, 28100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTimer clock;
        std::vector<milliseconds> attempts;
        shell::start_window_activation(clock.timer(), [&] {
            attempts.push_back(clock.now());
            return c.window_from_attempt >= 0 && static_cast<int>(attempts.size()) > c.window_from_attempt;
        });
        clock.run_all();
        ASSERT_EQ(attempts.size(), c.expected_attempts);
        for (std::size_t i = 0; i < c.expected_first_times.size() && i < attempts.size(); ++i) {
            EXPECT_EQ(attempts[i], c.expected_first_times[i]) << "attempt " << i;
        }
        EXPECT_EQ(attempts.back(), c.expected_last);
    }
}

}  // namespace
