/*
 * Decides whether a connected process may use the helper, at accept and again later.
 * policy_from_environment settles the expected program and group; check_peer judges a new
 * connection against them and returns a Peer holding the pidfd and the program's device and inode;
 * recheck_peer compares the live process with that record. Both ask in_helper_group by uid, so
 * membership is looked up afresh, not taken from the groups the socket reported.
 */
#include "helper_service/service/peer.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/group_membership.hpp"
#include "common/log_value.hpp"
#include "runtime/io/socket_wrap.hpp"

#ifndef SO_PEERPIDFD
// For headers that lack the option; a kernel without it fails the getsockopt, and open_peer_pidfd
// falls back to pidfd_open.
#define SO_PEERPIDFD 77
#endif

#ifndef TARVO_SHELL_PATH
#define TARVO_SHELL_PATH ""
#endif
#ifndef TARVO_HELPER_GROUP
#define TARVO_HELPER_GROUP "tarvo"
#endif

namespace helper_service {
namespace {

std::string os_error(int code) {
    return std::strerror(code);
}

// The peer's process as a pidfd: from the socket itself when the kernel offers it (it names
// the process that connected, even if its pid is reused), else opened right away.
int open_peer_pidfd(int connection, pid_t pid) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) return pidfd;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Digits alone are taken as an id without a lookup, so "990" gives 990, while "tarvo" is looked up
// by name.
std::optional<gid_t> group_by_text(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<gid_t>(std::strtoul(text.c_str(), nullptr, 10));
    }
    return common::group_id(text);
}

std::vector<gid_t> peer_groups(int connection) {
    std::vector<gid_t> groups(64);
    while (true) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE) return {};
        // On ERANGE the kernel has put the size it needs, in bytes, into `size`: 100 groups give
        // 400, so 101 slots are tried next and the list is cut to 100 on success.
        groups.resize(size / sizeof(gid_t) + 1);
    }
}

}  // namespace

PeerPolicy policy_from_environment() {
    PeerPolicy policy;
    const char* client = std::getenv("TARVO_HELPER_CLIENT");
    if (client != nullptr && *client != '\0') {
        policy.client_program = client;
    } else if (std::string_view(TARVO_SHELL_PATH).empty()) {
        std::error_code error;
        policy.client_program = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "TarvoShell";
    } else {
        policy.client_program = TARVO_SHELL_PATH;
    }
    const char* group_text = std::getenv("TARVO_HELPER_GROUP");
    // A name that resolves to no group leaves this unset, and in_helper_group then admits root
    // alone.
    policy.allowed_group = group_by_text(group_text != nullptr && *group_text != '\0' ? group_text : TARVO_HELPER_GROUP);
    return policy;
}

std::optional<ucred> peer_credentials(int connection) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
    return cred;
}

common::Result<Peer> check_peer(int connection, const PeerPolicy& policy) {
    const auto cred = peer_credentials(connection);
    if (!cred) return common::fail(fmt::format("no peer credentials: {}", os_error(errno)));
    Peer peer{cred->pid, cred->uid, cred->gid};
    // The kernel reports pid 0 for a process it can't name in this pid namespace; such a peer
    // can't be pinned or found in /proc.
    if (peer.pid <= 0) return common::fail("the peer has no process");

    peer.groups = peer_groups(connection);
    if (!in_helper_group(peer.uid, policy.allowed_group)) {
        return common::fail(fmt::format("uid {} is neither root nor in the helper's group", peer.uid));
    }

    // Owned here so that a refusal below closes it.
    common::OwnedFd pidfd(open_peer_pidfd(connection, peer.pid));
    if (pidfd.get() < 0) return common::fail(fmt::format("process {} can't be pinned: {}", peer.pid, os_error(errno)));

    struct stat program {};
    if (::stat(policy.client_program.c_str(), &program) != 0) {
        return common::fail(fmt::format("{}: {}", policy.client_program.string(), os_error(errno)));
    }
    // Mode 0755 passes, 0775 is refused.
    if (program.st_uid != 0 || (program.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return common::fail(
            fmt::format("{} is not root-owned or is writable by group or others", policy.client_program.string()));
    }
    struct stat running {};
    std::string exe = fmt::format("/proc/{}/exe", peer.pid);
    // stat through the /proc link reaches the file being executed even if its path has since been
    // renamed or deleted.
    if (::stat(exe.c_str(), &running) != 0) return common::fail(fmt::format("{}: {}", exe, os_error(errno)));
    // Still the process the pidfd pinned: what /proc showed belonged to it.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) {
        return common::fail(fmt::format("process {} ended during the check", peer.pid));
    }
    // Inode numbers are unique only within one device, so both must match.
    if (running.st_dev != program.st_dev || running.st_ino != program.st_ino) {
        std::error_code error;
        auto path = std::filesystem::read_symlink(exe, error);
        return common::fail(fmt::format("process {} runs {}, not {}", peer.pid, common::log::quoted(path.string()),
                                        policy.client_program.string()));
    }
    peer.program_device = program.st_dev;
    peer.program_inode = program.st_ino;
    // Released last, once no refusal can follow; from here the holder of the Peer has to close it.
    peer.pidfd = pidfd.release();
    return peer;
}

// Compares with the identity recorded at accept, not with the policy's path, so replacing the
// installed program doesn't end a session whose process still runs the old file.
common::Result<void> recheck_peer(const Peer& peer, const PeerPolicy& policy) {
    struct stat running {};
    std::string exe = fmt::format("/proc/{}/exe", peer.pid);
    if (::stat(exe.c_str(), &running) != 0) return common::fail(fmt::format("{}: {}", exe, os_error(errno)));
    // Has to follow the stat: a process still alive now means the pid was its own when /proc was
    // read.
    if (::syscall(SYS_pidfd_send_signal, peer.pidfd, 0, nullptr, 0) != 0) {
        return common::fail(fmt::format("process {} has ended", peer.pid));
    }
    if (running.st_dev != peer.program_device || running.st_ino != peer.program_inode) {
        std::error_code error;
        auto path = std::filesystem::read_symlink(exe, error);
        return common::fail(fmt::format("process {} now runs {}", peer.pid, common::log::quoted(path.string())));
    }
    if (!in_helper_group(peer.uid, policy.allowed_group)) {
        return common::fail(fmt::format("uid {} is no longer in the helper's group", peer.uid));
    }
    return {};
}

bool in_helper_group(uid_t uid, std::optional<gid_t> group) {
    return uid == 0 || (group && common::is_group_member(uid, *group));
}

}  // namespace helper_service
