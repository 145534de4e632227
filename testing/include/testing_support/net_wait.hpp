#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, read it, close).
std::uint16_t free_tcp_port();
// The same for UDP.
std::uint16_t free_udp_port();

// Polls until a TCP connect to host:port succeeds; false at the deadline.
bool wait_for_tcp_port(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace testing_support
