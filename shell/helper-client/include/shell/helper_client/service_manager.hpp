#pragma once
// Registration of the privileged helper with the system's service manager. The helper is
// started on demand through the package's socket unit and serves root and the members of
// its group; "registered" means that unit is enabled and listening and the user running
// the application is root or such a member (as the group database says now). Where systemd
// is not the init (containers, some WSL set-ups), the socket is served by hand
// (`scripts/serve-helper`) and counts as enabled while it listens.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "desktop_helper_ipc/paths.hpp"

namespace shell {

// The statuses the install check tells apart, with their numbers.
enum class ServiceStatus {
    NotRegistered = 0,
    Enabled = 1,
    RequiresApproval = 2,  // the user refused or dismissed the authentication dialog
    NotFound = 3,
    Unknown = 4,  // masked, failed, or the status could not be read
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual ServiceStatus status() = 0;
    // Enables and starts the socket unit; fails with a readable text.
    virtual common::Result<void> register_service() = 0;
};

// The installed helper, beside the running application.
std::string installed_helper_path();

// The status from `systemctl show` (or, without systemd as the init, from whether the
// helper's socket listens) and the group database; registration through one
// `pkexec <helper> --register`, which enables the socket and adds the user who ran pkexec
// to the helper's group. Both run with an argument vector.
class SystemdServiceManager final : public ServiceManager {
public:
    struct Programs {
        // systemd is the init where this directory exists (its own sd_booted test).
        std::filesystem::path systemd_runtime_dir = "/run/systemd/system";
        // The helper's socket, asked about where systemd is not the init.
        std::filesystem::path socket = desktop_helper_ipc::helper_socket_path();
        std::string systemctl = "/usr/bin/systemctl";
        std::string pkexec = "/usr/bin/pkexec";
        // The installed helper, beside the application.
        std::string helper = installed_helper_path();
        // The helper's group and the user it must hold (the application's own by default).
        std::string group = "tarvo";
        std::optional<uid_t> user;
    };

    explicit SystemdServiceManager(std::string socket_unit, Programs programs);
    explicit SystemdServiceManager(std::string socket_unit) : SystemdServiceManager(std::move(socket_unit), Programs{}) {}

    ServiceStatus status() override;
    common::Result<void> register_service() override;

private:
    // The socket unit's own state, before the user's group is looked at.
    ServiceStatus socket_unit_status() const;

    std::string unit_;
    Programs programs_;
    // The last registration was refused at the authentication dialog; cleared by a
    // registration that went through.
    bool approval_refused_ = false;
};

// The helper's socket unit.
inline constexpr std::string_view kHelperSocketUnit = "fenwa.lumoth.Tarvo.PrivilegedHelper.socket";

// The status that `systemctl show -p LoadState,UnitFileState,ActiveState` output stands for
// (exposed for tests).
ServiceStatus status_from_systemctl_show(std::string_view output);

// Whether `uid` is root or a member of `group` (primary or supplementary) in the user and
// group databases now.
bool in_group_database(uid_t uid, const std::string& group);

}  // namespace shell
