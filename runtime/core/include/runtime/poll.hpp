#pragma once
// The answer of one poll: the value when the operation has finished, else pending. A pending
// answer promises that the context's waker has been stored where the event will find it.

#include <cassert>
#include <optional>
#include <utility>

namespace runtime {

struct Pending {};
struct Ready {};

inline constexpr Pending pending{};
inline constexpr Ready ready{};

template <class T>
class Poll {
public:
    Poll(Pending) noexcept {}
    Poll(T value) : value_(std::move(value)) {}
    // The value built in place, for types whose moves cost or confuse the compiler.
    template <class... Args>
    explicit Poll(std::in_place_t, Args&&... args) : value_(std::in_place, std::forward<Args>(args)...) {}

    bool is_ready() const noexcept { return value_.has_value(); }
    bool is_pending() const noexcept { return !value_.has_value(); }

    T& value() & {
        assert(value_);
        return *value_;
    }
    T take() {
        assert(value_);
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
};

template <>
class Poll<void> {
public:
    Poll(Pending) noexcept {}
    Poll(Ready) noexcept : ready_(true) {}

    bool is_ready() const noexcept { return ready_; }
    bool is_pending() const noexcept { return !ready_; }

private:
    bool ready_ = false;
};

}  // namespace runtime
