#pragma once
// `Registration`: a descriptor watched by the current thread's runtime. Socket code reads
// and writes until the kernel says "would block", then clears that direction's readiness
// and awaits `ready(direction)`; the poller's edge-triggered events set it again.
//
// The registration must be dropped (or `deregister`ed) before the descriptor is closed,
// and on the thread that created it. A `Readiness` wait refers to its registration, which
// must stay in place while the wait exists.

#include <cstdint>

#include "common/error.hpp"
#include "runtime/poll.hpp"
#include "runtime/registration_table.hpp"
#include "runtime/waker.hpp"

namespace runtime {

class SingleThreadRuntime;
class Readiness;

class Registration {
public:
    // Watches `fd` (already non-blocking) for both directions.
    static common::IoResult<Registration> register_fd(int fd);

    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { deregister(); }

    std::uint32_t token() const noexcept { return token_; }

    Poll<void> poll_ready(Context& cx, Interest interest);
    void clear_ready(Interest interest);
    bool is_ready(Interest interest) const;
    // Whether the poller has reported a hang-up (the peer's end of stream, a reset or an
    // error) for the descriptor; it stays reported.
    bool hung_up() const;
    // A future that completes once the direction is ready.
    Readiness ready(Interest interest) noexcept;

    // Stops watching the descriptor and drops both stored wakers. Skipped while the
    // thread's runtime is being torn down (the poller goes with it).
    void deregister() noexcept;

private:
    friend class Readiness;
    Registration(SingleThreadRuntime* rt, std::uint32_t token) noexcept : runtime_(rt), token_(token) {}

    SingleThreadRuntime* runtime_ = nullptr;
    std::uint32_t token_ = 0;
};

class Readiness {
public:
    using Output = void;

    Readiness(Registration& registration, Interest interest) noexcept
        : registration_(&registration), interest_(interest) {}
    Readiness(Readiness&& other) noexcept
        : registration_(other.registration_),
          interest_(other.interest_),
          waiter_(std::exchange(other.waiter_, 0)),
          waiting_(std::exchange(other.waiting_, false)) {}
    Readiness& operator=(Readiness&&) = delete;
    // A pending wait that goes away takes its own waker out of the registration; the
    // wakers of other waits on the same direction stay.
    ~Readiness();

    Poll<void> poll(Context& cx);

private:
    Registration* registration_;
    Interest interest_;
    // This wait's id among the direction's waiters, given at its first pending poll.
    std::uint32_t waiter_ = 0;
    bool waiting_ = false;
};

}  // namespace runtime
