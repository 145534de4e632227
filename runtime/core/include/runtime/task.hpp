#pragma once
// `Task<T>`: a coroutine that is itself a future. Sequential logic is written with
// `co_await` on any future (leaves such as `sleep`, readiness or a channel receive, the
// combinators, or another Task); the runtime drives the outermost Task by polling it.
//
// How a poll travels: `co_await f` polls `f` at once with the current context. When `f` is
// ready the coroutine continues without suspending; otherwise `f` becomes the frame's
// current leaf and the coroutine suspends. The next poll of the Task polls the leaf again
// and resumes the coroutine only when the leaf is ready, so a spurious wake costs one leaf
// poll and never resumes early. Awaiting a child Task makes the child the leaf.
//
// Destroying a Task destroys its frame, and with it the awaited leaf and every child below
// it: that is cancellation. Nothing runs after a destroyed suspension point.
//
// Exceptions must not leave a Task: an escaping exception terminates the process.

#include <cassert>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/future.hpp"

namespace runtime {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
    Context* cx = nullptr;
    // The suspended-on future, type-erased; null while running or before the first poll.
    void* leaf = nullptr;
    bool (*poll_leaf)(void* leaf, Context& cx) = nullptr;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { std::terminate(); }
};

template <class F>
struct FutureAwaiter {
    F& future;
    std::optional<Value<OutputOf<F>>> result;

    static bool poll_leaf(void* self, Context& cx) {
        auto* me = static_cast<FutureAwaiter*>(self);
        return poll_into(me->future, cx, me->result);
    }

    bool await_ready() const noexcept { return false; }

    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> h) {
        PromiseBase& p = h.promise();
        if (poll_into(future, *p.cx, result)) {
            return false;
        }
        p.leaf = this;
        p.poll_leaf = &FutureAwaiter::poll_leaf;
        return true;
    }

    OutputOf<F> await_resume() {
        if constexpr (!std::is_void_v<OutputOf<F>>) {
            return std::move(*result);
        }
    }
};

template <class Self>
struct AwaitTransform {
    // The awaited object lives until the end of the full expression, which spans the
    // suspension, so the awaiter may refer to it.
    template <Future F>
    FutureAwaiter<std::remove_reference_t<F>> await_transform(F&& future) noexcept {
        return {future, std::nullopt};
    }
};

template <class T>
struct Promise : PromiseBase, AwaitTransform<Promise<T>> {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase, AwaitTransform<Promise<void>> {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using Output = T;
    using promise_type = detail::Promise<T>;

    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    Poll<T> poll(Context& cx) {
        assert(handle_ && !handle_.done());
        auto& p = handle_.promise();
        if (p.leaf != nullptr) {
            if (!p.poll_leaf(p.leaf, cx)) {
                return pending;
            }
            p.leaf = nullptr;
        }
        p.cx = &cx;
        handle_.resume();
        p.cx = nullptr;
        if (!handle_.done()) {
            return pending;
        }
        if constexpr (std::is_void_v<T>) {
            return ready;
        } else {
            return std::move(*p.value);
        }
    }

private:
    void reset() noexcept {
        if (handle_) {
            handle_.destroy();
            handle_ = nullptr;
        }
    }

    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace runtime
