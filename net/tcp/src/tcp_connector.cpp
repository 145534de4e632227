/*
 * Opens one TCP connection to a literal address or a host name and opens the connector's gate with
 * the outcome. A literal address gets one connect against a deadline. For a name, three kinds of
 * task cooperate through channels: the resolver sends addresses to the scheduler, the scheduler
 * starts an attempt for each new address, and the attempts send their results to connect_domain,
 * which takes the first success. A cancellation token shared by scheduler and attempts stops the
 * losers.
 */
#include "net/tcp/tcp_connector.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "runtime/io/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace net::tcp {
namespace {

using runtime::Task;
using runtime::TcpStream;
using StreamResult = common::IoResult<TcpStream>;
// Carries nothing: one item tells the scheduler that an attempt failed at once.
struct FastFailure {};

common::IoError timed_out(const std::string& target) {
    return common::IoError(common::IoErrorKind::TimedOut,
                           fmt::format("tcp connect to {} timed out after {}s", target, kConnectTimeout.count()));
}

// A helper task that could not start (the worker's task table is full) fails the connect
// instead of ending the process.
common::IoError not_started(const std::string& target, const common::Error& error) {
    return common::IoError(common::IoErrorKind::Other,
                           fmt::format("tcp connect to {} could not start: {}", target, error.message));
}

// Ends every task of one connect when the connect itself ends, however it ends (also
// when the connect's task is dropped): pending attempts are dropped and their sockets closed.
struct FinishOnExit {
    runtime::CancellationToken finished;
    ~FinishOnExit() { finished.cancel(); }
};

// Takes its arguments by value, so the task's own frame keeps the host and the resolver alive if
// connect_domain returns first.
Task<void> connect_resolve_task(std::string host, std::uint16_t port, std::shared_ptr<dns::Resolver> resolver,
                                dns::ResolveSender sender) {
    co_await resolver->resolve(std::move(host), port, std::move(sender));
}

Task<void> connect_attempt_task(runtime::SocketAddr address, runtime::CancellationToken finished,
                                std::shared_ptr<bool> family_failed_fast, runtime::Sender<FastFailure> fast_failures,
                                runtime::Sender<StreamResult> results) {
    // The connect may have ended between the spawn and the first run of this task; then no socket
    // is opened.
    if (finished.is_cancelled()) {
        co_return;
    }
    auto connect = TcpStream::connect_async(address);
    auto stop = finished.wait_cancelled();
    auto raced = co_await runtime::select(connect, stop);
    if (raced.index() == 1) {
        co_return;  // the connect ended: this attempt's socket is closed with it
    }
    StreamResult result = std::move(std::get<0>(raced));
    // The flag spares later addresses of this family the wait; the message cuts short a wait
    // already in progress.
    if (!result && is_immediate_connect_error(result.error())) {
        *family_failed_fast = true;
        (void)fast_failures.try_send(FastFailure{});
    }
    // Refused once the connect has ended: the stream comes back and is closed here.
    (void)results.try_send(std::move(result));
}

// Handles addresses in the order they arrive. When it returns it drops its `results` sender; once
// the running attempts have dropped theirs too, the recv in connect_domain comes back empty and
// the connect fails without waiting for the deadline.
Task<void> connect_scheduler_task(runtime::Time start, runtime::Receiver<dns::ResolveItem> dns_items,
                                  runtime::Sender<StreamResult> results, runtime::CancellationToken finished,
                                  std::shared_ptr<ConnectorObserver> observer) {
    ConnectSchedulerState state;
    // The task keeps fast_tx itself, so the channel stays open and fast_rx.recv() can't end a wait
    // merely because no attempt is running.
    auto [fast_tx, fast_rx] = runtime::unbounded<FastFailure>();
    bool reported = false;
    while (true) {
        auto item = co_await dns_items.recv();
        if (!item) {
            co_return;
        }
        // Reports the microseconds from the start to the first item only, even if that item is an
        // error.
        if (!reported) {
            reported = true;
            if (observer) {
                const auto waited = runtime::Time::now().duration_since_time(start);
                observer->on_dns_resolved(static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
            }
        }
        if (finished.is_cancelled()) {
            co_return;
        }
        // A DNS error doesn't end the connect: it travels as a failed result, and a later address
        // can still win.
        if (!*item) {
            (void)results.try_send(std::unexpected(std::move(item->error())));
            continue;
        }
        // Duplicates are skipped before they are counted, so a repeated address doesn't bring the
        // pacing on sooner.
        if (!state.new_dns_addr_coming(**item)) {
            continue;
        }
        // Holds a value here: each round that gets this far has just added one candidate and takes
        // one.
        auto [index, address] = *state.next_socket_addr_to_connect();
        const bool v4 = address.family == runtime::SocketAddr::Family::V4;
        const std::size_t started = v4 ? state.ipv4_attempts_started() : state.ipv6_attempts_started();
        std::shared_ptr<bool> failed_fast = v4 ? state.ipv4_failed_fast : state.ipv6_failed_fast;
        // `started` already includes this address. The first two of a family start at once (1 and
        // 2); the third gives 3 and waits, unless an earlier one of that family has failed at
        // once.
        if (started >= 3 && !*failed_fast) {
            auto pacing = runtime::sleep(kAttemptPacing);
            auto fast = fast_rx.recv();
            auto stop = finished.wait_cancelled();
            // Pacing time, a fast failure or the end of the connect can end this wait. The first
            // two lead to the same next step, so the token is asked instead of the index.
            co_await runtime::select(runtime::select(pacing, fast), stop);
            if (finished.is_cancelled()) {
                co_return;
            }
        }
        auto spawned =
            runtime::try_spawn(connect_attempt_task(address, finished, std::move(failed_fast), fast_tx, results));
        // A failed spawn is reported like a failed attempt, and the loop goes on to the next
        // address.
        if (!spawned) {
            (void)results.try_send(std::unexpected(not_started(address.to_string(), spawned.error())));
        }
    }
}

// Runs in the caller's task and spawns nothing, so a full task table can't stop it here.
Task<common::IoResult<void>> connect_ip(std::shared_ptr<TcpConnector> connector, runtime::SocketAddr address) {
    auto connect = TcpStream::connect_async(address);
    auto deadline = runtime::sleep(kConnectTimeout);
    auto raced = co_await runtime::select(connect, deadline);
    if (raced.index() == 0) {
        StreamResult result = std::move(std::get<0>(raced));
        if (result) {
            connector->store_working_stream(std::move(*result));
            co_return common::IoResult<void>{};
        }
        co_return std::unexpected(std::move(result.error()));
    }
    co_return std::unexpected(timed_out(address.to_string()));
}

// Errors are only remembered while other attempts may still succeed. The connect ends with the
// first stream, with the deadline, or when no sender of results is left.
Task<common::IoResult<void>> connect_domain(std::shared_ptr<TcpConnector> connector, runtime::DomainAddr target) {
    const std::string host = target.host.str();
    FinishOnExit finish;
    auto [dns_tx, dns_rx] = runtime::unbounded<dns::ResolveItem>();
    auto [results_tx, results_rx] = runtime::unbounded<StreamResult>();
    if (auto spawned = runtime::try_spawn(connect_resolve_task(host, target.port, connector->resolver(),
                                                               std::move(dns_tx)));
        !spawned) {
        co_return std::unexpected(not_started(fmt::format("{}:{}", host, target.port), spawned.error()));
    }
    // The results sender is moved, not copied: one left here would keep the channel open, and a
    // connect whose attempts had all failed would sit until the deadline.
    if (auto spawned = runtime::try_spawn(connect_scheduler_task(runtime::Time::now(), std::move(dns_rx),
                                                                 std::move(results_tx), finish.finished,
                                                                 connector->observer()));
        !spawned) {
        co_return std::unexpected(not_started(fmt::format("{}:{}", host, target.port), spawned.error()));
    }

    std::optional<common::IoError> last_error;
    // Made once, outside the loop, so it covers name lookup and all attempts together: with a 5 s
    // limit, a failure after 3 s leaves 2 s for the rest.
    auto deadline = runtime::sleep(kConnectTimeout);
    while (true) {
        auto next = results_rx.recv();
        auto raced = co_await runtime::select(next, deadline);
        if (raced.index() == 1) {
            co_return std::unexpected(timed_out(fmt::format("{}:{}", host, target.port)));
        }
        auto item = std::move(std::get<0>(raced));
        // The scheduler and its attempts are gone. last_error is empty if the resolver finished
        // without sending an address or an error.
        if (!item) {
            if (last_error) {
                co_return std::unexpected(std::move(*last_error));
            }
            co_return common::io_fail(common::IoErrorKind::NotFound,
                                      fmt::format("no socket address resolved for {}:{}", host, target.port));
        }
        if (*item) {
            // Cancelled before the stream is stored and the gate opened, so the other attempts
            // needn't wait for this frame to be destroyed.
            finish.finished.cancel();
            connector->store_working_stream(std::move(**item));
            co_return common::IoResult<void>{};
        }
        // Overwrites the previous error: if two addresses fail, the caller gets the one that
        // arrived second.
        last_error = std::move(item->error());
    }
}

}  // namespace

TcpConnector::TcpConnector(std::shared_ptr<dns::Resolver> resolver) : resolver_(std::move(resolver)) {}

// The stream must be in place before the gate opens, because a woken reader fetches
// working_stream() and fails if it is null. An unreadable local address isn't an error; the
// observer then gets nullopt.
void TcpConnector::store_working_stream(runtime::TcpStream stream) {
    auto local = stream.local_addr();
    working_local_addr_ = local ? std::optional(*local) : std::nullopt;
    working_stream_ = std::move(stream);
    if (observer_) {
        observer_->on_connected(working_local_addr_);
    }
    gate_.fulfill_ok();
}

// Returns at once if a stream is already there. Otherwise the gate opens on both outcomes, in
// store_working_stream on success and here on failure; without the second, a reader waiting on the
// gate would hang.
Task<common::IoResult<void>> connect_with_timeout(std::shared_ptr<TcpConnector> connector, runtime::ConnectAddr target) {
    if (connector->working_stream() != nullptr) {
        co_return common::IoResult<void>{};
    }
    common::IoResult<void> result;
    if (const auto socket = target.socket()) {
        result = co_await connect_ip(connector, *socket);
    } else {
        result = co_await connect_domain(connector, *target.domain());
    }
    if (!result) {
        // The gate gets a clone because the original goes back to the caller.
        connector->gate().fulfill_err(std::make_shared<const common::IoError>(io_error_clone(result.error())));
    }
    co_return result;
}

// Decides which failures lift the pacing for a family. Kinds not listed, a time-out among them,
// leave it in force.
bool is_immediate_connect_error(const common::IoError& error) noexcept {
    switch (error.kind()) {
        case common::IoErrorKind::ConnectionRefused:
        case common::IoErrorKind::HostUnreachable:
        case common::IoErrorKind::NetworkUnreachable:
        case common::IoErrorKind::AddrNotAvailable:
        case common::IoErrorKind::NetworkDown:
            return true;
        default:
            return false;
    }
}

bool tcp_connector_timing_log_enabled() {
    // Read once per process: later changes to the environment have no effect. The variable only
    // has to exist; its value isn't looked at.
    static const bool enabled = std::getenv("TCP_CONNECTOR_TIMING_LOG") != nullptr;
    return enabled;
}

common::IoError io_error_clone(const common::IoError& error) { return error.copy(); }

bool ConnectSchedulerState::new_dns_addr_coming(const runtime::SocketAddr& address) {
    const auto known = candidates_.items();
    if (std::find(known.begin(), known.end(), address) != known.end()) {
        return false;
    }
    candidates_.push_back(address);
    return true;
}

// Gives out candidates in arrival order and counts each under its family at that moment. Calls
// that return a V4, a V6 and a V4 address add 2 to ipv4_started_ and 1 to ipv6_started_. nullopt
// means that every candidate has been taken.
std::optional<std::pair<std::size_t, runtime::SocketAddr>> ConnectSchedulerState::next_socket_addr_to_connect() {
    if (next_index_ >= candidates_.size()) {
        return std::nullopt;
    }
    const std::size_t index = next_index_++;
    const runtime::SocketAddr address = candidates_.items()[index];
    ++(address.family == runtime::SocketAddr::Family::V4 ? ipv4_started_ : ipv6_started_);
    return std::pair{index, address};
}

}  // namespace net::tcp
