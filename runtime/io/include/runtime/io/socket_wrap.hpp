#pragma once
// Raw sockets of the engine: the process-wide upstream interface that every outbound socket
// is bound to (so that the engine's own traffic never loops back into the TUN device), the
// binding itself, the nonblocking TCP connect and a few plain socket calls.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/owned_fd.hpp"
#include "runtime/socket_addr.hpp"

namespace runtime {

// Leading and trailing white space removed; an empty result means no interface.
std::optional<std::string> normalize_interface_name(std::optional<std::string_view> name);

// The current upstream interface, or null when sockets are left to the routing table.
std::shared_ptr<const std::string> default_socket_bind_interface();
// Any thread, any time; sockets created afterwards use the new value.
void set_default_socket_bind_interface(std::optional<std::string_view> name);

// Binds `fd` (whose traffic goes to or comes from `address`) to the named interface.
// "interface {} was not found" (NotFound) when the name has no index.
common::IoResult<void> bind_to_interface(int fd, const SocketAddr& address, std::string_view name);

// Starts a nonblocking TCP connect bound to `name` (or to the default interface when absent)
// and configures the socket for the engine (keep-alive, no-delay).
common::IoResult<common::OwnedFd> connect_with_interface(const SocketAddr& address, std::optional<std::string_view> name);
common::IoResult<common::OwnedFd> connect(const SocketAddr& address);

// Keep-alive (30 s idle, 10 s between probes, 3 probes) and no-delay, with the error texts
// of the runtime stream ("configure tcp keepalive failed: ...", "enable tcp nodelay failed: ...").
common::IoResult<void> configure_tcp_socket(int fd);

// The socket's pending error (SO_ERROR), if any.
common::IoResult<std::optional<common::IoError>> take_error(int fd);
common::IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes);
common::IoResult<std::size_t> write_vectored(int fd, std::span<const iovec> buffers);
common::IoResult<std::size_t> recv(int fd, std::span<std::uint8_t> buffer);
common::IoResult<std::pair<std::size_t, SocketAddr>> recv_from(int fd, std::span<std::uint8_t> buffer);

common::IoResult<SocketAddr> local_addr(int fd);
common::IoResult<void> set_nonblocking(int fd);

}  // namespace runtime
