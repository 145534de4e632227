/*
 * Accepts clients one at a time on the calling thread and sorts failures into those retried at
 * once and those that need a pause. The release flag is read only after accept4 returns, so
 * setting it does not by itself end a blocked call.
 */
#include "runtime/io/accept_loop.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace runtime {
namespace {

constexpr std::chrono::milliseconds kExhaustedPause{100};

bool is_resource_exhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void run_blocking_accept(int listen_fd, const std::atomic<bool>& released,
                         const std::function<bool(common::OwnedFd client)>& hand_over,
                         const std::function<void(int error, bool exhausted)>& on_failure) {
    bool exhaustion_told = false;
    while (true) {
        common::OwnedFd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        // Saved at once, before another call can overwrite errno.
        const int error = errno;
        if (released.load(std::memory_order_acquire)) return;
        if (client.valid()) {
            exhaustion_told = false;
            if (!hand_over(std::move(client))) return;
            continue;
        }
        if (!is_resource_exhaustion(error)) {
            on_failure(error, false);
            continue;
        }
        // With EMFILE twice, then a client, then EMFILE, on_failure hears of exhaustion twice, not
        // three times.
        if (!exhaustion_told) {
            on_failure(error, true);
            exhaustion_told = true;
        }
        std::this_thread::sleep_for(kExhaustedPause);
    }
}

}  // namespace runtime
