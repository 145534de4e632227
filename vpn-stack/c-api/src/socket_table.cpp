/*
 * Lists the TCP and UDP sockets held by the current process by joining two procfs views. The
 * inodes behind the process's own descriptors are collected first, then four kernel tables are
 * read and only rows with one of those inodes are kept. The tables cover the whole network
 * namespace, so the inode filter is what narrows them to this process. The two views are read at
 * different moments, so a socket opened in between can be missing.
 */
#include "vpn_stack/c_api/socket_table.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

namespace vpn_stack::ffi {
namespace {

common::Result<std::unordered_set<std::uint64_t>> own_socket_inodes() {
    std::unordered_set<std::uint64_t> inodes;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
        return common::fail(fmt::format("open /proc/self/fd: {}", std::strerror(errno)));
    }
    while (const dirent* entry = ::readdir(dir)) {
        char target[64];
        const std::string link = fmt::format("/proc/self/fd/{}", entry->d_name);
        // readlink adds no terminator, so one byte is held back for it. Entries that are not
        // links, such as "." and "..", fail here and are skipped.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long long inode = 0;
        // "socket:[12345]" yields 12345; targets of files and pipes do not match.
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(dir);
    return inodes;
}

// "0100007F:1F90" (IPv4: one host-order word) or 32 hex digits (IPv6: four host-order words).
std::string address_text(std::string_view field, bool v6) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string hex(field.substr(0, colon));
    const unsigned port = static_cast<unsigned>(std::stoul(std::string(field.substr(colon + 1)), nullptr, 16));
    std::uint8_t bytes[16] = {};
    const std::size_t words = v6 ? 4 : 1;
    // A field of the wrong width for its family gives an empty address instead of a partly filled
    // one.
    if (hex.size() != words * 8) return {};
    for (std::size_t w = 0; w < words; ++w) {
        // Copying the word back in host order restores the network byte order. On a little-endian
        // machine 0100007F is stored as 7F 00 00 01 and prints as 127.0.0.1. The port is plain
        // hex: 1F90 is 8080.
        const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        std::memcpy(bytes + w * 4, &value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof(text));
    return v6 ? fmt::format("[{}]:{}", text, port) : fmt::format("{}:{}", text, port);
}

common::Result<void> read_table(const char* path, bool tcp, bool v6, const std::unordered_set<std::uint64_t>& own,
                                std::vector<OwnSocket>& out) {
    std::ifstream in(path);
    if (!in) {
        return common::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long long inode = 0;
        // The inode is the tenth column; the queue and timer pairs are joined by colons and so
        // count as one column each. Shorter rows are skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        if (!own.contains(inode)) continue;
        OwnSocket socket;
        socket.protocol = tcp ? 1 : 2;
        socket.local_address = address_text(local, v6);
        // UDP rows get a fixed remote text and an empty state, whatever the table says.
        socket.remote_address = tcp ? address_text(remote, v6) : "*:*";
        // The state column is hex, so "0A" becomes 10, which is LISTEN.
        socket.state = tcp ? std::string(tcp_state_name(static_cast<int>(std::stoul(state, nullptr, 16)))) : "";
        out.push_back(std::move(socket));
    }
    return {};
}

}  // namespace

// The numbers are the kernel's TCP states as they appear in the tables. Anything outside 1 to 11
// gets the fallback name.
std::string_view tcp_state_name(int state) {
    switch (state) {
        case 1: return "ESTABLISHED";
        case 2: return "SYN_SENT";
        case 3: return "SYN_RCVD";
        case 4: return "FIN_WAIT_1";
        case 5: return "FIN_WAIT_2";
        case 6: return "TIME_WAIT";
        case 7: return "CLOSED";
        case 8: return "CLOSE_WAIT";
        case 9: return "LAST_ACK";
        case 10: return "LISTEN";
        case 11: return "CLOSING";
        default: return "__UNKNOWN";
    }
}

common::Result<std::vector<OwnSocket>> read_own_sockets() {
    auto own = own_socket_inodes();
    if (!own) return std::unexpected(own.error());
    std::vector<OwnSocket> sockets;
    struct Table {
        const char* path;
        bool tcp;
        bool v6;
    };
    for (const Table& table : {Table{"/proc/self/net/tcp", true, false}, Table{"/proc/self/net/tcp6", true, true},
                               Table{"/proc/self/net/udp", false, false}, Table{"/proc/self/net/udp6", false, true}}) {
        // A kernel without IPv6 has no IPv6 tables.
        if (table.v6 && ::access(table.path, F_OK) != 0) continue;
        // One unreadable table discards the rows gathered so far and fails the whole call.
        if (auto read = read_table(table.path, table.tcp, table.v6, *own, sockets); !read) {
            return std::unexpected(read.error());
        }
    }
    return sockets;
}

}  // namespace vpn_stack::ffi
