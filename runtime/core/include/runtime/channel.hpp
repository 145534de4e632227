#pragma once
// Channels between threads and tasks: several producers, one consumer, bounded or unbounded.
//
// - `try_send` never waits: a full bounded channel answers `Full` and hands the value back.
// - `send_blocking` is for threads without a runtime (TUN readers, listeners): when the
//   channel is full the value is queued as waiting, the thread checks 256 times whether the
//   receiver took it, yielding the processor in between, and then parks until the receiver
//   takes it or the channel closes. Waiting values are admitted oldest first.
// - `try_recv` never waits; `recv()` is a future that waits through the task's waker.
// - Ends: `close()` from either side closes the channel and drops what is queued (every
//   later operation fails with "Closed"); when the receiver goes away, sends fail with
//   "ReceiveClosed"; when every sender has gone, the receiver still gets what is queued and
//   then "SendClosed".
// Values are dropped outside the channel's lock.

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/poll.hpp"
#include "runtime/waker.hpp"

namespace runtime {

enum class ChannelError : std::uint8_t { Full, Empty, Closed, ReceiveClosed, SendClosed };

constexpr std::string_view channel_error_text(ChannelError e) noexcept {
    switch (e) {
        case ChannelError::Full: return "Full";
        case ChannelError::Empty: return "Empty";
        case ChannelError::Closed: return "Closed";
        case ChannelError::ReceiveClosed: return "ReceiveClosed";
        case ChannelError::SendClosed: return "SendClosed";
    }
    return "Closed";
}

// A send that failed, with the value given back to the caller.
template <class T>
struct SendError {
    ChannelError error;
    T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

inline constexpr int kBlockingSendSpins = 256;

template <class T>
struct BlockedSend {
    enum : std::uint32_t { Waiting, Taken, Closed, ReceiveClosed };
    std::optional<T> value;
    std::atomic<std::uint32_t> state{Waiting};
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::optional<std::size_t> cap) : capacity(cap) {}

    std::mutex mu;
    std::deque<T> queue;
    std::optional<std::size_t> capacity;
    std::deque<BlockedSend<T>*> blocked;
    std::optional<Waker> receiver_waker;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;

    // Why a send cannot go through now, if it cannot. Under the lock.
    std::optional<ChannelError> send_refusal() const {
        if (closed) {
            return ChannelError::Closed;
        }
        if (!receiver_alive) {
            return ChannelError::ReceiveClosed;
        }
        if (capacity && queue.size() >= *capacity) {
            return ChannelError::Full;
        }
        return std::nullopt;
    }

    // Queues a value; returns the receiver's waker to wake once the lock is released.
    std::optional<Waker> push(T value) {
        queue.push_back(std::move(value));
        return std::exchange(receiver_waker, std::nullopt);
    }

    // Takes the oldest value, admitting the oldest blocked sender into the freed room.
    // Under the lock.
    std::expected<T, ChannelError> take() {
        if (closed) {
            return std::unexpected(ChannelError::Closed);
        }
        if (queue.empty()) {
            return std::unexpected(senders == 0 ? ChannelError::SendClosed : ChannelError::Empty);
        }
        T value = std::move(queue.front());
        queue.pop_front();
        if (!blocked.empty()) {
            BlockedSend<T>* b = blocked.front();
            blocked.pop_front();
            queue.push_back(std::move(*b->value));
            release_blocked(*b, BlockedSend<T>::Taken);
        }
        return value;
    }

    // The sender may return (and destroy `b`) as soon as it sees the new state and has
    // passed through the lock, which the caller holds until after the notification.
    static void release_blocked(BlockedSend<T>& b, std::uint32_t state) {
        b.state.store(state, std::memory_order_release);
        b.state.notify_one();
    }

    // Ends the channel for both sides: queued values leave through `dropped`.
    void shut(bool by_close, std::deque<T>& dropped, std::optional<Waker>& to_wake) {
        if (by_close) {
            closed = true;
        } else {
            receiver_alive = false;
        }
        dropped.swap(queue);
        const auto state = by_close ? BlockedSend<T>::Closed : BlockedSend<T>::ReceiveClosed;
        for (BlockedSend<T>* b : blocked) {
            release_blocked(*b, state);
        }
        blocked.clear();
        to_wake = std::exchange(receiver_waker, std::nullopt);
    }
};

template <class T>
void close_channel(ChannelState<T>& s) {
    std::deque<T> dropped;
    std::optional<Waker> to_wake;
    {
        std::lock_guard lock(s.mu);
        if (s.closed) {
            return;
        }
        s.shut(true, dropped, to_wake);
    }
    if (to_wake) {
        to_wake->wake();
    }
}

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    std::expected<void, SendError<T>> try_send(T value) {
        std::optional<Waker> to_wake;
        {
            std::lock_guard lock(state_->mu);
            if (auto refusal = state_->send_refusal()) {
                return std::unexpected(SendError<T>{*refusal, std::move(value)});
            }
            to_wake = state_->push(std::move(value));
        }
        if (to_wake) {
            to_wake->wake();
        }
        return {};
    }

    std::expected<void, SendError<T>> send_blocking(T value) {
        using Blocked = detail::BlockedSend<T>;
        Blocked waiting;
        std::optional<Waker> to_wake;
        {
            std::lock_guard lock(state_->mu);
            const auto refusal = state_->send_refusal();
            if (refusal && *refusal != ChannelError::Full) {
                return std::unexpected(SendError<T>{*refusal, std::move(value)});
            }
            if (refusal) {
                waiting.value.emplace(std::move(value));
                state_->blocked.push_back(&waiting);
            } else {
                to_wake = state_->push(std::move(value));
            }
        }
        if (!waiting.value) {
            if (to_wake) {
                to_wake->wake();
            }
            return {};
        }
        for (int i = 0; i < detail::kBlockingSendSpins && waiting.state.load(std::memory_order_acquire) == Blocked::Waiting; ++i) {
            ::sched_yield();
        }
        while (waiting.state.load(std::memory_order_acquire) == Blocked::Waiting) {
            waiting.state.wait(Blocked::Waiting, std::memory_order_acquire);
        }
        { std::lock_guard lock(state_->mu); }  // the releasing side is done with `waiting`
        switch (waiting.state.load(std::memory_order_acquire)) {
            case Blocked::Taken: return {};
            case Blocked::Closed: return std::unexpected(SendError<T>{ChannelError::Closed, std::move(*waiting.value)});
            default: return std::unexpected(SendError<T>{ChannelError::ReceiveClosed, std::move(*waiting.value)});
        }
    }

    void close() { detail::close_channel(*state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) {
            return;
        }
        std::optional<Waker> to_wake;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) {
                to_wake = std::exchange(state_->receiver_waker, std::nullopt);
            }
        }
        if (to_wake) {
            to_wake->wake();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    class Recv;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest value, or Empty, Closed or SendClosed.
    std::expected<T, ChannelError> try_recv() {
        std::lock_guard lock(state_->mu);
        return state_->take();
    }

    // Waits for the next value; fails with Closed or SendClosed.
    Recv recv() noexcept { return Recv(*this); }

    void close() { detail::close_channel(*state_); }

    class Recv {
    public:
        using Output = std::expected<T, ChannelError>;

        explicit Recv(Receiver& rx) noexcept : rx_(&rx) {}
        Recv(Recv&& other) noexcept : rx_(other.rx_), registered_(std::exchange(other.registered_, false)) {}
        Recv& operator=(Recv&&) = delete;
        ~Recv() {
            if (registered_ && rx_->state_) {
                std::optional<Waker> dropped;
                std::lock_guard lock(rx_->state_->mu);
                dropped.swap(rx_->state_->receiver_waker);
            }
        }

        Poll<Output> poll(Context& cx) {
            auto& s = *rx_->state_;
            std::lock_guard lock(s.mu);
            auto got = s.take();
            if (got || got.error() != ChannelError::Empty) {
                registered_ = false;
                return Output(std::move(got));
            }
            if (!s.receiver_waker || !s.receiver_waker->will_wake(cx.waker)) {
                s.receiver_waker = cx.waker;
            }
            registered_ = true;
            return pending;
        }

    private:
        Receiver* rx_;
        bool registered_ = false;
    };

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        std::optional<Waker> stale;
        {
            std::lock_guard lock(state_->mu);
            state_->shut(false, dropped, stale);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make_channel<T>(std::nullopt);
}

// `capacity` of at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return make_channel<T>(capacity < 1 ? 1 : capacity);
}

}  // namespace runtime
