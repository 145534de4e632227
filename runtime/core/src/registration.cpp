/*
 * Ties a descriptor's entry in the thread runtime's table to its place in the poller, and lets
 * tasks wait on it. The token from the table is what the poller reports back, so both sides are
 * set up and torn down together. A null runtime pointer marks a registration as moved from or
 * deregistered, and using it then is fatal.
 */
#include "runtime/registration.hpp"

#include <utility>

#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

common::IoResult<Registration> Registration::register_fd(int fd) {
    SingleThreadRuntime& rt = thread_runtime_init();
    const std::uint32_t token = rt.registrations().insert(fd);
    if (auto added = rt.poller().add(fd, token); !added) {
        // Undo the insert, or the slot would stay live for a descriptor the poller never watches.
        rt.registrations().remove(token);
        return std::unexpected(added.error());
    }
    return Registration(&rt, token);
}

Registration::Registration(Registration&& other) noexcept
    : runtime_(std::exchange(other.runtime_, nullptr)), token_(other.token_) {}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The old token must be given up before it is overwritten, as nothing else remembers it.
        deregister();
        runtime_ = std::exchange(other.runtime_, nullptr);
        token_ = other.token_;
    }
    return *this;
}

Poll<void> Registration::poll_ready(Context& cx, Interest interest) {
    if (runtime_ == nullptr) {
        fatal("invalid key");
    }
    return runtime_->registrations().poll_ready(token_, interest, cx);
}

void Registration::clear_ready(Interest interest) {
    if (runtime_ == nullptr) {
        fatal("invalid key");
    }
    runtime_->registrations().clear_ready(token_, interest);
}

bool Registration::is_ready(Interest interest) const {
    if (runtime_ == nullptr) {
        fatal("invalid key");
    }
    return runtime_->registrations().is_ready(token_, interest);
}

bool Registration::hung_up() const {
    if (runtime_ == nullptr) {
        fatal("invalid key");
    }
    return runtime_->registrations().hung_up(token_);
}

Readiness Registration::ready(Interest interest) noexcept { return Readiness(*this, interest); }

// Clearing the pointer first makes a second call do nothing. The table gives back the descriptor
// that the poller needs, which must still be open here, since epoll refuses a closed one and that
// is fatal.
void Registration::deregister() noexcept {
    SingleThreadRuntime* rt = std::exchange(runtime_, nullptr);
    if (rt == nullptr || thread_runtime_is_shutting_down()) {
        return;
    }
    const int fd = rt->registrations().remove(token_);
    if (auto removed = rt->poller().remove(fd); !removed) {
        fatal(fmt::format("failed to deregister descriptor {}: {}", fd, removed.error().to_string()));
    }
}

// Only a wait whose last poll was pending can have a waker stored; dropping it keeps an abandoned
// wait from waking its task.
Readiness::~Readiness() {
    if (waiting_ && registration_->runtime_ != nullptr && !thread_runtime_is_shutting_down()) {
        registration_->runtime_->registrations().forget_waker(registration_->token_, interest_, waiter_);
    }
}

Poll<void> Readiness::poll(Context& cx) {
    if (registration_->runtime_ == nullptr) {
        fatal("invalid key");
    }
    // The table fills in `waiter_` on the first pending poll; later polls pass it again and
    // refresh the same entry.
    auto p = registration_->runtime_->registrations().poll_ready(registration_->token_, interest_, cx, &waiter_);
    waiting_ = p.is_pending();
    return p;
}

}  // namespace runtime
