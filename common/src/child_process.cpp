/*
 * Runs a program by absolute path, collects its two output streams and reports how it ended, all
 * within one deadline. `run_child` prepares arguments and environment, forks, and lets the child
 * redirect its streams, change identity and exec. The parent then reads both pipes until they
 * close, waits for the exit, and kills the child if time runs out. A third pipe tells a failed
 * start apart from a program that ran and returned an error.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/owned_fd.hpp"

namespace common {
namespace {

// Both ends are close-on-exec, so the program keeps only the copies that `dup2` puts on its
// standard streams.
struct Pipe {
    OwnedFd read;
    OwnedFd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = OwnedFd(fds[0]);
        write = OwnedFd(fds[1]);
        return true;
    }
};

}  // namespace

const Environment& system_tool_environment() {
    // The C locale keeps the tools' messages untranslated, whatever language the caller runs
    // under.
    static const Environment environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}};
    return environment;
}

std::string command_line(const ChildRun& run) {
    std::string line = run.path;
    for (const auto& arg : run.args) {
        // Arguments are joined without quoting, so one that contains a space looks like two.
        line += ' ';
        line += arg;
    }
    return line;
}

Result<ChildExit> run_child(const ChildRun& run) {
    const auto failed = [&](int code) { return fail(fmt::format("failed to run {}: {}", run.path, std::strerror(code))); };
    if (run.path.empty() || run.path.front() != '/') {
        return fail(fmt::format("failed to run {}: program path must be absolute", run.path));
    }
    // Everything the child needs is built before fork: the child only makes system calls.
    std::vector<std::string> env_text;
    env_text.reserve(run.env.size());
    for (const auto& [key, value] : run.env) env_text.push_back(key + "=" + value);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(run.path.c_str()));
    for (const auto& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // These pointers aim into the strings of `env_text`, so it must be complete by now and stay
    // unchanged until exec: growing the vector could move short strings and leave the pointers
    // dangling.
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    Pipe out;
    Pipe err;
    // The child reports a failed exec through this pipe (closed on a successful exec).
    Pipe status;
    if (!out.open() || !err.open() || !status.open()) return failed(errno);

    const pid_t pid = ::fork();
    if (pid < 0) return failed(errno);
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out.write.get(), STDOUT_FILENO);
        ::dup2(err.write.get(), STDERR_FILENO);
        // Nothing of the caller (client sockets, TUN device, netlink) reaches the program.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // A blocked-signal mask survives exec; without this reset the program would inherit the
        // mask of the calling thread.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int failure = 0;
        // Groups go first, because after `setuid` to an ordinary user the process may no longer
        // change them. `setgroups` replaces the caller's supplementary groups with this single
        // one.
        if (run.gid && (::setgroups(1, &*run.gid) != 0 || ::setgid(*run.gid) != 0)) failure = errno;
        if (failure == 0 && run.uid && ::setuid(*run.uid) != 0) failure = errno;
        if (failure == 0 && ::chdir("/") != 0) failure = errno;
        if (failure == 0) {
            ::execve(run.path.c_str(), argv.data(), envp.data());
            failure = errno;
        }
        // Reached only when a step above failed. The pipe is still open, since `close_range`
        // merely marked the descriptors to close at exec.
        ssize_t ignored = ::write(status.write.get(), &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    // The parent must drop its own write ends, or the reads below would never see end of file,
    // even after the child has gone.
    out.write.reset();
    err.write.reset();
    status.write.reset();

    ChildExit exit;
    // One deadline covers both reading and waiting, so time spent on output is not granted again
    // for the exit.
    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&exit.output, &exit.errors};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            exit.timed_out = true;
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read then returns 0 and retires it.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                // Output past the cap is still read but dropped, so the program doesn't block on a
                // full pipe. With the cap reached, `room` is 0.
                const std::size_t room = kChildOutputCap - std::min(kChildOutputCap, sinks[i]->size());
                sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || errno != EINTR) {
                // `poll` skips entries with a negative descriptor; the descriptor itself stays
                // owned by its `Pipe`.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // A program that closed its outputs may still hang: the deadline holds for its exit too.
    int wait_status = 0;
    while (!exit.timed_out) {
        const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            exit.timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    if (exit.timed_out) {
        ::kill(pid, SIGKILL);
        // The blocking wait reaps the killed child so that no zombie stays behind, and fills
        // `wait_status` for the fields below.
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
    }

    int exec_failure = 0;
    // A successful exec closes the child's end without writing, so the read returns 0. A full
    // `int` is the child's errno, and it takes precedence over the exit code 127.
    if (::read(status.read.get(), &exec_failure, sizeof exec_failure) == static_cast<ssize_t>(sizeof exec_failure)) {
        return failed(exec_failure);
    }
    if (WIFEXITED(wait_status)) exit.exit_code = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) exit.signal = WTERMSIG(wait_status);
    return exit;
}

}  // namespace common
