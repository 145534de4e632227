#pragma once
// `ConnectGate`: the one-shot signal that tells the read side of a connection when the
// write side's connect has finished (Ok or with an error), and `ConnectorObserver`, through
// which the engine's connection record learns of the DNS answer and of the connect.
// Gates are single-thread values; clones share one state.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "runtime/poll.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/waker.hpp"

namespace net::connector_gate {

// Told about the outbound side of a connection; called on the connection's worker thread
// while other threads may read the object, so implementations are thread-safe.
class ConnectorObserver {
public:
    virtual ~ConnectorObserver() = default;

    // The connect succeeded; the new socket's local address, when it can be read.
    virtual void on_connected(std::optional<runtime::SocketAddr> local_addr) = 0;
    // The first DNS result of the connect arrived after `dns_wait_us` microseconds.
    virtual void on_dns_resolved(std::uint64_t dns_wait_us) = 0;
};

class ConnectGate {
public:
    enum class State { Pending, Ok, Err };

    ConnectGate();

    // From Pending only: the state becomes Ok (or Err with the error) and every waiter is
    // woken once. Later calls change nothing.
    void fulfill_ok() const;
    void fulfill_err(std::shared_ptr<const common::IoError> error) const;

    State state() const noexcept;

private:
    friend class ConnectGateWait;
    struct Cell {
        State state = State::Pending;
        std::shared_ptr<const common::IoError> error;
        std::vector<runtime::Waker> waiters;
    };
    void settle(State state, std::shared_ptr<const common::IoError> error) const;

    std::shared_ptr<Cell> cell_;
};

// Completes once the gate has left Pending: Ok, or a copy of the stored error (the same
// kind and text for every waiter).
class ConnectGateWait {
public:
    using Output = common::IoResult<void>;

    explicit ConnectGateWait(ConnectGate gate) noexcept : gate_(std::move(gate)) {}
    runtime::Poll<Output> poll(runtime::Context& cx);

private:
    ConnectGate gate_;
};

}  // namespace net::connector_gate
