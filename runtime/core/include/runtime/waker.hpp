#pragma once
// Wakers: thread-safe reference-counted handles that make a waiting task runnable again.
// A `WakeTarget` is what a waker points at (a task slot of a runtime, or anything else that
// wants to be told); `Waker` is the handle futures store. Cloning costs one atomic increment.

#include <atomic>
#include <cstdint>
#include <utility>

namespace runtime {

class WakeTarget {
public:
    WakeTarget() = default;
    WakeTarget(const WakeTarget&) = delete;
    WakeTarget& operator=(const WakeTarget&) = delete;

    // Called from any thread, any number of times.
    virtual void wake() noexcept = 0;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

protected:
    virtual ~WakeTarget() = default;

private:
    std::atomic<std::uint32_t> refs_{1};
};

class Waker {
public:
    // Takes over the one reference a freshly created target starts with.
    explicit Waker(WakeTarget* adopted) noexcept : target_(adopted) {}

    Waker(const Waker& other) noexcept : target_(other.target_) { target_->retain(); }
    Waker(Waker&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
    Waker& operator=(Waker other) noexcept {
        std::swap(target_, other.target_);
        return *this;
    }
    ~Waker() {
        if (target_) {
            target_->release();
        }
    }

    void wake() const noexcept { target_->wake(); }

    // Whether both handles wake the same target; a stored waker equal to the polling
    // task's needs no replacement.
    bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }

private:
    WakeTarget* target_;
};

// What a poll receives: the waker of the task on whose behalf it runs.
struct Context {
    const Waker& waker;
};

}  // namespace runtime
