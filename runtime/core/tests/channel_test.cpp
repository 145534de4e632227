// Channels: sends and receives across threads, the blocking sender, the async receive and
// how each end reports closing.

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::CountingWaker;
using testing::current_tid;
using testing::on_fresh_thread;
using testing::wait_until_sleeping;

TEST(Channel, ErrorTexts) {
    EXPECT_EQ(channel_error_text(ChannelError::Closed), "Closed");
    EXPECT_EQ(channel_error_text(ChannelError::ReceiveClosed), "ReceiveClosed");
    EXPECT_EQ(channel_error_text(ChannelError::SendClosed), "SendClosed");
}

// Each case ends a channel that holds one queued value, then checks a late send and two receives.
// An explicit close from either end discards the queued value, whereas dropping the senders lets
// it arrive first and reports SendClosed only afterwards.
TEST(Channel, HowEachEndReportsClosing) {
    struct Case {
        const char* name;
        void (*end)(std::optional<Sender<std::string>>&, std::optional<Receiver<std::string>>&);
        std::optional<ChannelError> send_error;  // none: the receiver is gone, no send is tried on it
        std::optional<ChannelError> first_recv;  // none: the queued value still arrives
        std::optional<ChannelError> later_recv;
    };
    const Case cases[] = {
        {"sender closes", [](auto& tx, auto&) { tx->close(); },
         ChannelError::Closed, ChannelError::Closed, ChannelError::Closed},
        {"receiver closes", [](auto&, auto& rx) { rx->close(); },
         ChannelError::Closed, ChannelError::Closed, ChannelError::Closed},
        {"every sender dropped", [](auto& tx, auto&) { tx.reset(); },
         std::nullopt, std::nullopt, ChannelError::SendClosed},
        {"receiver dropped", [](auto&, auto& rx) { rx.reset(); },
         ChannelError::ReceiveClosed, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx0, rx0] = unbounded<std::string>();
        std::optional<Sender<std::string>> tx(std::move(tx0));
        std::optional<Receiver<std::string>> rx(std::move(rx0));
        ASSERT_TRUE(tx->try_send("queued"));
        // a second sender, to try sends after the end
        std::optional<Sender<std::string>> observer;
        // Created only for cases that try a send: an extra live sender would keep the channel open
        // in the case where all senders are dropped.
        if (c.send_error) {
            observer.emplace(*tx);
        }
        c.end(tx, rx);
        if (c.send_error) {
            auto sent = observer->try_send("late");
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().error, *c.send_error);
            // A refused send hands the value back with the error, so the caller does not lose it.
            EXPECT_EQ(sent.error().value, "late");
            auto blocking = observer->send_blocking("late");
            ASSERT_FALSE(blocking);
            EXPECT_EQ(blocking.error().error, *c.send_error);
        }
        // Empty once the receiver has been dropped. That case expects no receive results, and this
        // check keeps the unset later_recv from being dereferenced.
        if (rx) {
            auto first = rx->try_recv();
            if (c.first_recv) {
                ASSERT_FALSE(first);
                EXPECT_EQ(first.error(), *c.first_recv);
            } else {
                ASSERT_TRUE(first);
                EXPECT_EQ(*first, "queued");
            }
            auto later = rx->try_recv();
            ASSERT_FALSE(later);
            EXPECT_EQ(later.error(), *c.later_recv);
        }
    }
}

// The refused third value must leave the channel usable: after one receive frees a place, 3 is
// accepted and comes out behind 2.
TEST(Channel, BoundedTrySendAnswersFullAndGivesTheValueBack) {
    auto [tx, rx] = bounded<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error, ChannelError::Full);
    EXPECT_EQ(full.error().value, 3);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), ChannelError::Empty);
}

// The channel is full from the start, so both senders have to wait. They are started one at a
// time, and each is seen asleep before the next begins, which fixes the waiting order as 2, then
// 3.
TEST(Channel, BlockedSendersParkAndAreAdmittedOldestFirst) {
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.try_send(1));

    std::vector<std::thread> senders;
    std::vector<std::atomic<bool>> sent(2);
    for (int v : {2, 3}) {
        // Lives for one iteration only, although the thread refers to it. The thread writes it
        // once, and the loop below does not go on until that write is visible.
        std::atomic<pid_t> tid{0};
        senders.emplace_back([&, v, sender = tx] mutable {
            tid = current_tid();
            EXPECT_TRUE(sender.send_blocking(v));
            sent[static_cast<std::size_t>(v - 2)] = true;
        });
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        wait_until_sleeping(tid.load());  // parked after its 256 yields
    }
    // Value 1 still occupies the only place, so neither send can have returned.
    EXPECT_FALSE(sent[0] || sent[1]);

    std::vector<int> got;
    while (got.size() < 3) {
        // An attempt may find the channel empty while a woken sender is still on its way to
        // deliver, so the loop retries until three values are in.
        if (auto v = rx.try_recv()) {
            got.push_back(*v);
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(sent[0] && sent[1]);
}

// "first" fills the only place, so "second" is held by a blocked thread when the channel ends. The
// waiting call must then return with the matching error and the unsent value.
TEST(Channel, ParkedSenderGetsItsValueBackWhenTheChannelEnds) {
    struct Case {
        const char* name;
        bool drop_receiver;
        ChannelError expected;
    };
    for (const Case& c : {Case{"closed", false, ChannelError::Closed},
                          Case{"receiver dropped", true, ChannelError::ReceiveClosed}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx0] = bounded<std::string>(1);
        std::optional<Receiver<std::string>> rx(std::move(rx0));
        ASSERT_TRUE(tx.try_send("first"));
        std::atomic<pid_t> tid{0};
        std::optional<std::string> returned;
        std::optional<ChannelError> error;
        std::thread sender([&, s = tx] mutable {
            tid = current_tid();
            auto r = s.send_blocking("second");
            if (!r) {
                error = r.error().error;
                returned = std::move(r.error().value);
            }
        });
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        // Ending the channel before the thread sleeps would test an immediate refusal instead of
        // the wake of a parked sender.
        wait_until_sleeping(tid.load());
        if (c.drop_receiver) {
            rx.reset();
        } else {
            rx->close();
        }
        // The join also orders memory: returned and error are plain variables written by the
        // thread, so they may be read only after it.
        sender.join();
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(returned, "second");
    }
}

// The receiving loop is asleep before the first send, so that send has to rouse a runtime that
// belongs to another thread.
TEST(Channel, AsyncReceiveWaitsForASenderOnAnotherThread) {
    auto [tx, rx] = unbounded<int>();
    std::atomic<pid_t> loop_tid{0};
    std::vector<std::expected<int, ChannelError>> received;
    std::thread loop([&, r = std::move(rx)] mutable {
        loop_tid = current_tid();
        auto task = [](Receiver<int>& in, auto& out) -> Task<void> {
            for (;;) {
                auto v = co_await in.recv();
                out.push_back(v);
                if (!v) {
                    co_return;
                }
            }
        };
        block_on(task(r, received));
    });
    while (loop_tid.load() == 0) {
        std::this_thread::yield();
    }
    wait_until_sleeping(loop_tid.load());
    // Uses both kinds of send, since either must be able to feed an async receiver.
    ASSERT_TRUE(tx.try_send(5));
    ASSERT_TRUE(tx.send_blocking(6));
    { Sender<int> gone = std::move(tx); }
    // The scope above has dropped the last sender, which ends the task's loop with SendClosed;
    // otherwise this join would not return.
    loop.join();
    // Two values and the closing error: the task stores each result before testing it, so the
    // error is recorded as well.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], 5);
    EXPECT_EQ(received[1], 6);
    EXPECT_EQ(received[2], std::unexpected(ChannelError::SendClosed));
}

// Covers both outcomes for a pending receive. One destroyed before the send must not have its
// waker called, and the value stays queued for the next receive; one still alive is woken once and
// then yields the value.
TEST(Channel, DroppedReceiveForgetsItsWaker) {
    auto [tx, rx] = unbounded<int>();
    CountingWaker w;
    Context cx{w.waker()};
    {
        auto wait = rx.recv();
        EXPECT_TRUE(wait.poll(cx).is_pending());
    }
    ASSERT_TRUE(tx.try_send(1));
    // The receive went out of scope above, so a count of 1 here would mean that its waker was left
    // registered.
    EXPECT_EQ(w.count(), 0);
    EXPECT_EQ(rx.try_recv().value(), 1);

    // a receive still waiting is woken
    auto wait = rx.recv();
    EXPECT_TRUE(wait.poll(cx).is_pending());
    ASSERT_TRUE(tx.try_send(2));
    EXPECT_EQ(w.count(), 1);
    EXPECT_EQ(wait.poll(cx).take(), 2);
}

// Stresses the full-channel path: four threads push 20,000 values through eight places, so senders
// and the consumer have to wait for each other repeatedly.
TEST(Channel, ManyBlockingProducersIntoOneRuntimeConsumer) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    auto [tx, rx] = bounded<int>(8);
    // Plain variables, written on the consumer thread and read here after its join.
    long long sum = 0;
    int count = 0;
    std::thread consumer([&, r = std::move(rx)] mutable {
        auto task = [](Receiver<int>& in, long long& total, int& n) -> Task<void> {
            while (auto v = co_await in.recv()) {
                total += *v;
                ++n;
            }
        };
        block_on(task(r, sum, count));
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, s = tx] mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                ASSERT_TRUE(s.send_blocking(p * kPerProducer + i));
            }
        });
    }
    { Sender<int> gone = std::move(tx); }
    // The test's own sender is already gone, so the consumer's loop ends when the last producer
    // finishes and its copy is destroyed.
    for (auto& t : producers) {
        t.join();
    }
    consumer.join();
    // The producers send disjoint ranges that together cover 0 to 19,999, so the sum must be
    // 20,000 * 19,999 / 2 = 199,990,000. The count reveals lost or repeated values, and the sum
    // reveals altered ones.
    const int n = kProducers * kPerProducer;
    EXPECT_EQ(count, n);
    EXPECT_EQ(sum, static_cast<long long>(n) * (n - 1) / 2);
}

}  // namespace
}  // namespace runtime
