#pragma once
// The local HTTP proxy's listener: one "http-proxy" thread accepting clients on a blocking
// socket and handing each to the least-loaded worker. Dropping the handle stops it at once:
// the thread ends, the socket closes and the address can be bound again.

#include <atomic>
#include <memory>

#include "common/error.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "vpn_stack/engine/engine_thread.hpp"
#include "vpn_stack/engine/http_listener_allocator.hpp"

namespace vpn_stack::http_proxy {

// The accept loop. Returns once `released` is set and the blocked accept has been woken.
// Running out of descriptors or memory pauses the loop briefly instead of spinning.
void run_http_proxy_listener(int listen_fd, HttpProxyAllocator& allocator, const std::atomic<bool>& released);

class HttpProxyListener {
public:
    // A listening socket on `address` (address reuse on, backlog 128); the error names the
    // address when it cannot be bound.
    static common::Result<HttpProxyListener> bind(const runtime::SocketAddr& address);

    HttpProxyListener(HttpProxyListener&&) noexcept = default;
    HttpProxyListener& operator=(HttpProxyListener&&) = delete;
    ~HttpProxyListener();

    // The bound address (the system's port when port 0 was asked for).
    const runtime::SocketAddr& local_addr() const noexcept { return local_addr_; }
    // Starts the "http-proxy" thread.
    void start(HttpProxyAllocator allocator);

private:
    HttpProxyListener(common::OwnedFd socket, runtime::SocketAddr local_addr)
        : socket_(std::move(socket)), local_addr_(local_addr), released_(std::make_unique<std::atomic<bool>>(false)) {}

    common::OwnedFd socket_;
    runtime::SocketAddr local_addr_;
    std::unique_ptr<std::atomic<bool>> released_;
    // Declared last: joined before the socket closes.
    EngineThread thread_;
};

}  // namespace vpn_stack::http_proxy
