#pragma once
// Test helpers shared by the resolver and fake-DNS tests: running a task to completion on
// the calling thread, a dnsmasq peer on a loopback port, loopback UDP sockets and a server that
// never answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime_testing/block_on.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"

namespace dns_test {

using runtime::testing::block_on;

// dnsmasq answering fixed names on 127.0.0.1 (or another address) and nothing else; other
// names get REFUSED. `--address=/name/` (no address) makes the name NXDOMAIN.
struct Dnsmasq {
    std::string address;
    std::uint16_t port;
    testing_support::ChildProcess process;

    std::string server() const { return address + ":" + std::to_string(port); }

    static common::Result<Dnsmasq> start(const std::vector<std::string>& records, std::string address = "127.0.0.1",
                                         std::optional<std::string> netns = std::nullopt,
                                         std::vector<std::string> extra = {}) {
        const std::uint16_t port = netns ? 53 : testing_support::free_tcp_port();
        std::vector<std::string> argv{"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                      "--pid-file=", "--bind-interfaces", "--listen-address=" + address,
                                      "--port=" + std::to_string(port)};
        for (const auto& record : records) argv.push_back("--address=" + record);
        argv.insert(argv.end(), extra.begin(), extra.end());
        testing_support::ProcessOptions options;
        options.netns = netns;
        auto process = testing_support::ChildProcess::start(argv, options);
        if (!process) return common::fail("dnsmasq did not start: " + process.error().what());
        if (!netns && !testing_support::wait_for_tcp_port(address, port)) return common::fail("dnsmasq did not listen");
        return Dnsmasq{std::move(address), port, std::move(*process)};
    }
};

// A UDP socket bound to a free port on 127.0.0.1, closed with the object.
class LoopbackUdpSocket {
public:
    LoopbackUdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackUdpSocket() { close(fd_); }
    LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
    LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A UDP server on 127.0.0.1 that reads nothing and answers nothing.
class SilentServer {
public:
    std::string server() const { return "127.0.0.1:" + std::to_string(socket_.port()); }

    // Blocks until a datagram has arrived (without taking it), at most timeout_seconds.
    bool wait_for_query(int timeout_seconds) const {
        timeval tv{timeout_seconds, 0};
        setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        return recv(socket_.fd(), &byte, 1, MSG_PEEK) >= 0;
    }

private:
    LoopbackUdpSocket socket_;
};

}  // namespace dns_test
