#pragma once
// The readiness poller over epoll: edge-triggered, the registration token in
// `epoll_data.u64`. Token 0 belongs to the runtime's cross-thread waker.

#include <sys/epoll.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "runtime/time.hpp"

namespace runtime {

struct PollEvent {
    std::uint64_t token;
    bool readable;
    bool writable;
    // The peer ended its sending direction or the connection broke (EPOLLRDHUP, EPOLLHUP,
    // EPOLLERR): reads will meet the end of stream or the error.
    bool hung_up = false;
};

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Watches `fd` for both directions under `token`.
    common::IoResult<void> add(int fd, std::uint64_t token);
    common::IoResult<void> remove(int fd);

    // Waits at most `timeout` (none: without limit) and appends what happened to `out`.
    // The buffer doubles whenever a wait fills it.
    common::IoResult<void> wait(std::optional<Duration> timeout, std::vector<PollEvent>& out);

private:
    int epoll_fd_ = -1;
    std::vector<epoll_event> events_;
};

}  // namespace runtime
