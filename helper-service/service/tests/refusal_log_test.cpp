// The summary of refused connections, on a clock of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper_service/service/refusal_log.hpp"

namespace helper_service {
namespace {

using namespace std::chrono_literals;

// Per uid: the first refusal in full, the rest of its second counted, then one line with the
// count; uids apart; nothing counted is lost when the process ends.
TEST(RefusalLog, LogsTheFirstOfEachSecondPerUidAndCountsTheRest) {
    std::vector<std::string> written;
    RefusalLog log([&](const std::string& line) { written.push_back(line); });
    const auto t0 = RefusalLog::Clock::time_point{} + 1h;

    log.refused(1000, "a0", t0);
    log.refused(1000, "a1", t0 + 100ms);
    log.refused(1000, "a2", t0 + 900ms);
    log.refused(2000, "b0", t0 + 200ms);
    EXPECT_EQ(log.next_summary(), t0 + 1s);
    log.write_due(t0 + 999ms);
    EXPECT_EQ(written, (std::vector<std::string>{"a0", "b0"}));

    log.write_due(t0 + 1s);
    EXPECT_EQ(log.next_summary(), std::nullopt);
    log.refused(1000, "a3", t0 + 1100ms);
    log.refused(1000, "a4", t0 + 1500ms);
    log.refused(2000, "b1", t0 + 1500ms);
    log.write_all();
    EXPECT_EQ(written, (std::vector<std::string>{
                           "a0", "b0", "refused 2 more clients of uid 1000 within 1 s of its last logged refusal", "a3",
                           "b1", "refused 1 more clients of uid 1000 within 1 s of its last logged refusal"}));
}

}  // namespace
}  // namespace helper_service
