#pragma once
// Loopback plumbing for the local proxy tests: connected TCP pairs, whole sends and reads.

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/io/socket_wrap.hpp"
#include "runtime_testing/loopback_listener.hpp"
#include "testing_support/net_wait.hpp"

namespace net::testing {

using runtime::testing::Listener;

// Two connected loopback sockets: `near` for the code under test, `far` for the test.
struct TcpPair {
    common::OwnedFd near;
    common::OwnedFd far;
};

inline TcpPair tcp_pair() {
    Listener listener;
    common::OwnedFd far(testing_support::connect_to_loopback(listener.port));
    EXPECT_TRUE(far.valid());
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
