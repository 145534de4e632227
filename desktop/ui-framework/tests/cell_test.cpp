/*
 * Tests how cells drive rendering: which reads subscribe a root, how writes from one or many
 * threads merge into renders, and what happens to cells once their root has ended. A headless host
 * stands in for the UI loop, so posted work runs when a test calls run_pending, and its return
 * value shows whether a render had been requested. Most tests share a fixture that logs the value
 * seen by each render.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/ui_framework/cell.hpp"
#include "desktop/ui_framework/headless.hpp"
#include "desktop/ui_framework/root.hpp"

namespace uif = desktop::ui_framework;

namespace {

struct Context {};

// A root whose render reads the cells it is told to, and records what it saw.
struct Fixture {
    // Declared before root, so it is destroyed after it; the root holds options obtained from this
    // host.
    uif::HeadlessHost host;
    std::unique_ptr<uif::Root> root;
    uif::Cell<int> shown;
    uif::Cell<int> hidden;
    std::vector<int> seen;
    std::function<void()> during_render;

    Fixture() {
        root = uif::Root::create(Context{},
                                 [this](uif::Render& r) {
                                     // The cells are made in the first render and their handles
                                     // kept, so later renders read the same cells.
                                     if (r.first()) {
                                         shown = r.cell(0);
                                         hidden = r.cell(0);
                                     }
                                     // This read ties the render to shown, while the peek on the
                                     // next line leaves hidden without a subscription.
                                     const int value = shown.read();
                                     (void)hidden.peek();
                                     seen.push_back(value);
                                     if (during_render) {
                                         during_render();
                                     }
                                     std::vector<uif::Node> out;
                                     out.push_back(uif::div("v").text(std::to_string(value)));
                                     return out;
                                 },
                                 host.root_options());
        // The first render happens inside start, so each test begins with a render count of 1 and
        // seen holding a single 0.
        root->start();
    }
};

TEST(CellTest, ReadsInRenderSubscribeAndPeeksDoNot) {
    Fixture f;
    ASSERT_EQ(f.root->render_count(), 1u);

    f.hidden.write(5);  // only peeked: nothing to render
    EXPECT_EQ(f.host.run_pending(), 0u);

    // Two writes before the loop runs lead to one render, which sees the later value: seen goes
    // from 0 straight to 2.
    f.shown.write(1);
    f.shown.write(2);
    EXPECT_EQ(f.host.run_pending(), 1u);
    EXPECT_EQ(f.root->render_count(), 2u);
    EXPECT_EQ(f.seen.back(), 2);
    EXPECT_EQ(f.hidden.peek(), 5);
}

TEST(CellTest, ReadsOutsideARenderSubscribeNothing) {
    uif::HeadlessHost host;
    uif::Cell<int> clicked_reads;
    auto root = uif::Root::create(Context{},
                                  [&](uif::Render& r) {
                                      if (r.first()) {
                                          clicked_reads = r.cell(0);
                                      }
                                      std::vector<uif::Node> out;
                                      out.push_back(uif::button("b").on_click(
                                          [&](const uif::Event&) { (void)clicked_reads.read(); }));
                                      return out;
                                  },
                                  host.root_options());
    root->start();
    const auto* b = root->find_first([](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == "b"; });
    ASSERT_NE(b, nullptr);
    // The click handler calls read after the render is over. If that subscribed the root, the
    // write below would leave a render pending.
    ASSERT_TRUE(root->dispatch(b->id, uif::EventKind::Click));
    clicked_reads.write(1);
    EXPECT_EQ(host.run_pending(), 0u);
    EXPECT_EQ(root->render_count(), 1u);
}

TEST(CellTest, WritesFromManyThreadsCoalesceIntoOneRender) {
    Fixture f;
    constexpr int kThreads = 8;
    constexpr int kWrites = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                // modify has to read and write as one step across threads; a lost increment would
                // leave the final total below 8 * 2000 = 16000.
                f.shown.modify([](int& v) { ++v; });
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // Nothing ran on the UI thread meanwhile: all those writes asked for one render.
    EXPECT_EQ(f.host.run_pending(), 1u);
    EXPECT_EQ(f.root->render_count(), 2u);
    EXPECT_EQ(f.seen.back(), kThreads * kWrites);
}

TEST(CellTest, RendersWhileThreadsWriteAndTheLastRenderSeesTheLastValue) {
    Fixture f;
    constexpr int kThreads = 4;
    constexpr int kWrites = 3000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                f.shown.modify([](int& v) { ++v; });
            }
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0) {
        // The wait is bounded at 5 ms so that the loop gets back to checking running even when no
        // work arrives.
        if (f.host.wait_for_work(std::chrono::milliseconds(5))) {
            f.host.run_pending();
        }
    }
    for (auto& w : writers) {
        w.join();
    }
    // Writes made after the last render in the loop may still be pending. This run picks them up,
    // so the final value is 4 * 3000 = 12000.
    f.host.run_pending();
    EXPECT_EQ(f.seen.back(), kThreads * kWrites);
    // Renders only ever see the value grow.
    EXPECT_TRUE(std::is_sorted(f.seen.begin(), f.seen.end()));
}

TEST(CellTest, WritesAfterTheRootEndedAreDropped) {
    Fixture f;
    // A copied handle refers to the same cell, so it can be used after the root and the fixture's
    // own handle are out of play.
    uif::Cell<int> cell = f.shown;
    f.root->end();
    std::thread late([&] { cell.write(42); });
    late.join();
    EXPECT_EQ(cell.peek(), 0);
    EXPECT_EQ(f.host.run_pending(), 0u);

    // A cell made after the end is born ended.
    uif::Cell<int> made = f.root->cells().make(1);
    // The cell keeps its initial 1 because the write is dropped, just as 42 was for the older
    // cell.
    made.write(2);
    EXPECT_EQ(made.peek(), 1);

    // Handles outlive the root itself.
    f.root.reset();
    cell.write(7);
    EXPECT_EQ(cell.peek(), 0);
}

TEST(CellTest, RenderWritingACellItReadRendersOnceMore) {
    Fixture f;
    int writes_left = 1;
    // Installed after the fixture's first render, so that render does not use up the single write.
    // The values seen are 0, then 1, then 11.
    f.during_render = [&] {
        if (writes_left > 0) {
            --writes_left;
            f.shown.write(f.shown.peek() + 10);
        }
    };
    f.shown.write(1);
    EXPECT_EQ(f.host.run_pending(), 1u);
    // One pass saw 1 and wrote 11; a second pass in the same turn saw 11.
    ASSERT_GE(f.seen.size(), 3u);
    EXPECT_EQ(f.seen[f.seen.size() - 2], 1);
    EXPECT_EQ(f.seen.back(), 11);
    EXPECT_EQ(f.host.run_pending(), 0u);
}

TEST(CellTest, RenderThatAlwaysWritesWhatItReadStopsAfterTheLimit) {
    Fixture f;
    f.during_render = [&] { f.shown.write(f.shown.peek() + 1); };
    const auto before = f.root->render_count();
    f.shown.write(100);
    f.host.run_pending();
    // Each pass writes one more than it read, so the passes see 100, 101 and so on until the limit
    // ends the turn. Taking the count beforehand leaves the first render out of the sum.
    EXPECT_EQ(f.root->render_count() - before, static_cast<std::uint64_t>(uif::detail::Reactor::kMaxPasses));
    // The loop is broken until the next outside write.
    EXPECT_EQ(f.host.run_pending(), 0u);
}

}  // namespace
