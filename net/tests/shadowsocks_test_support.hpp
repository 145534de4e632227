#pragma once
// Loopback plumbing for the local proxy and Shadowsocks tests: a runtime on a fresh thread,
// blocking on a task there, and connected TCP pairs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/socket_wrap.hpp"

namespace net::testing {

// Runs `make_task()` on a fresh thread's runtime until the task has finished; returns its value.
template <class MakeTask>
auto run_on_runtime(MakeTask make_task) {
    using T = runtime::OutputOf<decltype(make_task())>;
    std::optional<T> out;
    std::thread thread([&] {
        auto driver = [](auto task, std::optional<T>& result) -> runtime::Task<void> {
            result.emplace(co_await task);
            runtime::stop_current_thread_runtime();
        };
        runtime::SingleThreadRuntime& rt = runtime::thread_runtime_init();
        rt.prepare_for_run();
        rt.spawn(driver(make_task(), out));
        rt.run();
    });
    thread.join();
    return std::move(*out);
}

// A blocking listener on 127.0.0.1 with an ephemeral port.
struct Listener {
    runtime::OwnedFd fd;
    std::uint16_t port = 0;

    Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 64), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    runtime::OwnedFd accept() const { return runtime::OwnedFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// Two connected loopback sockets: `near` for the code under test, `far` for the test.
struct TcpPair {
    runtime::OwnedFd near;
    runtime::OwnedFd far;
};

inline TcpPair tcp_pair() {
    Listener listener;
    runtime::OwnedFd far(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port);
    EXPECT_EQ(::connect(far.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return TcpPair{listener.accept(), std::move(far)};
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the peer ends its side; the errno of a failed read goes to `error`.
inline std::string read_to_end(int fd, int* error = nullptr) {
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error) *error = n < 0 ? errno : 0;
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace net::testing
