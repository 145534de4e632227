/*
 * A one-shot gate: the first fulfil call fixes the state and wakes the stored wakers, and later
 * calls change nothing. A wait polls the same shared cell and leaves a waker there only while the
 * state is Pending.
 */
#include "net/tcp/connector_gate.hpp"

#include <algorithm>
#include <utility>

namespace net::connector_gate {

ConnectGate::ConnectGate() : cell_(std::make_shared<Cell>()) {}

void ConnectGate::fulfill_ok() const { settle(State::Ok, nullptr); }

void ConnectGate::fulfill_err(std::shared_ptr<const common::IoError> error) const { settle(State::Err, std::move(error)); }

ConnectGate::State ConnectGate::state() const noexcept { return cell_->state; }

void ConnectGate::settle(State state, std::shared_ptr<const common::IoError> error) const {
    if (cell_->state != State::Pending) {
        return;
    }
    cell_->state = state;
    cell_->error = std::move(error);
    // The list is emptied before the first wake, so a waker added meanwhile can't disturb the
    // loop.
    for (runtime::Waker& waker : std::exchange(cell_->waiters, {})) {
        waker.wake();
    }
}

runtime::Poll<ConnectGateWait::Output> ConnectGateWait::poll(runtime::Context& cx) {
    ConnectGate::Cell& cell = *gate_.cell_;
    switch (cell.state) {
        case ConnectGate::State::Ok:
            return Output{};
        case ConnectGate::State::Err:
            // The cell keeps its error, as further waits may read it.
            return Output(std::unexpected(cell.error->copy()));
        case ConnectGate::State::Pending:
            break;
    }
    // Without this test, repeated polls by one task would pile up equal wakers.
    if (std::none_of(cell.waiters.begin(), cell.waiters.end(), [&](const runtime::Waker& w) { return w.will_wake(cx.waker); })) {
        cell.waiters.push_back(cx.waker);
    }
    return runtime::pending;
}

}  // namespace net::connector_gate
