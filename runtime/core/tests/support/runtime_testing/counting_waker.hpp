#pragma once
// A waker whose wake-ups a test counts.

#include <atomic>

#include "runtime/runtime.hpp"

namespace runtime::testing {

class CountingTarget final : public WakeTarget {
public:
    void wake() noexcept override { wakes.fetch_add(1); }
    std::atomic<int> wakes{0};
};

// A waker the test holds on to; `count()` tells how often it was woken.
class CountingWaker {
public:
    CountingWaker() : target_(new CountingTarget), waker_(target_) {}
    const Waker& waker() const { return waker_; }
    int count() const { return target_->wakes.load(); }

private:
    CountingTarget* target_;
    Waker waker_;
};

}  // namespace runtime::testing
