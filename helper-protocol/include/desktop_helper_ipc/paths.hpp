#pragma once
// Where the helper's log and socket live.

#include <cstdint>
#include <filesystem>

namespace desktop_helper_ipc {

// The helper's log file: the helper writes it, the application shows it.
std::filesystem::path helper_log_path();

// The helper's listening socket in its root-owned runtime directory, or the path in
// TARVO_HELPER_SOCKET when that is set (tests and development).
std::filesystem::path helper_socket_path();

// A per-user socket path: "/run/user/{uid}/zev-vpn-helper.sock" when that run directory
// exists, else "zev-vpn-helper-{uid}.sock" in the temporary directory. Only for sockets
// owned by that user: the temporary-directory name can be taken by anyone, so the
// privileged helper listens on `helper_socket_path` instead. Creates and opens nothing.
std::filesystem::path socket_path_for_uid(std::uint32_t uid);

}  // namespace desktop_helper_ipc
