/*
 * Small IPv4 socket helpers for tests that need a port, a listener or a connection on loopback.
 * Ports come from binding to port 0 and asking the kernel what it chose. Descriptors that are
 * returned belong to the caller, who must close them; the others are closed here.
 */
#include "testing_support/net_wait.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// The port is not reserved after the close, so another process can take it before the caller
// binds. Failures throw, unlike the -1 of the functions below.
std::uint16_t free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to an ephemeral port failed");
    }
    ::close(fd);
    // `getsockname` has overwritten the port 0 in `addr` with the kernel's choice, in network byte
    // order.
    return ntohs(addr.sin_port);
}

}  // namespace

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

int listen_on_loopback(std::uint16_t& port) {
    // Close-on-exec keeps programs started by the test from inheriting the listener and holding
    // the port open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // Written on success only; a caller that gets -1 finds its variable unchanged.
    port = ntohs(addr.sin_port);
    return fd;
}

int connect_to_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    // A failed `socket` skips this branch and its -1 is returned below.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool wait_for_tcp_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted IPv4 text is accepted: "localhost" returns false at once, without waiting.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try uses a new socket, as one whose connect failed can't portably be used again.
        // The server sees the successful probe as a connection that closes without data.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace testing_support
