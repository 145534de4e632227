/*
 * Runs a function on a new pthread with signals blocked, and joins it through a movable handle.
 * spawn packs the name and body into a heap object that the new thread takes over and frees when
 * the body returns. A failed thread creation or signal block is fatal, so callers get no error to
 * handle. Destroying the handle, or assigning over it, waits for the body to end.
 */
#include "vpn_stack/engine/engine_thread.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

namespace vpn_stack {
namespace {

struct ThreadStart {
    std::string name;
    std::move_only_function<void()> body;
};

void* run_engine_thread(void* raw) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    block_engine_thread_signals(start->name);
    start->body();
    return nullptr;
}

}  // namespace

void block_engine_thread_signals(std::string_view thread_name) {
    if (auto blocked = runtime::block_signals_for_current_thread(); !blocked) {
        runtime::fatal(fmt::format("failed to block signals for thread {}: {}", thread_name,
                                   blocked.error().to_string()));
    }
}

EngineThread EngineThread::spawn(std::string name, std::size_t stack_size, std::string_view spawn_failure_text,
                                 std::move_only_function<void()> body) {
    // The kernel keeps 15 bytes of a thread name; logs use the full one.
    const std::string kernel_name = name.substr(0, 15);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_engine_thread, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        runtime::fatal(spawn_failure_text);
    }
    // release() only clears the local pointer and doesn't touch the object, which a quick thread
    // may have freed by now.
    start.release();  // the thread owns it now
    // Named here rather than by the thread itself, so that the name is there when this returns.
    pthread_setname_np(thread, kernel_name.c_str());
    return EngineThread(thread);
}

// Clearing joinable_ in the source leaves a single handle that joins; joining the same pthread
// twice is undefined.
EngineThread::EngineThread(EngineThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

EngineThread& EngineThread::operator=(EngineThread&& other) noexcept {
    if (this != &other) {
        // Waits for the thread held so far; once its handle is overwritten, nothing could join it.
        join();
        thread_ = other.thread_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

EngineThread::~EngineThread() { join(); }

void EngineThread::join() noexcept {
    if (joinable_) {
        pthread_join(thread_, nullptr);
        joinable_ = false;
    }
}

}  // namespace vpn_stack
