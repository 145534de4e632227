#include "vpn_stack/records/connection_cleaner.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "connection_fatal.hpp"

namespace vpn_stack::connection_table {

// How the handle stops the thread: the flag, and the wait it interrupts.
struct ConnectionCleaner::Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;

    // Waits for one interval; false when the cleaner was stopped meanwhile.
    bool wait(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, interval, [this] { return stop; });
    }
};

namespace {

constexpr const char* kThreadName = "vpn-connection-cleaner";
constexpr std::size_t kStackSize = 1024 * 1024;

struct CleanerArgs {
    std::weak_ptr<ConnectionTable> table;
    std::chrono::milliseconds interval;
    std::shared_ptr<ConnectionCleaner::Control> control;
};

void* run_cleaner(void* raw) {
    const std::unique_ptr<CleanerArgs> args(static_cast<CleanerArgs*>(raw));
    sigset_t all;
    sigfillset(&all);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0) {
        fatal_stop(fmt::format("failed to block signals for thread {}: {}", kThreadName, std::strerror(rc)));
    }
    while (args->control->wait(args->interval)) {
        const std::shared_ptr<ConnectionTable> table = args->table.lock();
        if (!table) return nullptr;
        table->cleanup_expired(now_millis());
    }
    return nullptr;
}

}  // namespace

ConnectionCleaner spawn_connection_cleaner(std::weak_ptr<ConnectionTable> table, std::chrono::milliseconds interval) {
    auto control = std::make_shared<ConnectionCleaner::Control>();
    auto args = std::make_unique<CleanerArgs>(CleanerArgs{std::move(table), interval, control});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_cleaner, args.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal_stop(fmt::format("failed to spawn {} thread", kThreadName));
    args.release();  // the thread owns it now
    // Named here rather than by the thread itself, so that the name is there when this returns.
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(thread, std::string(kThreadName).substr(0, 15).c_str());
    return ConnectionCleaner(std::move(control), thread);
}

ConnectionCleaner::ConnectionCleaner(ConnectionCleaner&& other) noexcept
    : control_(std::move(other.control_)), thread_(other.thread_) {}

ConnectionCleaner::~ConnectionCleaner() {
    if (!control_) return;  // moved from
    {
        std::lock_guard lock(control_->mutex);
        control_->stop = true;
    }
    control_->wake.notify_one();
    pthread_join(thread_, nullptr);
}

}  // namespace vpn_stack::connection_table
