/*
 * Wraps an epoll instance that reports readiness as token and direction flags. A descriptor is
 * added once for both directions under a caller-chosen token, which each of its events carries
 * back. Failed calls return errno as an error, except that failing to create the instance is
 * fatal.
 */
#include "runtime/poller.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/fatal.hpp"

namespace runtime {

namespace {

constexpr std::size_t kInitialEvents = 1024;

}  // namespace

Poller::Poller() : events_(kInitialEvents) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        fatal(fmt::format("failed to create the poller: {}", std::strerror(errno)));
    }
}

Poller::~Poller() { ::close(epoll_fd_); }

common::IoResult<void> Poller::add(int fd, std::uint64_t token) {
    epoll_event ev{};
    // Edge-triggered: an event reports a change, not a lasting state, so readiness must be
    // remembered by the receiver until an operation would block.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
        return common::io_fail_errno(errno);
    }
    return {};
}

common::IoResult<void> Poller::remove(int fd) {
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) < 0) {
        return common::io_fail_errno(errno);
    }
    return {};
}

// Appends to `out` without clearing it. No timeout waits indefinitely and a negative one counts as
// 0; 1.5 seconds becomes tv_sec 1 and tv_nsec 500,000,000.
common::IoResult<void> Poller::wait(std::optional<Duration> timeout, std::vector<PollEvent>& out) {
    timespec ts{};
    if (timeout) {
        const auto ns = timeout->count() < 0 ? 0 : timeout->count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    const int n = ::epoll_pwait2(epoll_fd_, events_.data(), static_cast<int>(events_.size()),
                                 timeout ? &ts : nullptr, nullptr);
    if (n < 0) {
        return common::io_fail_errno(errno);
    }
    for (int i = 0; i < n; ++i) {
        const std::uint32_t e = events_[static_cast<std::size_t>(i)].events;
        // A hang-up or an error is reported to both directions so that each waiter
        // retries its operation and meets the end or the error itself.
        const bool broken = (e & (EPOLLHUP | EPOLLERR)) != 0;
        out.push_back(PollEvent{
            events_[static_cast<std::size_t>(i)].data.u64,
            broken || (e & (EPOLLIN | EPOLLRDHUP)) != 0,
            broken || (e & EPOLLOUT) != 0,
            broken || (e & EPOLLRDHUP) != 0,
        });
    }
    // A full buffer may mean more events are waiting. They stay queued in epoll for the next call,
    // which then has twice the room, such as 2048 instead of 1024.
    if (static_cast<std::size_t>(n) == events_.size()) {
        events_.resize(events_.size() * 2);
    }
    return {};
}

}  // namespace runtime
