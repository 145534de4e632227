#pragma once
// One c-ares channel and the thread that drives it. Debian's c-ares has neither an event
// thread nor a thread-safe channel, so every c-ares call of a channel (lookups, raw sends,
// cancel, destroy) runs on the channel's own driver thread; other threads post work to it.
// The callbacks run there as well (cached answers excepted) and must not block.
//
// The channel keeps its own answer cache of address lookups, each answer for as long as
// its records' TTL allows and never longer than 600 s. `getaddrinfo` gives a cached answer
// at once, on the calling thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "dns/message/address.hpp"
#include "dns/resolver/cares_config.hpp"

namespace dns {

class CaresDriver;

class CaresChannel {
public:
    // status is a c-ares status; addresses in the order c-ares gave them, absent when
    // c-ares gave no result.
    using AddressCallback = std::function<void(int status, std::optional<std::vector<IpAddress>> addresses)>;
    // reply is absent when c-ares gave none.
    using RawCallback = std::function<void(int status, std::optional<std::vector<std::uint8_t>> reply)>;

    // Builds a channel for a non-empty configuration; logs each step as it goes.
    static common::IoResult<std::shared_ptr<CaresChannel>> open(const CaresConfig& config);

    // Destroys the c-ares channel on its driver thread (pending lookups end with the
    // destruction status) and ends the thread.
    ~CaresChannel();
    CaresChannel(const CaresChannel&) = delete;
    CaresChannel& operator=(const CaresChannel&) = delete;

    // Both families, no service, no flags. A cached answer calls `done` before returning.
    void getaddrinfo(std::string host, AddressCallback done);
    void send(std::vector<std::uint8_t> query, RawCallback done);
    // Ends every running lookup at once with the cancellation status.
    void cancel();

    const std::optional<std::string>& local_device() const;

private:
    explicit CaresChannel(std::shared_ptr<CaresDriver> driver);

    std::shared_ptr<CaresDriver> driver_;
};

// The socket hook of channels bound to an interface: binds each DNS socket to the named
// device. Returns -1 (c-ares then abandons the socket) when that fails.
int cares_socket_callback(int socket, int type, void* interface_name);

}  // namespace dns
