// The engine's small decisions: which worker takes a local proxy client, how many workers
// start.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vpn_stack/engine/engine.hpp"
#include "vpn_stack/engine/http_listener_allocator.hpp"

namespace vpn_stack {
namespace {

TEST(HttpProxyAllocator, ChoosesFromTheRotatingStart) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> loads;
        std::size_t start;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"an idle worker after the start wins at once", {2, 0, 1, 0}, 2, 3},
        {"ties go to the first met from the start", {2, 1, 1, 3}, 3, 1},
        {"the start itself when idle", {0, 0, 0, 0}, 1, 1},
        {"the start wraps around the worker count", {5, 5, 5}, 7, 1},
        {"the smallest load when none is idle", {4, 3, 9, 3}, 2, 3},
        {"one worker", {12}, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_proxy::choose_least_loaded(c.loads, c.start), c.chosen) << c.name;
    }
}

TEST(WorkerThreadCount, ReadsTheVariableElseTheParallelism) {
    struct Case {
        const char* configured;
        std::optional<std::size_t> parallelism;
        std::size_t expected;
    };
    const Case cases[] = {
        {"3", 8, 3},
        {"+5", 8, 5},
        {"40", 8, 40},
        {"0", 8, 8},
        {"-2", 8, 8},
        {" 3", 8, 8},
        {"3 ", 8, 8},
        {"3x", 8, 8},
        {"++5", 8, 8},
        {"+", 8, 8},
        {"", 8, 8},
        {"99999999999999999999999", 8, 8},
        {nullptr, 8, 8},
        {nullptr, 32, 16},
        {nullptr, std::nullopt, 4},
        {"7", std::nullopt, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_thread_count(c.configured, c.parallelism), c.expected)
            << (c.configured ? c.configured : "(unset)");
    }
}

}  // namespace
}  // namespace vpn_stack
