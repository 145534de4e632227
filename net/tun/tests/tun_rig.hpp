#pragma once
// A TUN device in a network namespace of its own, the endpoint serving one connection on it
// (standing in for the engine's relay with a deterministic byte stream), and a client that
// uses the kernel's own TCP inside the namespace. Shared by the kernel tests and the bench.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "net/tun/device.hpp"
#include "net/tun/tcb.hpp"
#include "testing_support/netns.hpp"

namespace net::tun::testing {

// The address the client connects to; it lies in the device's /15.
inline constexpr std::array<std::uint8_t, 4> kServiceAddress = {198, 18, 0, 9};
inline constexpr std::uint16_t kServicePort = 8443;

class TunRig {
public:
    // Namespace "tun" with tun0 (198.18.0.1/15, up) opened in `mode`, the descriptor
    // non-blocking.
    static common::Result<TunRig> create(TunDeviceMode mode = TunDeviceMode::Plain);
    TunRig(TunRig&& other) noexcept;
    TunRig& operator=(TunRig&&) = delete;
    ~TunRig();

    const testing_support::NetNamespace& netns() const noexcept { return netns_; }
    int fd() const noexcept { return fd_; }
    TunDeviceMode mode() const noexcept { return mode_; }
    // Tcp InCsumErrors plus Ip InHdrErrors of the namespace's kernel.
    common::Result<std::uint64_t> checksum_errors() const;

private:
    TunRig(testing_support::NetNamespace netns, int fd, TunDeviceMode mode)
        : netns_(std::move(netns)), fd_(fd), mode_(mode) {}
    testing_support::NetNamespace netns_;
    int fd_ = -1;
    TunDeviceMode mode_ = TunDeviceMode::Plain;
};

// The hash of `length` bytes of the stream named `seed`.
std::uint64_t stream_hash(std::uint64_t seed, std::uint64_t length);

struct EndpointPlan {
    std::uint64_t send_bytes = 0;
    std::uint64_t seed = 1;
    // Close as soon as everything is queued; otherwise after the client's FIN as well.
    bool close_after_send = false;
    // Drop every Nth data packet the endpoint writes (0: none).
    int drop_every = 0;
    std::chrono::seconds limit{60};
    // Generate and hash the streams (off for throughput runs: the bytes are then zeros).
    bool verify = true;
};

struct EndpointResult {
    std::uint64_t received = 0;
    std::uint64_t received_hash = 0;
    bool read_eof = false;
    std::optional<tcp::TcpState> final_state;
    bool aborted = false;
    std::uint64_t retransmitted = 0;
    std::string error;
};

// Serves one connection on the device on a thread of its own; returns once it has ended
// (or the limit has passed).
EndpointResult run_endpoint(const TunRig& rig, const EndpointPlan& plan);

struct ClientPlan {
    std::uint64_t send_bytes = 0;
    std::uint64_t seed = 2;
    // Send only after the endpoint's stream has ended (otherwise at once, in parallel).
    bool send_after_eof = false;
    // A small receive buffer and pauses between reads make a slow reader.
    int receive_buffer = 0;
    std::size_t read_chunk = 65536;
    std::chrono::microseconds read_pause{0};
    bool verify = true;
};

struct ClientResult {
    std::uint64_t received = 0;
    std::uint64_t received_hash = 0;
    std::string error;
};

// Connects from inside the namespace with the kernel's TCP, sends its stream, half-closes,
// and reads until the endpoint's FIN.
ClientResult run_client(const testing_support::NetNamespace& netns, const ClientPlan& plan);

}  // namespace net::tun::testing
