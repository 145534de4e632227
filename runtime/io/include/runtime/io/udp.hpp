#pragma once
// The runtime UDP socket: bound (to the upstream interface for ephemeral wildcard binds),
// nonblocking and registered with this thread's runtime, with batched sends (several
// datagrams per system call; equal-sized ones to one destination go out as one
// segmentation-offload send) and batched receives (several datagrams per system call; with
// receive offload, runs of datagrams as one message). Handles share one socket; it is
// closed by `close` or when the last handle goes. Every operation on a closed socket fails
// with "udp socket is closed" (NotConnected).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "runtime/task.hpp"

namespace runtime {

// One datagram to send. With `segment_size` the payload is a run of segments of that size
// (the last may be shorter) that the kernel sends as separate datagrams.
struct UdpDatagram {
    SocketAddr destination;
    std::span<const std::uint8_t> payload;
    std::optional<std::size_t> segment_size;
};

// What one batched receive reports for each message: its length and its sender. With
// receive offload on, a message may be a run of datagrams of `segment_size` bytes each (the
// last may be shorter); 0 means one datagram.
struct UdpRecvMeta {
    std::size_t len = 0;
    SocketAddr source;
    std::size_t segment_size = 0;
};

namespace detail {
struct UdpState;
}

class UdpSocket {
public:
    // Binds to `local`; an ephemeral wildcard bind (unspecified address, port 0) is bound to
    // the default upstream interface when one is set.
    static common::IoResult<UdpSocket> bind(const SocketAddr& local);
    // Binds to `local` and to the named interface (normalised; empty means as `bind`).
    static common::IoResult<UdpSocket> bind_with_interface(const SocketAddr& local,
                                                           std::optional<std::string_view> name);

    common::IoResult<void> connect(const SocketAddr& remote) const;
    common::IoResult<std::size_t> send(std::span<const std::uint8_t> bytes) const;
    common::IoResult<std::size_t> send_to(std::span<const std::uint8_t> bytes, const SocketAddr& remote) const;
    common::IoResult<SocketAddr> local_addr() const;
    // The interface this socket was bound to, if any.
    std::optional<std::string> bound_interface() const;

    // Asks for a receive buffer of `bytes` (the kernel caps it at net.core.rmem_max); false
    // where it refuses.
    bool set_receive_buffer_size(std::size_t bytes) const;

    // Asks the kernel to hand over runs of datagrams of one sender as one message (UDP
    // receive offload); false where it can't. A receive slot must then hold 65,535 bytes.
    bool enable_receive_offload() const;

    // Sends datagrams from the front of `datagrams`; returns how many went out. An error on
    // the first one is returned; a later error ends the batch with the count so far.
    common::IoResult<std::size_t> try_send_batch(std::span<const UdpDatagram> datagrams) const;
    // Receives up to `max_count` datagrams in one call into `buffer`, cut into `max_count`
    // equal slices; `meta` must hold at least `max_count` entries.
    common::IoResult<std::size_t> try_recv_batch(std::span<UdpRecvMeta> meta, std::size_t max_count,
                                                 std::span<std::uint8_t> buffer) const;
    // `try_recv_batch`, waiting for read readiness while nothing is queued. The spans must
    // outlive the task.
    Task<common::IoResult<std::size_t>> recv_batch(std::span<UdpRecvMeta> meta, std::size_t max_count,
                                                   std::span<std::uint8_t> buffer) const;

    // Closes now: leaves the poller, drops the wakers and closes the descriptor.
    void close() const;
    bool is_closed() const;

private:
    explicit UdpSocket(std::shared_ptr<detail::UdpState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::UdpState> state_;
};

}  // namespace runtime
