// I/O registrations: readiness from poller events, the network-change wake, and what a
// dropped wait or registration gives back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "runtime/registration.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::CountingWaker;
using testing::on_fresh_thread;

// Owns both ends of a connected pair and closes them on destruction. A copy would close the same
// descriptors twice, so the tasks take it by reference, and it is declared ahead of them to
// outlive their registrations.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send_byte() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
};

TEST(Registration, ReadyBeforeFirstPollStoresNoWaker) {
    on_fresh_thread([] {
        SocketPair pair;
        auto task = [](const SocketPair& p) -> Task<int> {
            auto reg = Registration::register_fd(p.fds[0]);
            EXPECT_TRUE(reg);
            p.send_byte();
            co_await yield_now();  // the next turn's poll sees the event
            // A waker separate from the task's own, so its count shows only wakes that came
            // through the poll below.
            CountingWaker probe;
            Context cx{probe.waker()};
            EXPECT_TRUE(reg->poll_ready(cx, Interest::Read).is_ready());
            // a stored waker would be woken here
            wake_all_io_hanged_futures_due_to_network_changed();
            co_return probe.count();
        };
        EXPECT_EQ(block_on(task(pair)), 0);
    });
}

TEST(Registration, DataArrivalWakesTheReader) {
    on_fresh_thread([] {
        SocketPair pair;
        auto reader = [](const SocketPair& p, bool& woke) -> Task<void> {
            auto reg = Registration::register_fd(p.fds[0]);
            char c;
            EXPECT_EQ(::read(p.fds[0], &c, 1), -1);  // nothing yet: would block
            // Readiness is a remembered flag: clearing it after a read that would block makes the
            // wait below depend on a new event.
            reg->clear_ready(Interest::Read);
            co_await reg->ready(Interest::Read);
            EXPECT_EQ(::read(p.fds[0], &c, 1), 1);
            woke = true;
        };
        auto writer = [](const SocketPair& p) -> Task<void> {
            // Putting the write off by one yield lets the reader find an empty socket first.
            co_await yield_now();
            p.send_byte();
        };
        auto both = [&](bool& woke) -> Task<void> {
            co_await join(reader(pair, woke), writer(pair));
        };
        bool woke = false;
        block_on(both(woke));
        EXPECT_TRUE(woke);
    });
}

TEST(Registration, NetworkChangeWakesEveryWaiterReadyInBothDirections) {
    on_fresh_thread([] {
        constexpr int kWaiters = 3;
        std::array<SocketPair, kWaiters> pairs;
        // Plain integers are enough for the counters, since all the tasks run on this one thread.
        int armed = 0;
        int finished = 0;
        auto waiter = [](const SocketPair& p, int& armed_count, int& done) -> Task<void> {
            auto reg = Registration::register_fd(p.fds[0]);
            co_await yield_now();  // let the registration's first events arrive
            // Neither direction can make progress: nothing to read, send buffer full.
            const std::array<char, 4096> junk{};
            // The socket is non-blocking, so write returns -1 once the buffer is full, which ends
            // the loop.
            while (::write(p.fds[0], junk.data(), junk.size()) > 0) {
            }
            // The peer neither reads nor writes, so after this no socket event can make either
            // direction ready again.
            reg->clear_ready(Interest::Read);
            reg->clear_ready(Interest::Write);
            ++armed_count;
            co_await reg->ready(Interest::Read);
            // There is a single announcement, so this second wait ends only if that announcement
            // marked both directions ready, not just the one being waited for.
            co_await reg->ready(Interest::Write);
            ++done;
        };
        auto announcer = [](int& armed_count, int& done) -> Task<void> {
            while (armed_count < kWaiters) {
                co_await yield_now();
            }
            // Another turn in which a waiter that woke too early would show up in done.
            co_await yield_now();
            EXPECT_EQ(done, 0);
            wake_all_io_hanged_futures_due_to_network_changed();
        };
        SingleThreadRuntime& rt = thread_runtime_init();
        for (auto& p : pairs) {
            rt.spawn(waiter(p, armed, finished));
        }
        rt.spawn(announcer(armed, finished));
        auto stopper = [](int& done) -> Task<void> {
            // Keeps the loop turning until the last waiter is through and only then asks it to
            // stop.
            while (done < kWaiters) {
                co_await yield_now();
            }
            stop_current_thread_runtime();
        };
        rt.spawn(stopper(finished));
        rt.run();
        EXPECT_EQ(finished, kWaiters);
    });
}

TEST(Registration, DroppedWaitAndRegistrationGiveEverythingBack) {
    on_fresh_thread([] {
        SocketPair pair;
        CountingWaker w;
        Context cx{w.waker()};
        auto& table = thread_runtime_init().registrations();
        // The test compares against this starting count, so entries the runtime may hold itself do
        // not matter.
        const std::size_t before = table.live();
        {
            auto reg = Registration::register_fd(pair.fds[0]);
            ASSERT_TRUE(reg);
            EXPECT_EQ(table.live(), before + 1);
            {
                Readiness wait = reg->ready(Interest::Read);
                // The pending poll is what stores the waker; without it the check after the scope
                // would prove nothing.
                EXPECT_TRUE(wait.poll(cx).is_pending());
            }
            // the wait went away: a network change finds no waker to wake
            wake_all_io_hanged_futures_due_to_network_changed();
            EXPECT_EQ(w.count(), 0);
        }
        EXPECT_EQ(table.live(), before);
    });
}

TEST(Registration, DestroyingASuspendedTaskReleasesItsRegistration) {
    on_fresh_thread([] {
        SocketPair pair;
        CountingWaker w;
        Context cx{w.waker()};
        auto& table = thread_runtime_init().registrations();
        const std::size_t before = table.live();
        // The task is polled by hand and not spawned, so the test decides when its coroutine frame
        // dies. Destroying a suspended frame runs the destructors of its locals, here the wait and
        // then the registration.
        auto reader = [](int fd) -> Task<void> {
            auto reg = Registration::register_fd(fd);
            co_await reg->ready(Interest::Read);
        };
        {
            Task<void> task = reader(pair.fds[0]);
            EXPECT_TRUE(task.poll(cx).is_pending());
            EXPECT_EQ(table.live(), before + 1);
        }
        EXPECT_EQ(table.live(), before);
    });
}

TEST(Registration, FreedEntriesAreReusedAndBadDescriptorsRefused) {
    on_fresh_thread([] {
        SocketPair pair;
        std::uint32_t first_token = 0;
        {
            auto reg = Registration::register_fd(pair.fds[0]);
            ASSERT_TRUE(reg);
            first_token = reg->token();
            EXPECT_NE(first_token, 0u);  // token 0 is the cross-thread waker's
        }
        auto again = Registration::register_fd(pair.fds[1]);
        ASSERT_TRUE(again);
        // The freed entry serves the next registration under the same token, so a token alone
        // cannot tell an old registration from its successor.
        EXPECT_EQ(again->token(), first_token);

        const std::size_t live = thread_runtime_init().registrations().live();
        // The poller rejects descriptor -1, and the unchanged live count shows that a failed
        // registration leaves no entry behind.
        auto refused = Registration::register_fd(-1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().raw_os_error(), EBADF);
        EXPECT_EQ(thread_runtime_init().registrations().live(), live);
    });
}

}  // namespace
}  // namespace runtime
