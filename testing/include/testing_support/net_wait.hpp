#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, read it, close).
std::uint16_t free_tcp_port();
// The same for UDP.
std::uint16_t free_udp_port();

// A listening TCP socket on 127.0.0.1 with an ephemeral port, stored in `port`; -1 when no
// socket could be made.
int listen_on_loopback(std::uint16_t& port);
// A blocking TCP socket connected to 127.0.0.1:`port`; -1 when the connect failed.
int connect_to_loopback(std::uint16_t port);

// Polls until a TCP connect to host:port succeeds; false at the deadline.
bool wait_for_tcp_port(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace testing_support
