#pragma once
// Names the program that owns a connection's client socket, for process-name rules. The
// kernel's TCP socket table gives the socket's inode, the process holding that inode gives
// the name. Lookups block on /proc, so one process-wide thread,
// "vpn-process-name-resolver", serves them all in arrival order.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"

namespace vpn_stack::routing_runtime {

using runtime::SocketAddr;

// One row of /proc/net/tcp or /proc/net/tcp6. Version flags as the socket's own: an IPv6
// socket carrying an IPv4-mapped address also counts as IPv4, with the IPv4 address in the
// last four address bytes.
struct TcpSocketEntry {
    bool ipv4 = false;
    bool ipv6 = false;
    std::array<std::uint8_t, 16> local_address{};
    std::uint16_t local_port = 0;
    std::uint64_t inode = 0;
};

// The rows of one /proc/net/tcp{,6} text; malformed rows are skipped.
std::vector<TcpSocketEntry> parse_tcp_socket_table(std::string_view text, bool ipv6_table);

// Whether a row is the socket whose local address and port are `source`.
bool socket_entry_matches(const TcpSocketEntry& entry, const SocketAddr& source);

// Where the lookup reads the system's state; tests replace it.
struct ProcessTableSource {
    // Text of /proc/net/tcp (false) or /proc/net/tcp6 (true); none when unreadable.
    std::function<std::optional<std::string>(bool ipv6_table)> read_tcp_table;
    // Processes holding a socket with this inode, in scan order.
    std::function<std::vector<pid_t>(std::uint64_t inode)> socket_holders;
    // Name of a process id, or none.
    std::function<std::optional<std::string>(pid_t pid)> process_name;

    static ProcessTableSource system();
};

// Finds the name of the process that owns the TCP socket bound to `source`; none when no
// listed socket matches or no holder has a name. Nothing is cached.
std::optional<std::string> find_process_name(const SocketAddr& source,
                                              const ProcessTableSource& tables = ProcessTableSource::system());

// Last non-empty component of an executable path ('/' and '\' separate), trimmed.
std::optional<std::string> executable_name_from_path(std::string_view path);

// The executable's name (readlink /proc/<pid>/exe), else the short name (/proc/<pid>/comm).
std::optional<std::string> process_name_of_pid(pid_t pid);

// A lookup request: the connection's source (the client socket's local address), its other
// address (not used by the lookup) and the sending end of the requester's one-answer channel.
// An answer for a requester that has gone is dropped.
struct ProcessNameRequest {
    SocketAddr source;
    std::optional<SocketAddr> destination;
    runtime::Sender<std::optional<std::string>> reply;
};

// The resolver thread's body (a task on the thread's own runtime): answers requests one at a
// time, in arrival order, until every sender is gone.
runtime::Task<void> process_name_resolver_loop(runtime::Receiver<ProcessNameRequest> requests,
                                               ProcessTableSource tables);

// The sending end of the process-wide request channel (room for 4096 requests); the first
// call starts the resolver thread. When the thread could not be started, every call returns
// "failed to spawn process name resolver thread: {}".
std::expected<runtime::Sender<ProcessNameRequest>, std::string> process_name_lookup_worker();

}  // namespace vpn_stack::routing_runtime
