#pragma once
// Which processes may talk to the root helper. A peer passes when its uid, taken from the
// socket at accept, is root's or that of a member of the helper's group as the group
// database says at that moment (so a user added a minute ago needs no new login), and its
// executable is the installed TarvoShell: the same file (device and inode) as the
// configured path, which must be root-owned and not writable by group or others. The
// process is pinned by a pidfd before its executable is read and checked to be still
// alive afterwards, so a reused pid can't pass for it; the program and the group are checked
// again before every request (`recheck_peer`), so a client that execs another program, or
// whose user leaves the group, loses the session.
// The program check is a second layer: what the helper does for a client it does with the
// client's own permissions.

#include <sys/socket.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.hpp"

namespace helper_service {

struct PeerPolicy {
    std::filesystem::path client_program;
    // Besides root, members of this group (primary or supplementary) may connect.
    std::optional<gid_t> allowed_group;
};

struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // The process's supplementary groups as the socket reported them.
    std::vector<gid_t> groups;
    // The pinned process (owned; closed with the session) and its program file.
    int pidfd = -1;
    dev_t program_device = 0;
    ino_t program_inode = 0;
};

// The build's settings (TarvoShell beside the helper unless the build names another path;
// the group "tarvo"), each overridable for tests and development by TARVO_HELPER_CLIENT (a
// path) and TARVO_HELPER_GROUP (a group name or number).
PeerPolicy policy_from_environment();

// The process at the other end of the connection as the socket reports it; none when it
// can't say (errno tells why).
std::optional<ucred> peer_credentials(int connection);

// The connection's peer when it may talk to the helper; why not otherwise.
common::Result<Peer> check_peer(int connection, const PeerPolicy& policy);

// Whether the accepted peer still runs the program it was accepted with, and its user is
// still allowed by the group database.
common::Result<void> recheck_peer(const Peer& peer, const PeerPolicy& policy);

// Whether `uid` is root or a member of `group` (primary or supplementary) in the user and
// group databases now.
bool in_helper_group(uid_t uid, std::optional<gid_t> group);

}  // namespace helper_service
