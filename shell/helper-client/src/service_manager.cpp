/*
 * Reports whether the helper's socket can serve a user and runs the helper's registration through
 * pkexec. A status read maps systemctl's properties when the systemd runtime directory exists, and
 * otherwise asks the kernel whether the socket file is listened on. That answer is then narrowed
 * by group membership and by approval_refused_, which register_service sets or clears and status
 * reads. Both external programs go through one runner that turns a timeout into an error, while a
 * nonzero exit is left for its callers to judge.
 */
#include "shell/helper_client/service_manager.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/group_membership.hpp"
#include "common/log.hpp"
#include "common/owned_fd.hpp"
#include "log_targets.hpp"

namespace shell {
namespace {

// pkexec's exit status when the user dismissed the authentication dialog or was refused.
constexpr int kPkexecDismissed = 126;

// The authentication dialog waits for the user; a status read should answer at once.
constexpr std::chrono::minutes kRegisterTimeout{10};
constexpr std::chrono::seconds kStatusTimeout{30};

// Strips newlines and spaces from the end only, so "denied \n" becomes "denied". Blank text ends
// up empty, which lets register_service fall back to the exit status.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

common::Result<common::ChildExit> run(std::string program, std::vector<std::string> args,
                                      std::chrono::milliseconds timeout) {
    const common::ChildRun child{std::move(program), std::move(args), common::system_tool_environment(),
                                 std::nullopt, std::nullopt, timeout};
    auto exit = common::run_child(child);
    // run_child reports a timeout inside a successful result, so without this step callers would
    // judge the exit code of an unfinished run.
    if (exit && exit->timed_out) {
        return common::fail(fmt::format("{} timed out after {} ms", common::command_line(child), timeout.count()));
    }
    return exit;
}

// Whether a Unix socket of this network namespace listens on the socket file at `path`:
// the file's inode is looked up in the kernel's list of listening sockets (sock_diag).
// Nothing connects: a connection would start a socket-activated helper and take its one
// session.
bool socket_file_listens(const std::filesystem::path& path) {
    struct stat file {};
    // A missing path or a plain file is answered here, before any netlink socket is opened.
    if (::stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return false;
    const common::OwnedFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) return false;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    // The states are a bit mask indexed by state number: TCP_LISTEN is 10, so the mask is 0x400
    // and sockets that are bound but not listening are left out.
    query.request.udiag_states = 1U << TCP_LISTEN;
    query.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    // The dump can span several datagrams, so reading goes on until a match, an end or error
    // message, or a failed receive.
    for (;;) {
        ssize_t got = ::recv(netlink.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, got);
             header = NLMSG_NEXT(header, got)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return false;
            // A message shorter than its fixed part would make the unsigned subtraction below wrap
            // to a huge length.
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
            auto* socket = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
            auto left = static_cast<unsigned>(header->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            for (auto* attribute = reinterpret_cast<rtattr*>(socket + 1); RTA_OK(attribute, left);
                 attribute = RTA_NEXT(attribute, left)) {
                if (attribute->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(attribute) < sizeof(unix_diag_vfs)) continue;
                unix_diag_vfs vfs{};
                std::memcpy(&vfs, RTA_DATA(attribute), sizeof vfs);
                // The kernel's device number: 12 bits of major above 20 of minor.
                const dev_t device = ::makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff);
                // The kernel gives 32 bits of the inode, so st_ino is cut to match. The device is
                // compared too, because inode numbers repeat across filesystems.
                if (vfs.udiag_vfs_ino == static_cast<std::uint32_t>(file.st_ino) && device == file.st_dev) return true;
            }
        }
    }
}

}  // namespace

ServiceStatus status_from_systemctl_show(std::string_view output) {
    std::map<std::string, std::string, std::less<>> properties;
    while (!output.empty()) {
        // For "A=1\nB=2", end is 3, the line is "A=1" and "B=2" remains. A last line without a
        // newline is taken whole and ends the loop.
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        properties.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    // A property that was not printed reads as empty, so empty output has no "loaded" state and
    // maps to Unknown.
    auto value = [&](std::string_view key) -> std::string_view {
        auto found = properties.find(key);
        return found == properties.end() ? std::string_view() : std::string_view(found->second);
    };
    std::string_view load = value("LoadState");
    std::string_view file = value("UnitFileState");
    std::string_view active = value("ActiveState");
    if (load == "not-found") return ServiceStatus::NotFound;
    if (load != "loaded" || file == "masked" || file == "masked-runtime") return ServiceStatus::Unknown;
    bool enabled = file == "enabled" || file == "enabled-runtime" || file == "static" || file == "generated";
    // Both conditions are needed: enabled but inactive, or active but disabled, falls through to
    // NotRegistered.
    if (enabled && active == "active") return ServiceStatus::Enabled;
    if (active == "failed") return ServiceStatus::Unknown;
    return ServiceStatus::NotRegistered;
}

bool in_group_database(uid_t uid, const std::string& group_name) {
    // Root passes before the lookup, so it is accepted even if the group does not exist; for other
    // users an unknown group means false.
    if (uid == 0) return true;
    auto gid = common::group_id(group_name);
    return gid && common::is_group_member(uid, *gid);
}

std::string installed_helper_path() {
    std::error_code error;
    // If the link cannot be read, the path is empty and the result is the bare file name without a
    // directory.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "fenwa.lumoth.Tarvo.PrivilegedHelper").string();
}

SystemdServiceManager::SystemdServiceManager(std::string socket_unit, Programs programs)
    : unit_(std::move(socket_unit)), programs_(std::move(programs)) {}

ServiceStatus SystemdServiceManager::socket_unit_status() const {
    std::error_code error;
    if (!std::filesystem::is_directory(programs_.systemd_runtime_dir, error)) {
        // No systemd to ask: the socket is served by hand, and it is enabled while it listens.
        if (socket_file_listens(programs_.socket)) return ServiceStatus::Enabled;
        LOG_WARN(kLogTarget, "systemd is not the init and nothing listens on {}", programs_.socket.string());
        return ServiceStatus::Unknown;
    }
    // The "--" keeps a unit name that begins with a dash from being read as an option.
    auto outcome =
        run(programs_.systemctl, {"show", "--property=LoadState,UnitFileState,ActiveState", "--", unit_}, kStatusTimeout);
    if (!outcome) {
        LOG_WARN(kLogTarget, "cannot read the status of {}: {}", unit_, outcome.error().what());
        return ServiceStatus::Unknown;
    }
    if (outcome->exit_code != 0) {
        LOG_WARN(kLogTarget, "systemctl show {} exited with {}: {}", unit_, outcome->exit_code, trimmed(outcome->errors));
        return ServiceStatus::Unknown;
    }
    return status_from_systemctl_show(outcome->output);
}

// A refusal replaces only NotRegistered, so a unit that became enabled some other way still
// reports Enabled to a group member.
ServiceStatus SystemdServiceManager::status() {
    ServiceStatus status = socket_unit_status();
    // The socket listens, but the helper would refuse this user: the install step adds them.
    if (status == ServiceStatus::Enabled && !in_group_database(programs_.user.value_or(::getuid()), programs_.group)) {
        status = ServiceStatus::NotRegistered;
    }
    if (status == ServiceStatus::NotRegistered && approval_refused_) return ServiceStatus::RequiresApproval;
    return status;
}

// Success does not prove that the service is registered: a dismissed dialog also returns success,
// and the caller learns of it from status(). Timeouts and other failures leave approval_refused_
// as it was.
common::Result<void> SystemdServiceManager::register_service() {
    // One authentication: the helper enables its socket and adds the user pkexec names.
    auto outcome = run(programs_.pkexec, {programs_.helper, "--register"}, kRegisterTimeout);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->exit_code == kPkexecDismissed) {
        // Not an error of the registration itself: the status now asks for approval.
        approval_refused_ = true;
        return {};
    }
    if (outcome->exit_code != 0) {
        std::string why = trimmed(outcome->errors);
        // With nothing on the error stream, an exit code of 127 is reported as "exit status 127".
        if (why.empty()) why = fmt::format("exit status {}", outcome->exit_code);
        return common::fail(fmt::format("{} --register: {}", programs_.helper, why));
    }
    approval_refused_ = false;
    return {};
}

}  // namespace shell
