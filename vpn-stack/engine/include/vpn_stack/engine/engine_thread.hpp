#pragma once
// The engine's own OS threads: named (the kernel keeps the first 15 bytes), with a fixed
// stack size, all signals blocked, and joined when their handle goes, so that releasing an
// engine really ends its threads.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vpn_stack {

inline constexpr std::size_t kEngineThreadStack = 1024 * 1024;

class EngineThread {
public:
    EngineThread() noexcept = default;
    EngineThread(EngineThread&& other) noexcept;
    EngineThread& operator=(EngineThread&& other) noexcept;
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;
    // Joins the thread.
    ~EngineThread();

    // Starts `body` on a new thread named `name`. A thread that cannot be created ends the
    // process with `spawn_failure_text`; one whose signals cannot be blocked, with
    // "failed to block signals for thread {name}: {error}".
    static EngineThread spawn(std::string name, std::size_t stack_size, std::string_view spawn_failure_text,
                              std::move_only_function<void()> body);

    // Waits for the thread to end; nothing when there is none.
    void join() noexcept;

private:
    explicit EngineThread(pthread_t thread) noexcept : thread_(thread), joinable_(true) {}

    pthread_t thread_{};
    bool joinable_ = false;
};

// Blocks every signal of the calling thread; a failure ends the process with the text above.
void block_engine_thread_signals(std::string_view thread_name);

}  // namespace vpn_stack
