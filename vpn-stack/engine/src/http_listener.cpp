/*
 * Accepts HTTP proxy clients on a thread of its own and passes each socket to the allocator, which
 * picks a worker. bind makes the listening socket and reports failures as text; start spawns the
 * accept thread later, and clients can queue in the backlog in between. The accept thread and the
 * destructor share the socket and an atomic flag, and the destructor uses both to end the loop.
 */
#include "vpn_stack/engine/http_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "runtime/io/accept_loop.hpp"
#include "log_targets.hpp"

namespace vpn_stack::http_proxy {
namespace {

constexpr int kListenBacklog = 128;

}  // namespace

void run_http_proxy_listener(int listen_fd, HttpProxyAllocator& allocator, const std::atomic<bool>& released) {
    runtime::run_blocking_accept(
        listen_fd, released,
        [&allocator](common::OwnedFd client) {
            allocator.hand_over(std::move(client));
            return true;
        },
        // Other accept errors concern one client only.
        [](int error, bool exhausted) {
            if (exhausted) {
                LOG_WARN(kHttpProxyLogTarget, "http proxy accept paused: {}", common::IoError::from_errno(error).to_string());
            }
        });
}

common::Result<HttpProxyListener> HttpProxyListener::bind(const runtime::SocketAddr& address) {
    // Reads the last OS error, so it must be called straight after the failing call; the text is
    // complete before the socket is closed on return.
    const auto failure = [&address](std::string_view step) {
        return common::fail(fmt::format("{} http proxy listener on {} failed: {}", step, address.to_string(),
                                        common::IoError::last_os_error().to_string()));
    };
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    common::OwnedFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return failure("create");
    }
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        return failure("configure");
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        return failure("bind");
    }
    if (::listen(socket.get(), kListenBacklog) != 0) {
        return failure("listen");
    }
    // Asked of the socket rather than taken from the argument: with port 0 the kernel chooses the
    // port only at bind.
    auto local = runtime::local_addr(socket.get());
    if (!local) {
        return common::fail(fmt::format("read http proxy listener address failed: {}", local.error().to_string()));
    }
    return HttpProxyListener(std::move(socket), *local);
}

void HttpProxyListener::start(HttpProxyAllocator allocator) {
    // The thread gets the plain descriptor and the flag's address instead of a pointer to this
    // object, so the listener can be moved while the thread runs. Both stay valid because the
    // destructor joins before its members go away.
    const int fd = socket_.get();
    const std::atomic<bool>* released = released_.get();
    thread_ = EngineThread::spawn("http-proxy", kEngineThreadStack, "failed to spawn http-proxy thread",
                                  [fd, released, allocator = std::move(allocator)]() mutable {
                                      run_http_proxy_listener(fd, allocator, *released);
                                  });
}

HttpProxyListener::~HttpProxyListener() {
    if (!released_) {
        return;  // moved from
    }
    // Set before the shutdown, so that the flag already holds when the accept wakes up.
    released_->store(true, std::memory_order_release);
    // Wakes the blocked accept (it fails with EINVAL); the socket itself closes after the join.
    ::shutdown(socket_.get(), SHUT_RDWR);
    thread_.join();
}

}  // namespace vpn_stack::http_proxy
