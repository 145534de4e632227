#include "shell/helper_client/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/group_membership.hpp"
#include "common/log.hpp"

extern char** environ;

namespace shell {
namespace {

constexpr const char* TARGET = "helper_client";

// pkexec's exit status when the user dismissed the authentication dialog or was refused.
constexpr int PKEXEC_DISMISSED = 126;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

common::Result<ProgramOutcome> run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return common::fail("no program given");
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return common::fail(fmt::format("pipe: {}", std::strerror(errno)));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int code = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return common::fail(fmt::format("pipe: {}", std::strerror(code)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return common::fail(fmt::format("{}: {}", argv[0], std::strerror(spawned)));
    }
    ProgramOutcome outcome;
    pollfd fds[] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[] = {&outcome.output, &outcome.errors};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // Output beyond what any status needs is dropped.
                if (sinks[i]->size() < 65536) sinks[i]->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

ServiceStatus status_from_systemctl_show(std::string_view output) {
    std::map<std::string, std::string, std::less<>> properties;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        properties.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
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
    if (enabled && active == "active") return ServiceStatus::Enabled;
    if (active == "failed") return ServiceStatus::Unknown;
    return ServiceStatus::NotRegistered;
}

bool in_group_database(uid_t uid, const std::string& group_name) {
    if (uid == 0) return true;
    auto gid = common::group_id(group_name);
    return gid && common::is_group_member(uid, *gid);
}

std::string installed_helper_path() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "fenwa.lumoth.Tarvo.PrivilegedHelper").string();
}

SystemdServiceManager::SystemdServiceManager(std::string socket_unit, Programs programs)
    : unit_(std::move(socket_unit)), programs_(std::move(programs)) {}

ServiceStatus SystemdServiceManager::status() {
    auto outcome = run_program({programs_.systemctl, "show", "--property=LoadState,UnitFileState,ActiveState", "--", unit_});
    if (!outcome) {
        LOG_WARN(TARGET, "cannot read the status of {}: {}", unit_, outcome.error().what());
        return ServiceStatus::Unknown;
    }
    if (outcome->exit_code != 0) {
        LOG_WARN(TARGET, "systemctl show {} exited with {}: {}", unit_, outcome->exit_code, trimmed(outcome->errors));
        return ServiceStatus::Unknown;
    }
    ServiceStatus status = status_from_systemctl_show(outcome->output);
    // The socket listens, but the helper would refuse this user: the install step adds them.
    if (status == ServiceStatus::Enabled && !in_group_database(programs_.user.value_or(::getuid()), programs_.group)) {
        status = ServiceStatus::NotRegistered;
    }
    if (status == ServiceStatus::NotRegistered && approval_refused_) return ServiceStatus::RequiresApproval;
    return status;
}

common::Result<void> SystemdServiceManager::register_service() {
    // One authentication: the helper enables its socket and adds the user pkexec names.
    auto outcome = run_program({programs_.pkexec, programs_.helper, "--register"});
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->exit_code == PKEXEC_DISMISSED) {
        // Not an error of the registration itself: the status now asks for approval.
        approval_refused_ = true;
        return {};
    }
    if (outcome->exit_code != 0) {
        std::string why = trimmed(outcome->errors);
        if (why.empty()) why = fmt::format("exit status {}", outcome->exit_code);
        return common::fail(fmt::format("{} --register: {}", programs_.helper, why));
    }
    approval_refused_ = false;
    return {};
}

}  // namespace shell
