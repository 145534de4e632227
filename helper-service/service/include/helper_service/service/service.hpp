#pragma once
// The daemon's socket service: one client session per process. Frames carry an envelope,
// client to helper {"id": N, "method": "request", "config_dir": "...", "json": "..."} or
// {"id": N, "method": "open_session", "config_dir": "..."}, helper to client
// {"id": N, "json": "<reply>"}; the texts inside go to the helper core unchanged.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "helper_service/service/peer.hpp"

namespace helper_service {

// The reply frame for one request frame. A frame that is no envelope is answered with id
// null and a failed reply saying why.
std::string answer_frame(std::string_view frame);

// The listening socket: the one systemd passes (LISTEN_FDS for this process), else a socket
// bound at the helper's socket path (its directory made 0755 when missing, the socket 0666
// owned by root: any local user may connect, and the peer check decides). The directory is
// refused unless it and every directory above it are reached without a symbolic link, and it
// is root's and writable by no one else; the socket is bound through the opened directory.
common::Result<int> listening_socket();

// Serves until the first accepted client has gone and the core has undone what it set up,
// or until SIGTERM or SIGINT (which end the session the same way). A client must begin its
// first request within 10 s, and each request must arrive whole within 10 s of its first
// byte; before each request its program and its user's membership in the group are checked
// again. Refused connections are logged summarised (`RefusalLog`). Once the client is gone
// no connection is accepted (it waits for the next helper); a session that has not ended
// 30 s after its client left or the signal came is abandoned: the journal's changes are
// undone and the process exits 1. Returns the exit status. The caller blocks SIGTERM and
// SIGINT in every thread before starting any.
int run_service(int listener, const PeerPolicy& policy);

}  // namespace helper_service
