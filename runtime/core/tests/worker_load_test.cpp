// The workers' shared live counts: the least-loaded choice and the count a connection gives back.
#include "runtime/worker_load.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

TEST(WorkerLoad, ChoosesTheLeastLoadedFromTheStart) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> counts;
        std::size_t start;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"an idle worker after the start wins at once", {2, 0, 1, 0}, 2, 3},
        {"an idle worker wins over a smaller count met first", {3, 1, 1, 0}, 0, 3},
        {"ties go to the first met from the start", {2, 1, 1, 3}, 3, 1},
        {"equal counts from worker 0", {2, 2, 2}, 0, 0},
        {"the start itself when idle", {0, 0, 0, 0}, 1, 1},
        {"the start wraps around the worker count", {5, 5, 5}, 7, 1},
        {"the smallest count when none is idle", {4, 3, 9, 3}, 2, 3},
        {"one worker", {12}, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_least_loaded(c.counts, c.start), c.chosen) << c.name;
    }
}

TEST(WorkerLoad, EqualCountsDoNotAlwaysFavourWorkerZero) {
    WorkerLoad load(3);
    std::vector<std::size_t> chosen;
    for (int i = 0; i < 3; ++i) chosen.push_back(*load.least_loaded());
    EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(load.live_counts(), (std::vector<std::uint64_t>{0, 0, 0}));  // choosing counts nothing
    EXPECT_FALSE(WorkerLoad(0).least_loaded());
}

TEST(WorkerLoad, GuardGivesItsCountBackOnce) {
    auto load = std::make_shared<WorkerLoad>(2);
    {
        WorkerLoadGuard first(load, 1);
        WorkerLoadGuard moved(std::move(first));
        EXPECT_EQ(load->live(1), 1u);
        WorkerLoadGuard other(load, 1);
        other = std::move(moved);  // `other`'s own count goes back, `moved`'s is taken over
        EXPECT_EQ(load->live(1), 1u);
        other.release();
        EXPECT_EQ(load->live(1), 0u);
    }
    EXPECT_EQ(load->live_counts(), (std::vector<std::uint64_t>{0, 0}));
    load->give_back(0);  // nothing counted: the count stays at 0
    EXPECT_EQ(load->live(0), 0u);
}

// Threads counting and giving back at once leave every count where it started.
TEST(WorkerLoad, CountsHoldUnderConcurrentRoads) {
    auto load = std::make_shared<WorkerLoad>(4);
    std::vector<std::thread> roads;
    for (int t = 0; t < 4; ++t) {
        roads.emplace_back([load] {
            for (int i = 0; i < 2000; ++i) {
                WorkerLoadGuard guard(load, *load->least_loaded());
            }
        });
    }
    for (auto& road : roads) road.join();
    EXPECT_EQ(load->live_counts(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace runtime
