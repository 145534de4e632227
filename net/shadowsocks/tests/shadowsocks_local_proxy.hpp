#pragma once
// A local HTTP proxy for tests and the benchmark, chained the way the engine chains it:
// each client's request is read and parsed, then relayed to its target directly or through a
// Shadowsocks server (over the TCP connector, with the Shadowsocks stages in both
// directions). It listens on 127.0.0.1 and runs on its own runtime thread.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "net/endpoints/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/io/socket_wrap.hpp"

namespace net::testing {

class LocalProxy {
public:
    // `upstream` is Direct or Shadowsocks; its server must be an IP literal. A port of 0 after
    // construction means the listener could not be set up.
    explicit LocalProxy(ProxyEndpoint upstream);
    ~LocalProxy();
    LocalProxy(const LocalProxy&) = delete;
    LocalProxy& operator=(const LocalProxy&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Processor time the proxy's thread has used so far.
    std::chrono::nanoseconds cpu_time() const;

private:
    common::OwnedFd listener_;
    std::uint16_t port_ = 0;
    std::optional<runtime::Sender<bool>> stop_;
    std::thread thread_;
};

}  // namespace net::testing
