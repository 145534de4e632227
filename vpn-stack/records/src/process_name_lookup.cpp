/*
 * Finds the name of the local process that owns the client end of a TCP connection. The lookup
 * matches the source address against the local side of the kernel's socket tables, takes the inode
 * of the matching entry, searches the file descriptors under /proc for a link to that inode and
 * names a process holding it. `ProcessTableSource` supplies these three steps as functions.
 * Requests travel over a bounded channel to one dedicated thread, so the slow walk through /proc
 * runs away from the callers, and answers return through each request's reply channel.
 */
#include "vpn_stack/records/process_name_lookup.hpp"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "runtime/runtime.hpp"

namespace vpn_stack::routing_runtime {
namespace {

constexpr std::size_t kRequestChannelRoom = 4096;
constexpr const char* kThreadName = "vpn-process-name-resolver";

// The whole text must be hexadecimal and fit in `T`: "1F90" gives 8080, while an empty text,
// trailing characters or a port above FFFF give nothing.
template <class T>
std::optional<T> parse_hex(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1F90": the address as the kernel prints it (32-bit words in host order), then
// the port.
bool parse_local_address(std::string_view field, bool ipv6_table, TcpSocketEntry& entry) {
    const std::size_t colon = field.find(':');
    const std::size_t words = ipv6_table ? 4 : 1;
    // The address is 8 digits per word, so the colon sits at 8 or at 32; a missing colon fails
    // this test too.
    if (colon != words * 8) return false;
    const auto port = parse_hex<std::uint16_t>(field.substr(colon + 1));
    if (!port) return false;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t w = 0; w < words; ++w) {
        const auto word = parse_hex<std::uint32_t>(field.substr(w * 8, 8));
        if (!word) return false;
        // Copying the word in host order restores the address bytes in network order. On a
        // little-endian machine 0100007F becomes 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(bytes.data() + w * 4, &*word, 4);
    }
    entry.local_port = *port;
    if (ipv6_table) {
        entry.local_address = bytes;
        entry.ipv6 = true;
        static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // An IPv4-mapped address has its IPv4 part in the last four bytes, the same place the IPv4
        // branch below uses, so one comparison serves both tables.
        entry.ipv4 = std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
    } else {
        std::memcpy(entry.local_address.data() + 12, bytes.data(), 4);
        entry.ipv4 = true;
    }
    return true;
}

std::optional<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<pid_t> parse_pid(const char* name) {
    pid_t pid = 0;
    const char* end = name + std::strlen(name);
    const auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

// Reads the descriptor links of one process, which look like "socket:[12345]" for sockets. A
// directory that cannot be opened, for instance because the process has ended, counts as no match.
bool holds_socket(pid_t pid, const std::string& wanted_link) {
    const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* dir = opendir(fd_dir.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    char link[64];
    while (!found) {
        const dirent* fd = readdir(dir);
        if (fd == nullptr) break;
        if (fd->d_name[0] == '.') continue;
        // `readlinkat` adds no terminator, hence the explicit length. The wanted text has at most
        // 29 characters, so a link cut at 64 bytes cannot match by mistake.
        const ssize_t n = readlinkat(dirfd(dir), fd->d_name, link, sizeof link);
        found = n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == wanted_link;
    }
    closedir(dir);
    return found;
}

// A socket can be shared, for instance after a fork, so the search goes on after the first holder.
std::vector<pid_t> socket_holders_from_proc(std::uint64_t inode) {
    std::vector<pid_t> holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return holders;
    const std::string wanted = fmt::format("socket:[{}]", inode);
    while (const dirent* entry = readdir(proc)) {
        const auto pid = parse_pid(entry->d_name);
        if (pid && holds_socket(*pid, wanted)) holders.push_back(*pid);
    }
    closedir(proc);
    return holders;
}

std::optional<std::string> non_empty_trimmed(std::string_view text) {
    const std::string_view trimmed = common::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// Lines that are too short or have an unreadable inode or local address are skipped, so one odd
// line does not lose the table.
std::vector<TcpSocketEntry> parse_tcp_socket_table(std::string_view text, bool ipv6_table) {
    std::vector<TcpSocketEntry> entries;
    std::istringstream lines{std::string(text)};
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode_text;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode_text)) {
            continue;
        }
        TcpSocketEntry entry;
        std::uint64_t inode = 0;
        const auto [end, ec] = std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
        if (ec != std::errc() || end != inode_text.data() + inode_text.size()) continue;
        if (!parse_local_address(local, ipv6_table, entry)) continue;
        entry.inode = inode;
        entries.push_back(entry);
    }
    return entries;
}

// An IPv4 source also matches an IPv4-mapped entry of the IPv6 table; an IPv6 source needs all 16
// bytes equal.
bool socket_entry_matches(const TcpSocketEntry& entry, const SocketAddr& source) {
    if (entry.local_port != source.port) return false;
    if (source.family == SocketAddr::Family::V4) {
        return entry.ipv4 && std::memcmp(entry.local_address.data() + 12, source.address.data(), 4) == 0;
    }
    return entry.ipv6 && entry.local_address == source.address;
}

ProcessTableSource ProcessTableSource::system() {
    return ProcessTableSource{
        [](bool ipv6_table) { return read_text_file(ipv6_table ? "/proc/net/tcp6" : "/proc/net/tcp"); },
        socket_holders_from_proc,
        process_name_of_pid,
    };
}

std::optional<std::string> find_process_name(const SocketAddr& source, const ProcessTableSource& tables) {
    // An IPv4 client may sit on an IPv6 socket (IPv4-mapped), so both tables can hold it.
    static constexpr bool kBothTables[] = {false, true};
    // IPv4 sources read the IPv4 table first; IPv6 sources get just the last element, the IPv6
    // table.
    const std::span<const bool> tables_to_read =
        source.family == SocketAddr::Family::V4 ? std::span(kBothTables) : std::span(kBothTables).last(1);
    for (const bool ipv6_table : tables_to_read) {
        const auto text = tables.read_tcp_table(ipv6_table);
        if (!text) continue;
        for (const TcpSocketEntry& entry : parse_tcp_socket_table(*text, ipv6_table)) {
            // Sockets in TIME_WAIT and the like have no owner any more (inode 0).
            if (entry.inode == 0 || !socket_entry_matches(entry, source)) continue;
            for (const pid_t pid : tables.socket_holders(entry.inode)) {
                // A process may end between the search and this read; the next holder is then
                // tried.
                if (auto name = tables.process_name(pid)) return name;
            }
        }
    }
    return std::nullopt;
}

// "/usr/bin/curl" gives "curl", and trailing separators are ignored, so "/opt/app/" gives "app"; a
// path of separators alone gives nothing.
std::optional<std::string> executable_name_from_path(std::string_view path) {
    const std::string text = common::utf8_lossy(path);
    std::string_view rest = text;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    const std::size_t separator = rest.find_last_of("/\\");
    if (separator != std::string_view::npos) rest.remove_prefix(separator + 1);
    return non_empty_trimmed(rest);
}

std::optional<std::string> process_name_of_pid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[4096] = {};
    const ssize_t n = readlink(fmt::format("/proc/{}/exe", pid).c_str(), path, sizeof path);
    if (n > 0) {
        if (auto name = executable_name_from_path(std::string_view(path, static_cast<std::size_t>(n)))) return name;
    }
    // Fallback when the link cannot be read or yields no name. The kernel ends this text with a
    // newline, which the trimming removes.
    const auto comm = read_text_file(fmt::format("/proc/{}/comm", pid));
    if (!comm) return std::nullopt;
    return non_empty_trimmed(common::utf8_lossy(*comm));
}

// Serves one request at a time, in the order received. Once `recv` yields nothing, it stops the
// runtime of the thread it runs on.
runtime::Task<void> process_name_resolver_loop(runtime::Receiver<ProcessNameRequest> requests,
                                               ProcessTableSource tables) {
    while (auto request = co_await requests.recv()) {
        // A closed reply channel means the requester has gone.
        (void)request->reply.try_send(find_process_name(request->source, tables));
    }
    runtime::stop_current_thread_runtime();
}

namespace {

void* run_resolver(void* raw) {
    std::unique_ptr<runtime::Receiver<ProcessNameRequest>> requests(
        static_cast<runtime::Receiver<ProcessNameRequest>*>(raw));
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
    runtime::run_runtime_thread(kThreadName, [&] {
        return process_name_resolver_loop(std::move(*requests), ProcessTableSource::system());
    });
    return nullptr;
}

// The receiver moves to the heap because its ownership passes to the thread through a raw pointer.
// If the thread cannot be created, the unique pointer still owns it and frees it.
std::expected<runtime::Sender<ProcessNameRequest>, std::string> start_resolver() {
    auto [sender, receiver] = runtime::bounded<ProcessNameRequest>(kRequestChannelRoom);
    auto requests = std::make_unique<runtime::Receiver<ProcessNameRequest>>(std::move(receiver));
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, run_resolver, requests.get());
    if (rc != 0) {
        return std::unexpected(fmt::format("failed to spawn process name resolver thread: {}", std::strerror(rc)));
    }
    requests.release();  // the thread owns it now
    pthread_detach(thread);
    return std::move(sender);
}

}  // namespace

std::expected<runtime::Sender<ProcessNameRequest>, std::string> process_name_lookup_worker() {
    // One resolver per process, kept for its lifetime; every caller gets its own sender.
    static const std::expected<runtime::Sender<ProcessNameRequest>, std::string> resolver = start_resolver();
    return resolver;
}

}  // namespace vpn_stack::routing_runtime
