/*
 * Expires old entries of a connection table from a detached background thread that holds the table
 * only weakly. The spawner passes a heap-allocated argument block to the thread, which sleeps for
 * the interval, tries to lock the table and runs one cleanup pass. When the table is gone, the
 * thread ends by itself, so nothing has to stop or join it.
 */
#include "vpn_stack/connection_cleaner.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "connection_fatal.hpp"

namespace vpn_stack::connection_table {
namespace {

constexpr const char* kThreadName = "vpn-connection-cleaner";
constexpr std::size_t kStackSize = 1024 * 1024;

struct CleanerArgs {
    std::weak_ptr<ConnectionTable> table;
    std::chrono::milliseconds interval;
};

void* run_cleaner(void* raw) {
    const std::unique_ptr<CleanerArgs> args(static_cast<CleanerArgs*>(raw));
    sigset_t all;
    sigfillset(&all);
    // Signals sent to the process are then handled on other threads, not on this one.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0) {
        fatal_stop(fmt::format("failed to block signals for thread {}: {}", kThreadName, std::strerror(rc)));
    }
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());

    while (true) {
        std::this_thread::sleep_for(args->interval);
        // The strong reference lasts for one pass and is dropped before the next sleep, so the
        // thread never keeps the table alive for a whole interval.
        const std::shared_ptr<ConnectionTable> table = args->table.lock();
        if (!table) return nullptr;
        table->cleanup_expired(now_millis());
    }
}

}  // namespace

void spawn_connection_cleaner(std::weak_ptr<ConnectionTable> table, std::chrono::milliseconds interval) {
    auto args = std::make_unique<CleanerArgs>(CleanerArgs{std::move(table), interval});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_cleaner, args.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal_stop(fmt::format("failed to spawn {} thread", kThreadName));
    // Released only after a successful start; from then on run_cleaner's unique_ptr frees the
    // block.
    args.release();  // the thread owns it now
}

}  // namespace vpn_stack::connection_table
