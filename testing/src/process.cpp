/*
 * Starts programs for tests, either as a background child or as a command run to its end with the
 * output captured. ChildProcess::start forks a process leading its own group, and the object then
 * owns that pid: running() polls and reaps it, wait_exit() repeats the poll, and stop() signals
 * the group. They share the pid and the stored wait status. Destroying the object calls stop().
 */
#include "testing_support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "testing_support/net_wait.hpp"

namespace testing_support {
namespace {

// With namespace "a", {"sleep", "30"} becomes ip netns exec a sleep 30.
std::vector<std::string> with_netns(std::vector<std::string> argv, const std::optional<std::string>& netns) {
    if (!netns) return argv;
    std::vector<std::string> wrapped{"ip", "netns", "exec", *netns};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Everything the child needs is prepared before fork: after it only async-signal-safe calls.
struct ExecPlan {
    // argv points into these strings, so storage must not change once argv is filled.
    std::vector<std::string> storage;
    std::vector<char*> argv;
    int output_fd = -1;
};

}  // namespace

common::Result<ChildProcess> ChildProcess::start(std::vector<std::string> argv, ProcessOptions options) {
    if (argv.empty()) return common::fail("no program given");
    ExecPlan plan;
    plan.storage = with_netns(std::move(argv), options.netns);
    for (auto& arg : plan.storage) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);

    std::string output = options.output_path.value_or("/dev/null");
    // Appending keeps what the file already holds. Exec closes this descriptor, while the dup2
    // copies on stdout and stderr stay open.
    plan.output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (plan.output_fd < 0) {
        return common::fail(fmt::format("cannot open {}: {}", output, std::strerror(errno)));
    }
    std::vector<std::string> env_entries;
    for (char** e = environ; *e != nullptr; ++e) env_entries.emplace_back(*e);
    for (const auto& [key, value] : options.env) env_entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(plan.output_fd);
        return common::fail(fmt::format("fork failed: {}", std::strerror(err)));
    }
    if (pid == 0) {
        // The child gets its own process group so that stop() reaches its children too.
        ::setpgid(0, 0);
        ::dup2(plan.output_fd, STDOUT_FILENO);
        ::dup2(plan.output_fd, STDERR_FILENO);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        // The signal mask survives fork and exec, so a SIGTERM blocked in the caller would
        // otherwise stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(plan.argv[0], plan.argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(plan.output_fd);
    ::setpgid(pid, pid);
    // Both processes call setpgid, so the group exists by now whichever ran first. A program that
    // can't be executed still yields a ChildProcess, which exits with 127.
    return ChildProcess(pid);
}

// The source keeps pid -1, which makes its own stop() return at once.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// Reaps the child as a side effect; the stored status keeps later calls from waiting on a pid the
// system may have reused.
bool ChildProcess::running() {
    if (pid_ < 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

// Polls at least once, even with a zero timeout. The result is a raw wait status, to be read with
// WEXITSTATUS.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// A negative pid addresses the whole group. A child that has already ended gets no signal, and its
// stored status is returned.
int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) return -1;
    if (running()) {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        if (!wait_exit(grace)) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
    }
    return status_.value_or(-1);
}

common::Result<CommandResult> run_command(const std::vector<std::string>& argv, std::optional<std::string> netns) {
    std::vector<std::string> full = with_netns(argv, netns);
    std::string line;
    for (const auto& arg : full) {
        if (!line.empty()) line += ' ';
        // Single-quote every argument: the command line is built only from test-owned values.
        line += '\'';
        for (char c : arg) {
            // Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
            if (c == '\'') line += "'\\''";
            else line += c;
        }
        line += '\'';
    }
    line += " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return common::fail(fmt::format("popen failed: {}", std::strerror(errno)));
    CommandResult result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have_program(const std::string& name) {
    // The name travels as $0, so the script text stays the same whatever it holds.
    auto result = run_command({"sh", "-c", "command -v \"$0\" >/dev/null", name});
    return result && result->exit_code == 0;
}

common::Result<ChildProcess> start_listening(std::vector<std::string> argv, std::uint16_t port,
                                             ProcessOptions options) {
    auto child = ChildProcess::start(std::move(argv), std::move(options));
    if (!child) return child;
    // On a timeout, returning destroys the local child, which stops the process.
    if (!wait_for_tcp_port("127.0.0.1", port)) {
        return common::fail(fmt::format("nothing listens on port {}", port));
    }
    return child;
}

}  // namespace testing_support
