#pragma once
// What other threads send a worker: new connections to carry and network events.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "net/tun_relay/nat_table.hpp"
#include "runtime/io/socket_wrap.hpp"

namespace vpn_stack::worker {

// One counted local-proxy client of a worker. The count is given back exactly once: when the
// last holder of this guard goes, whatever path the client took.
class HttpProxyLoadGuard {
public:
    explicit HttpProxyLoadGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter) noexcept
        : counter_(std::move(counter)) {}
    HttpProxyLoadGuard(HttpProxyLoadGuard&&) noexcept = default;
    HttpProxyLoadGuard& operator=(HttpProxyLoadGuard&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::move(other.counter_);
        }
        return *this;
    }
    HttpProxyLoadGuard(const HttpProxyLoadGuard&) = delete;
    HttpProxyLoadGuard& operator=(const HttpProxyLoadGuard&) = delete;
    ~HttpProxyLoadGuard() { release(); }

private:
    void release() noexcept {
        if (counter_) {
            counter_->fetch_sub(1, std::memory_order_relaxed);
            counter_.reset();
        }
    }

    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// A client accepted by the local HTTP proxy, already counted on this worker; the socket is a
// plain blocking one, not yet registered with any event loop.
struct HttpProxyConnection {
    HttpProxyLoadGuard load;
    common::OwnedFd socket;
};

// A new TUN flow from the packet dispatcher: its key and the worker's side of its inbox.
using TunConnection = net::tun::nat_table::TunTcpNewConnection;

struct NetworkChanged {};
struct DeviceSleep {};

using WorkerThreadMessage = std::variant<HttpProxyConnection, TunConnection, NetworkChanged, DeviceSleep>;

}  // namespace vpn_stack::worker
