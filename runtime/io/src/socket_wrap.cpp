/*
 * Wraps the Linux socket calls so that failures come back as IoResult errors, and opens outgoing
 * TCP connections that can be tied to one network interface. A connect picks the interface
 * (explicit name, else the process-wide default, else none), creates a non-blocking socket, binds
 * it to the device, starts the connect and then sets the TCP options. It returns while the
 * handshake may still be running, so the caller waits for writability and asks take_error for the
 * outcome. The default interface is the one piece of shared state, an atomic shared pointer that
 * can be swapped at any time.
 */
#include "runtime/io/socket_wrap.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/white_space.hpp"
#include "log_targets.hpp"

namespace runtime {
namespace {

// Together these give up on a silent peer after about 60 seconds: 30 idle, then 3 unanswered
// probes 10 seconds apart.
constexpr int kKeepIdleSecs = 30;
constexpr int kKeepIntervalSecs = 10;
constexpr int kKeepProbes = 3;

// Built on first use. An empty pointer stands for "no default interface".
std::atomic<std::shared_ptr<const std::string>>& default_interface_slot() {
    static std::atomic<std::shared_ptr<const std::string>> slot;
    return slot;
}

int family_of(const SocketAddr& address) { return address.family == SocketAddr::Family::V4 ? AF_INET : AF_INET6; }

// Keeps the kind of the cause, so callers can still branch on it after the text has been extended.
common::IoError wrap_error(std::string_view context, const common::IoError& cause) {
    return common::IoError(cause.kind(), fmt::format("{}: {}", context, cause.to_string()));
}

common::IoResult<void> set_int_option(int fd, int level, int option, int value) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return {};
}

// Success only means that the connect is under way. A refused or unreachable peer usually shows up
// later, through take_error.
common::IoResult<void> start_connect(int fd, const SocketAddr& address) {
    sockaddr_storage storage{};
    const socklen_t len = address.to_sockaddr(storage);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), len) == 0 || errno == EINPROGRESS ||
        errno == EAGAIN) {
        return {};
    }
    return std::unexpected(common::IoError::last_os_error());
}

common::IoResult<common::OwnedFd> new_tcp_socket(const SocketAddr& address) {
    // Setting both flags at creation leaves no moment in which the descriptor could block or be
    // inherited across an exec.
    const int fd = ::socket(family_of(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return common::OwnedFd(fd);
}

}  // namespace

// Missing, empty and all-blank names become nullopt, so later code tests one case only; " eth0 "
// becomes "eth0".
std::optional<std::string> normalize_interface_name(std::optional<std::string_view> name) {
    if (!name) {
        return std::nullopt;
    }
    const std::string_view trimmed = common::trim_white_space(*name);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

// Returns a snapshot: the caller's pointer keeps the string alive even if the default is replaced
// meanwhile.
std::shared_ptr<const std::string> default_socket_bind_interface() {
    return default_interface_slot().load(std::memory_order_acquire);
}

// A blank or missing name clears the default. Sockets that already exist keep their binding,
// because the slot is read only while a socket is being created.
void set_default_socket_bind_interface(std::optional<std::string_view> name) {
    std::shared_ptr<const std::string> value;
    if (auto normalized = normalize_interface_name(name)) {
        value = std::make_shared<const std::string>(std::move(*normalized));
    }
    // The release store pairs with the acquire load above, so a reader that sees the new pointer
    // also sees the finished string.
    default_interface_slot().store(std::move(value), std::memory_order_release);
}

common::IoResult<void> bind_to_interface(int fd, const SocketAddr& address, std::string_view name) {
    // A string_view need not end in a null byte, which if_nametoindex requires.
    const std::string owned_name(name);
    // Index 0 is never a real interface. A valid index serves only the log lines, as the bind
    // itself goes by name.
    const unsigned index = ::if_nametoindex(owned_name.c_str());
    if (index == 0) {
        return common::io_fail(common::IoErrorKind::NotFound, fmt::format("interface {} was not found", name));
    }
    // Linux binds by device for both families; the index lookup above is the existence check.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, owned_name.data(), static_cast<socklen_t>(owned_name.size())) != 0) {
        // Taken before logging, since formatting or output could overwrite errno.
        auto err = common::IoError::last_os_error();
        LOG_WARN(kSocketLogTarget, "socket bind interface failed addr={} interface={} index={} level={} option={} err={}",
                 address.to_string(), name, index, "SOL_SOCKET", "SO_BINDTODEVICE", err.to_string());
        return std::unexpected(std::move(err));
    }
    LOG_INFO(kSocketLogTarget, "socket bound to interface addr={} interface={} index={} level={} option={}", address.to_string(),
             name, index, "SOL_SOCKET", "SO_BINDTODEVICE");
    return {};
}

// Stops at the first option that fails and leaves the earlier ones set, so a caller should drop
// the socket on error.
common::IoResult<void> configure_tcp_socket(int fd) {
    using Option = std::tuple<int, int, int>;
    for (const auto& [level, option, value] : {Option{SOL_SOCKET, SO_KEEPALIVE, 1},
                                               Option{IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSecs},
                                               Option{IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSecs},
                                               Option{IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes}}) {
        if (auto set = set_int_option(fd, level, option, value); !set) {
            return std::unexpected(wrap_error("configure tcp keepalive failed", set.error()));
        }
    }
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
    // acknowledged.
    if (auto nodelay = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); !nodelay) {
        return std::unexpected(wrap_error("enable tcp nodelay failed", nodelay.error()));
    }
    return {};
}

namespace {

// Socket, interface binding and connect start; the caller wraps any failure.
common::IoResult<common::OwnedFd> connect_bound(const SocketAddr& address, const std::string& interface) {
    auto created = new_tcp_socket(address);
    if (!created) {
        return std::unexpected(created.error());
    }
    LOG_INFO(kSocketLogTarget, "tcp socket bind before connect addr={} interface={}", address.to_string(), interface);
    // Must come before the connect, which picks the route and source address and sends the first
    // packet.
    if (auto bound = bind_to_interface(created->get(), address, interface); !bound) {
        return std::unexpected(bound.error());
    }
    if (auto started = start_connect(created->get(), address); !started) {
        return std::unexpected(started.error());
    }
    LOG_INFO(kSocketLogTarget, "tcp socket connect started addr={} interface={}", address.to_string(), interface);
    return std::move(*created);
}

common::IoResult<common::OwnedFd> connect_unbound(const SocketAddr& address) {
    auto created = new_tcp_socket(address);
    if (!created) {
        return std::unexpected(created.error());
    }
    if (auto started = start_connect(created->get(), address); !started) {
        return std::unexpected(started.error());
    }
    return std::move(*created);
}

}  // namespace

// An explicit name wins over the default, and with neither the routing table decides.
common::IoResult<common::OwnedFd> connect_with_interface(const SocketAddr& address, std::optional<std::string_view> name) {
    std::optional<std::string> interface = normalize_interface_name(name);
    if (!interface) {
        if (auto fallback = default_socket_bind_interface()) {
            interface = *fallback;
        }
    }
    common::IoResult<common::OwnedFd> fd = interface ? connect_bound(address, *interface) : connect_unbound(address);
    if (!fd) {
        // The prefix names the interface whichever step failed, be it socket creation, the device
        // bind or the connect start.
        if (interface) {
            return std::unexpected(wrap_error(fmt::format("bind tcp socket to interface {}", *interface), fd.error()));
        }
        return fd;
    }
    if (auto configured = configure_tcp_socket(fd->get()); !configured) {
        return std::unexpected(configured.error());
    }
    return fd;
}

// Passing no name still picks up the default interface if one is set.
common::IoResult<common::OwnedFd> connect(const SocketAddr& address) { return connect_with_interface(address, std::nullopt); }

// Has three outcomes: an outer error when the query itself fails, an empty optional when nothing
// is pending, or the pending socket error. Reading SO_ERROR also clears it, so a second call
// doesn't report the same error again.
common::IoResult<std::optional<common::IoError>> take_error(int fd) {
    int code = 0;
    socklen_t len = sizeof code;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    if (code == 0) {
        return std::optional<common::IoError>();
    }
    return std::optional<common::IoError>(common::IoError::from_errno(code));
}

common::IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) {
    // Without MSG_NOSIGNAL, writing to a stream whose peer has gone would raise SIGPIPE; with it
    // the call fails with EPIPE. The count may be smaller than the span on a stream socket.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}

common::IoResult<std::size_t> write_vectored(int fd, std::span<const iovec> buffers) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(buffers.data());
    msg.msg_iovlen = buffers.size();
    // sendmsg is used because writev has no flags argument and so couldn't suppress SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}

// On a stream, 0 for a non-empty buffer means that the peer has finished sending. An empty queue
// on a non-blocking socket is an error of kind WouldBlock instead.
common::IoResult<std::size_t> recv(int fd, std::span<std::uint8_t> buffer) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}

// A datagram longer than the buffer is cut to fit and its remainder is lost. The InvalidData case
// has already taken its datagram off the queue.
common::IoResult<std::pair<std::size_t, SocketAddr>> recv_from(int fd, std::span<std::uint8_t> buffer) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &len);
    if (n < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
    if (!from) {
        return common::io_fail(common::IoErrorKind::InvalidData, "datagram from an address that is not IP");
    }
    return std::pair{static_cast<std::size_t>(n), *from};
}

// After a bind to port 0 this gives the port that the kernel chose.
common::IoResult<SocketAddr> local_addr(int fd) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    auto address = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
    if (!address) {
        return common::io_fail(common::IoErrorKind::InvalidData, "socket has no IP address");
    }
    return *address;
}

common::IoResult<void> set_nonblocking(int fd) {
    // Reads the current flags first, because F_SETFL replaces the whole set and would otherwise
    // drop the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return {};
}

}  // namespace runtime
