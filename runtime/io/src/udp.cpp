/*
 * Implements a non-blocking UDP socket whose handles share one UdpState, with batch calls that let
 * the kernel split and merge datagrams. Operations on the descriptor first go through
 * UdpState::get, which fails once close has run. A batch send groups datagrams into messages for
 * sendmmsg; a batch receive cuts the caller's buffer into equal slices for recvmmsg and, in its
 * awaiting form, waits on the registration while nothing is queued. Both reuse header vectors kept
 * in the state without a lock, so two batch sends, or two batch receives, on one socket must not
 * overlap.
 */
#include "runtime/io/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "runtime/fatal.hpp"
#include "runtime/registration.hpp"
#include "log_targets.hpp"

#ifndef UDP_SEGMENT
// Fallback for system headers that lack the name; the number is part of the Linux socket
// interface.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace runtime {
namespace {

// Kernel limits of one segmentation-offload send.
constexpr std::size_t kMaxGsoSegments = 64;
// Caps the summed payload of a run. With 1200-byte datagrams a run holds 54 (64,800 bytes), since
// a 55th would reach 66,000; the segment limit of 64 takes over for datagrams of up to 1015 bytes.
constexpr std::size_t kMaxGsoBytes = 65'000;
// Messages (single datagrams or segmentation-offload runs) handed over in one sendmmsg call.
constexpr std::size_t kMaxMessagesPerSend = 64;

common::IoError closed_error() { return common::IoError(common::IoErrorKind::NotConnected, "udp socket is closed"); }

// True only if the caller asked for neither an address nor a port. The default interface is
// applied to such sockets alone.
bool is_ephemeral_wildcard(const SocketAddr& local) {
    return local.address == std::array<std::uint8_t, 16>{} && local.port == 0;
}

common::IoResult<common::OwnedFd> new_udp_socket(const SocketAddr& local) {
    const int fd = ::socket(local.family == SocketAddr::Family::V4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return common::OwnedFd(fd);
}

common::IoResult<void> bind_local(int fd, const SocketAddr& local) {
    sockaddr_storage storage{};
    const socklen_t len = local.to_sockaddr(storage);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return {};
}

// Only whether the kernel knows the option matters, so the value read is ignored.
bool kernel_supports_gso(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

}  // namespace

namespace detail {

// The headers of one sendmmsg call, kept with the socket so that batch sends don't allocate.
struct SendHeaders {
    // The kernel expects a cmsghdr at the start of these bytes, and a plain char array wouldn't
    // guarantee its alignment.
    struct alignas(cmsghdr) SegmentControl {
        char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    // Each header points into the three vectors below, so all of them must reach their final size
    // before any header is filled.
    std::vector<mmsghdr> messages;
    std::vector<sockaddr_storage> names;
    std::vector<SegmentControl> controls;
    // One entry per datagram, while names and controls have one per message: a run of three
    // datagrams uses three entries here.
    std::vector<iovec> payloads;
    std::vector<std::size_t> datagrams;  // how many datagrams each message carries
};

// The headers of one recvmmsg call, kept with the socket for the same reason.
struct RecvHeaders {
    // Larger than the sending counterpart because the kernel reports the received segment size as
    // an int, not as a 16-bit value.
    struct alignas(cmsghdr) SegmentControl {
        char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<mmsghdr> messages;
    std::vector<sockaddr_storage> names;
    std::vector<SegmentControl> controls;
    std::vector<iovec> payloads;
};

// The state behind a UdpSocket. It outlives close, so handles and suspended receives can still
// look at it and find out that the socket is gone.
struct UdpState {
    UdpState(common::OwnedFd socket, Registration reg, std::optional<std::string> name)
        : interface(std::move(name)), fd(std::move(socket)), registration(std::move(reg)) {}

    SendHeaders send_headers;
    RecvHeaders recv_headers;
    // Whether the kernel takes UDP_SEGMENT; probed on the first batch send.
    std::optional<bool> gso;
    // Set once the kernel has accepted UDP_GRO; it tells try_recv_batch to supply control buffers
    // and look for segment sizes.
    bool gro = false;
    std::optional<std::string> interface;
    // Declared before the registration and therefore destroyed after it, so the descriptor is
    // still open while the registration is torn down.
    common::OwnedFd fd;
    // Kept (deregistered) after `close`, so that a receive still waiting on it stays valid.
    Registration registration;
    bool open = true;

    // The gate for operations on the descriptor: after close they get a NotConnected error instead
    // of an empty descriptor.
    common::IoResult<UdpState*> get() {
        if (!open) {
            return std::unexpected(closed_error());
        }
        return this;
    }
};

}  // namespace detail

namespace {

// Fills one message header: destination, payload pieces sent as one datagram, and with
// `segment_size` the request that the kernel cut it into segments of that size.
void fill_message(msghdr& msg, sockaddr_storage& name, const SocketAddr& destination, std::span<iovec> payload,
                  std::optional<std::size_t> segment_size, detail::SendHeaders::SegmentControl& control) {
    // The headers are reused between calls, so this wipes control data left from an earlier
    // message that had a segment size.
    msg = msghdr{};
    msg.msg_name = &name;
    msg.msg_namelen = destination.to_sockaddr(name);
    msg.msg_iov = payload.data();
    msg.msg_iovlen = payload.size();
    if (segment_size) {
        msg.msg_control = control.bytes;
        // Has to be set before CMSG_FIRSTHDR, which returns null if the control length can't hold
        // a header. It counts trailing padding, whereas cmsg_len below doesn't.
        msg.msg_controllen = sizeof control.bytes;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(*segment_size);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    }
}

// Sends one datagram.
common::IoResult<void> send_one(int fd, const SocketAddr& destination, std::span<const std::uint8_t> payload) {
    sockaddr_storage name{};
    iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    msghdr msg{};
    // Only fills the parameter; without a segment size fill_message never attaches it.
    detail::SendHeaders::SegmentControl unused{};
    fill_message(msg, name, destination, std::span(&iov, 1), std::nullopt, unused);
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return {};
}

void log_send_failure(std::string_view what, const detail::UdpState& open, const SocketAddr& remote,
                      std::size_t len, const common::IoError& err) {
    // If the local address can't be read, the log line carries the reason in its place.
    const auto local = local_addr(open.fd.get());
    LOG_WARN(kSocketLogTarget, "{} remote={} len={} local_addr={} bound_interface={} err={}", what, remote.to_string(), len,
             local ? local->to_string() : local.error().to_string(), open.interface.value_or("none"), err.to_string());
}

// How many datagrams from `first` can travel in one segmentation-offload send.
std::size_t coalescable_run(std::span<const UdpDatagram> datagrams, std::size_t first) {
    // The first datagram sets the destination and segment size for the run, and the result is at
    // least 1. For payloads of 1200, 1200, 800 and 1200 bytes to one destination the answer is 3:
    // the 800-byte one still joins but closes the run, because the kernel cuts at fixed 1200-byte
    // steps and a later piece would be merged into it.
    const UdpDatagram& head = datagrams[first];
    const std::size_t segment = head.payload.size();
    std::size_t total = segment;
    std::size_t end = first + 1;
    while (end < datagrams.size() && end - first < kMaxGsoSegments) {
        const UdpDatagram& next = datagrams[end];
        // An empty datagram can't ride in a run: it would add nothing and be lost.
        if (next.destination != head.destination || next.segment_size || next.payload.empty() ||
            next.payload.size() > segment || total + next.payload.size() > kMaxGsoBytes) {
            break;
        }
        total += next.payload.size();
        ++end;
        if (next.payload.size() < segment) {
            break;  // a shorter segment can only be the last one
        }
    }
    return end - first;
}

}  // namespace

common::IoResult<UdpSocket> UdpSocket::bind(const SocketAddr& local) { return bind_with_interface(local, std::nullopt); }

// An explicit interface applies to any local address, the default only to a wildcard address with
// port 0. With a default set, binding to port 5353 without a name therefore stays free of any
// interface.
common::IoResult<UdpSocket> UdpSocket::bind_with_interface(const SocketAddr& local,
                                                           std::optional<std::string_view> name) {
    std::optional<std::string> interface = normalize_interface_name(name);
    if (!interface && is_ephemeral_wildcard(local)) {
        if (auto fallback = default_socket_bind_interface()) {
            interface = *fallback;
        }
    }
    auto created = new_udp_socket(local);
    if (!created) {
        return std::unexpected(created.error());
    }
    common::OwnedFd fd = std::move(*created);
    if (interface) {
        LOG_INFO(kSocketLogTarget, "udp socket bind interface before local bind local_addr={} interface={}", local.to_string(),
                 *interface);
        // The device comes first so that the local bind already happens within that interface. The
        // second step is skipped if the first fails, and both share the error text below.
        auto bound = bind_to_interface(fd.get(), local, *interface);
        if (bound) {
            bound = bind_local(fd.get(), local);
        }
        if (!bound) {
            return std::unexpected(common::IoError(
                bound.error().kind(), fmt::format("bind udp socket to interface {}: {}", *interface, bound.error().to_string())));
        }
        LOG_INFO(kSocketLogTarget, "udp socket bound interface local_addr={} interface={}", local.to_string(), *interface);
    } else if (auto bound = bind_local(fd.get(), local); !bound) {
        return std::unexpected(bound.error());
    }
    auto registration = Registration::register_fd(fd.get());
    // Without the poller no receive could ever be woken, so this ends in fatal rather than in an
    // error for the caller.
    if (!registration) {
        fatal(fmt::format("failed to register udp socket: {}", registration.error().to_string()));
    }
    return UdpSocket(std::make_shared<detail::UdpState>(std::move(fd), std::move(*registration), std::move(interface)));
}

// Sends nothing. It fixes the peer that send uses and makes the kernel drop datagrams from other
// sources.
common::IoResult<void> UdpSocket::connect(const SocketAddr& remote) const {
    auto open = state_->get();
    if (!open) {
        return std::unexpected(open.error());
    }
    sockaddr_storage storage{};
    const socklen_t len = remote.to_sockaddr(storage);
    if (::connect((*open)->fd.get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return {};
}

// Takes no destination, so it needs an earlier connect; send_to works without one.
common::IoResult<std::size_t> UdpSocket::send(std::span<const std::uint8_t> bytes) const {
    auto open = state_->get();
    if (!open) {
        return std::unexpected(open.error());
    }
    return write((*open)->fd.get(), bytes);
}

common::IoResult<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddr& remote) const {
    auto open = state_->get();
    if (!open) {
        return std::unexpected(open.error());
    }
    if (auto sent = send_one((*open)->fd.get(), remote, bytes); !sent) {
        log_send_failure("udp send_to failed", **open, remote, bytes.size(), sent.error());
        return std::unexpected(sent.error());
    }
    // A datagram is sent whole or not at all, so success means the full length.
    return bytes.size();
}

common::IoResult<SocketAddr> UdpSocket::local_addr() const {
    auto open = state_->get();
    if (!open) {
        return std::unexpected(open.error());
    }
    return runtime::local_addr((*open)->fd.get());
}

// Doesn't check for closing, so the name can still be read afterwards.
std::optional<std::string> UdpSocket::bound_interface() const { return state_->interface; }

bool UdpSocket::set_receive_buffer_size(std::size_t bytes) const {
    auto got = state_->get();
    if (!got) {
        return false;
    }
    // Linux doubles the requested size for its own bookkeeping, so capping at half the int range
    // keeps the doubled value in range.
    const int size = static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX / 2));
    // True means that the request was accepted; the kernel may still cap the size at its
    // system-wide limit.
    return ::setsockopt((*got)->fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

// From here on one received message may hold several datagrams, so the caller must split it by the
// segment size in UdpRecvMeta.
bool UdpSocket::enable_receive_offload() const {
    auto got = state_->get();
    if (!got) {
        return false;
    }
    const int on = 1;
    if (::setsockopt((*got)->fd.get(), SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
        return false;
    }
    (*got)->gro = true;
    return true;
}

// Returns the number of datagrams accepted, not messages, and it may be less than the batch; the
// caller resumes from that index. An empty batch gives 0. An error is returned only if nothing was
// sent.
common::IoResult<std::size_t> UdpSocket::try_send_batch(std::span<const UdpDatagram> datagrams) const {
    auto got = state_->get();
    if (!got) {
        return std::unexpected(got.error());
    }
    detail::UdpState& open = **got;
    if (!open.gso) {
        open.gso = kernel_supports_gso(open.fd.get());
    }
    detail::SendHeaders& headers = open.send_headers;
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
        // Each message is one datagram, or a run of datagrams the kernel cuts apart again.
        headers.datagrams.clear();
        std::size_t planned = sent;
        while (planned < datagrams.size() && headers.datagrams.size() < kMaxMessagesPerSend) {
            const UdpDatagram& head = datagrams[planned];
            // A datagram with its own segment size is already a joined payload, and an empty one
            // has no size to cut by, so both travel alone.
            const bool coalesce = *open.gso && !head.segment_size && !head.payload.empty();
            headers.datagrams.push_back(coalesce ? coalescable_run(datagrams, planned) : 1);
            planned += headers.datagrams.back();
        }
        const std::size_t count = headers.datagrams.size();
        // All vectors are sized before the loop stores pointers into them; growing one later could
        // move its elements and leave those pointers dangling.
        headers.messages.resize(count);
        headers.names.resize(count);
        headers.controls.resize(count);
        headers.payloads.resize(planned - sent);
        // Walks messages (m) and datagrams (d) together. The step adds the run length before m
        // moves on: with runs of 3, 1 and 2 and nothing sent yet, d takes the values 0, 3 and 4.
        for (std::size_t m = 0, d = sent; m < count; d += headers.datagrams[m], ++m) {
            const std::size_t run = headers.datagrams[m];
            const std::span<iovec> pieces(headers.payloads.data() + (d - sent), run);
            for (std::size_t i = 0; i < run; ++i) {
                // iovec has no const form; sending only reads the bytes.
                pieces[i] = iovec{const_cast<std::uint8_t*>(datagrams[d + i].payload.data()),
                                  datagrams[d + i].payload.size()};
            }
            const UdpDatagram& head = datagrams[d];
            // A run is cut at the size of its first payload. A lone datagram keeps the caller's
            // segment size, or none.
            const auto segment_size = run > 1 ? std::optional(head.payload.size()) : head.segment_size;
            fill_message(headers.messages[m].msg_hdr, headers.names[m], head.destination, pieces, segment_size,
                         headers.controls[m]);
        }
        const int accepted = ::sendmmsg(open.fd.get(), headers.messages.data(), static_cast<unsigned>(count),
                                        MSG_NOSIGNAL);
        if (accepted < 0) {
            // Saved before log_send_failure, whose own system call could change errno.
            const auto error = common::IoError::last_os_error();
            // Earlier rounds got through, so report that progress. The caller's next attempt
            // starts at the failing datagram and meets the error if it persists.
            if (sent > 0) {
                return sent;
            }
            const UdpDatagram& head = datagrams.front();
            log_send_failure("udp batch send failed", open, head.destination, head.payload.size(), error);
            return std::unexpected(error);
        }
        for (int m = 0; m < accepted; ++m) {
            // Converts messages back to datagrams: with runs of 3, 1 and 2 and two messages
            // accepted, sent grows by 4.
            sent += headers.datagrams[static_cast<std::size_t>(m)];
        }
        if (static_cast<std::size_t>(accepted) < count) {
            return sent;  // the kernel stopped at a message it refused; the next call reports why
        }
    }
    return sent;
}

common::IoResult<std::size_t> UdpSocket::try_recv_batch(std::span<UdpRecvMeta> meta, std::size_t max_count,
                                                        std::span<std::uint8_t> buffer) const {
    auto got = state_->get();
    if (!got) {
        return std::unexpected(got.error());
    }
    const std::size_t count = std::min(max_count, meta.size());
    if (count == 0) {
        return std::size_t{0};
    }
    // Guarantees at least one byte for each slice below.
    if (buffer.size() < count) {
        return common::io_fail(common::IoErrorKind::InvalidInput, "udp batch data buffer is too small");
    }
    // Message i lands at i * slice. A 65,536-byte buffer for 10 messages gives slices of 6553
    // bytes and leaves the last 6 unused. With receive offload a slice must hold a whole merged
    // run, or its tail is cut off.
    const std::size_t slice = buffer.size() / count;
    detail::UdpState& open = **got;
    detail::RecvHeaders& headers = open.recv_headers;
    headers.messages.resize(count);
    headers.names.resize(count);
    headers.payloads.resize(count);
    headers.controls.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        headers.payloads[i] = iovec{buffer.data() + i * slice, slice};
        msghdr& msg = headers.messages[i].msg_hdr;
        // The previous recvmmsg wrote actual lengths and flags into this header, so the capacities
        // must be set afresh each time.
        msg = msghdr{};
        msg.msg_name = &headers.names[i];
        msg.msg_namelen = sizeof(sockaddr_storage);
        msg.msg_iov = &headers.payloads[i];
        msg.msg_iovlen = 1;
        if (open.gro) {
            msg.msg_control = headers.controls[i].bytes;
            msg.msg_controllen = sizeof headers.controls[i].bytes;
        }
    }
    // The socket is non-blocking, so this takes what is queued, possibly fewer than count, and
    // fails with WouldBlock if there is nothing.
    const int received = ::recvmmsg(open.fd.get(), headers.messages.data(), static_cast<unsigned>(count), 0, nullptr);
    if (received < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    for (int i = 0; i < received; ++i) {
        msghdr& msg = headers.messages[i].msg_hdr;
        auto source = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&headers.names[i]), msg.msg_namelen);
        std::size_t segment_size = 0;
        if (open.gro) {
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                    // Reported only if the message really holds several datagrams. Size 1200 with
                    // 3000 bytes means 1200, 1200 and 600; size 1200 with 1200 bytes is a single
                    // datagram and leaves 0.
                    if (size > 0 && static_cast<std::size_t>(size) < headers.messages[i].msg_len) {
                        segment_size = static_cast<std::size_t>(size);
                    }
                }
            }
        }
        // Unlike recv_from, a source that isn't an IP address becomes a default SocketAddr here,
        // so one odd message doesn't fail the whole batch.
        meta[i] = UdpRecvMeta{headers.messages[i].msg_len, source.value_or(SocketAddr{}), segment_size};
    }
    return static_cast<std::size_t>(received);
}

namespace {

// Holds its own socket and state, so the caller's handle may go away during the wait. The spans
// aren't owned: their memory must stay valid until the task finishes.
Task<common::IoResult<std::size_t>> recv_batch_on(UdpSocket socket, std::shared_ptr<detail::UdpState> state,
                                                  std::span<UdpRecvMeta> meta, std::size_t max_count,
                                                  std::span<std::uint8_t> buffer) {
    while (true) {
        auto received = socket.try_recv_batch(meta, max_count, buffer);
        if (received || received.error().kind() != common::IoErrorKind::WouldBlock) {
            co_return received;
        }
        // The stale ready flag has to be cleared before polling, or the wait would return at once
        // and the loop would spin.
        state->registration.clear_ready(Interest::Read);
        // A socket closed meanwhile ends the wait; the next try reports it.
        co_await poll_fn<void>([&state](Context& cx) -> Poll<void> {
            if (!state->open) {
                return ready;
            }
            return state->registration.poll_ready(cx, Interest::Read);
        });
    }
}

}  // namespace

// Tries first and waits only if nothing is queued, so waiting datagrams are returned without
// suspending.
Task<common::IoResult<std::size_t>> UdpSocket::recv_batch(std::span<UdpRecvMeta> meta, std::size_t max_count,
                                                          std::span<std::uint8_t> buffer) const {
    return recv_batch_on(*this, state_, meta, max_count, buffer);
}

void UdpSocket::close() const {
    if (!state_->open) {
        return;
    }
    // Goes first, so a receive polled from now on stops waiting and gets the closed error. The
    // registration must then leave the poller before the descriptor closes, because the kernel may
    // hand the same number to a new socket. A second close returns early above.
    state_->open = false;
    state_->registration.deregister();
    state_->fd.reset();
}

bool UdpSocket::is_closed() const { return !state_->open; }

}  // namespace runtime
