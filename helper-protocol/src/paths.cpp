/*
 * Works out the paths of the helper's log file and sockets from fixed directories, the environment
 * and a uid.
 */
#include "desktop_helper_ipc/paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace desktop_helper_ipc {
namespace {

// A variable set to the empty string counts as unset.
std::filesystem::path non_empty_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : fallback;
}

}  // namespace

std::filesystem::path helper_log_path() {
    return std::filesystem::path("/var/log/fenwa.lumoth.Tarvo") / "helper.log";
}

std::filesystem::path helper_socket_path() {
    return non_empty_env("TARVO_HELPER_SOCKET", "/run/fenwa.lumoth.Tarvo/helper.sock");
}

std::filesystem::path socket_path_for_uid(std::uint32_t uid) {
    std::filesystem::path run_dir = "/run/user/" + std::to_string(uid);
    std::error_code error;
    // The error_code overload makes a failed check false instead of throwing; uid 1000 without a
    // /run/user/1000 then gets its socket in TMPDIR or /tmp, with the uid in the name to keep
    // users' files apart.
    if (std::filesystem::is_directory(run_dir, error)) {
        return run_dir / "zev-vpn-helper.sock";
    }
    return non_empty_env("TMPDIR", "/tmp") / ("zev-vpn-helper-" + std::to_string(uid) + ".sock");
}

}  // namespace desktop_helper_ipc
