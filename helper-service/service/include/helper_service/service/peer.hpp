#pragma once
// Which processes may talk to the root helper. A peer passes when its credentials, taken
// from the socket at accept, name root or a member of the helper's group, and its
// executable is the installed TarvoShell: the same file (device and inode) as the
// configured path, which must be root-owned and not writable by group or others. The
// process is pinned by a pidfd before its executable is read and checked to be still
// alive afterwards, so a reused pid can't pass for it.

#include <sys/types.h>

#include <filesystem>
#include <optional>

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
};

// The build's settings (TarvoShell beside the helper unless the build names another path;
// the group "tarvo"), each overridable for tests and development by TARVO_HELPER_CLIENT (a
// path) and TARVO_HELPER_GROUP (a group name or number).
PeerPolicy policy_from_environment();

// The connection's peer when it may talk to the helper; why not otherwise.
common::Result<Peer> check_peer(int connection, const PeerPolicy& policy);

}  // namespace helper_service
