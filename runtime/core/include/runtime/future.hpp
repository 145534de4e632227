#pragma once
// Poll-style futures. A future is any object with `using Output = T;` and
// `Poll<T> poll(Context&)`. Polling a pending future again after a spurious wake is always
// allowed; polling one that has already returned its value is not. Destroying a future
// cancels it and releases whatever it registered (wakers, timers, readiness).
//
// The combinators poll several futures from one place in a fixed order:
//   `select(a, b)` finishes with whichever finishes first (a is asked first);
//   `join(a, b)` finishes when both have finished and remembers which one ended first.
// They keep lvalue arguments by reference and take rvalues over.

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/poll.hpp"
#include "runtime/waker.hpp"

namespace runtime {

template <class F>
concept Future = requires(F& f, Context& cx) {
    typename std::remove_cvref_t<F>::Output;
    { f.poll(cx) } -> std::same_as<Poll<typename std::remove_cvref_t<F>::Output>>;
};

template <class F>
using OutputOf = typename std::remove_cvref_t<F>::Output;

// A storable stand-in for results of type void.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Polls `f` and, when it is ready, stores its result in `slot`.
template <class F, class T>
bool poll_into(F& f, Context& cx, std::optional<T>& slot) {
    if constexpr (std::is_void_v<OutputOf<F>>) {
        if (f.poll(cx).is_ready()) {
            slot.emplace();
            return true;
        }
        return false;
    } else {
        auto p = f.poll(cx);
        if (p.is_ready()) {
            slot.emplace(p.take());
            return true;
        }
        return false;
    }
}

}  // namespace detail

// A future from a callable `Poll<T>(Context&)`: the way to write a small leaf in place.
template <class T, class Fn>
class PollFnFuture {
public:
    using Output = T;
    explicit PollFnFuture(Fn fn) : fn_(std::move(fn)) {}
    Poll<T> poll(Context& cx) { return fn_(cx); }

private:
    Fn fn_;
};

template <class T, class Fn>
PollFnFuture<T, std::decay_t<Fn>> poll_fn(Fn&& fn) {
    return PollFnFuture<T, std::decay_t<Fn>>(std::forward<Fn>(fn));
}

template <class A, class B>
class Select {
public:
    using Output = std::variant<Value<OutputOf<A>>, Value<OutputOf<B>>>;

    Select(A&& a, B&& b) : a_(std::forward<A>(a)), b_(std::forward<B>(b)) {}

    Poll<Output> poll(Context& cx) {
        if (auto first = a_.poll(cx); first.is_ready()) {
            return ready_as<0>(first);
        }
        if (auto second = b_.poll(cx); second.is_ready()) {
            return ready_as<1>(second);
        }
        return pending;
    }

private:
    // The finished side's value as alternative I, built in place: moving a finished variant
    // of std::expected makes GCC 12 warn that its inactive member may be uninitialized.
    template <std::size_t I, class P>
    static Poll<Output> ready_as(P& done) {
        if constexpr (std::is_same_v<P, Poll<void>>) {
            return Poll<Output>(std::in_place, std::in_place_index<I>);
        } else {
            return Poll<Output>(std::in_place, std::in_place_index<I>, done.take());
        }
    }

    A a_;
    B b_;
};

template <Future A, Future B>
Select<A, B> select(A&& a, B&& b) {
    return Select<A, B>(std::forward<A>(a), std::forward<B>(b));
}

template <class A, class B>
struct Joined {
    A first;
    B second;
    // 0 when `first` finished before `second` (or in the same poll), else 1.
    std::uint8_t finished_first;
};

template <class A, class B>
class Join {
public:
    using Output = Joined<Value<OutputOf<A>>, Value<OutputOf<B>>>;

    Join(A&& a, B&& b) : a_(std::forward<A>(a)), b_(std::forward<B>(b)) {}

    Poll<Output> poll(Context& cx) {
        if (!first_ && detail::poll_into(a_, cx, first_) && !second_) {
            finished_first_ = 0;
        }
        if (!second_ && detail::poll_into(b_, cx, second_) && !finished_first_) {
            finished_first_ = 1;
        }
        if (!first_ || !second_) {
            return pending;
        }
        return Output{std::move(*first_), std::move(*second_), *finished_first_};
    }

private:
    A a_;
    B b_;
    std::optional<Value<OutputOf<A>>> first_;
    std::optional<Value<OutputOf<B>>> second_;
    std::optional<std::uint8_t> finished_first_;
};

template <Future A, Future B>
Join<A, B> join(A&& a, B&& b) {
    return Join<A, B>(std::forward<A>(a), std::forward<B>(b));
}

}  // namespace runtime
