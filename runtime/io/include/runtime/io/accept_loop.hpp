#pragma once
// The loop of a listener thread that accepts on a blocking socket and hands each client to
// a runtime: the HTTP proxy's and the fake-DNS TCP server's.

#include <atomic>
#include <functional>

#include "runtime/io/socket_wrap.hpp"

namespace runtime {

// Accepts until `released` is set (a client accepted after that is closed) or `hand_over`
// refuses a client. A failed accept concerns one client, except when the process is out of
// descriptors or memory: then accepting pauses instead of spinning until they come back.
// `on_failure` is told each failure, but an exhaustion only once until a client is accepted
// again (`exhausted` says which).
void run_blocking_accept(int listen_fd, const std::atomic<bool>& released,
                         const std::function<bool(common::OwnedFd client)>& hand_over,
                         const std::function<void(int error, bool exhausted)>& on_failure);

}  // namespace runtime
