/*
 * Constructing the listener binds it, starts it listening and reads the port back, so address() is
 * usable at once and a client can connect before the test calls accept().
 */
#pragma once
// A blocking listener on 127.0.0.1 with an ephemeral port; connections wait in its backlog.
// For tests that link runtime_io.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "runtime/socket_addr.hpp"
#include "runtime/io/socket_wrap.hpp"

namespace runtime::testing {

struct Listener {
    common::OwnedFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    Listener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 64), 0);
        // The address was bound with port zero, so the kernel's choice is known only after asking
        // for it.
        socklen_t len = sizeof addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    runtime::SocketAddr address() const { return runtime::SocketAddr::v4({127, 0, 0, 1}, port); }
    // Blocks until a connection is queued; the caller owns the returned descriptor.
    common::OwnedFd accept() const { return common::OwnedFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

}  // namespace runtime::testing
