#pragma once
// A peer program started by a test and stopped by it: the destructor terminates it
// (SIGTERM, then SIGKILL after a grace period) and reaps it, so a failing test never
// leaves a server behind.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace testing_support {

struct ProcessOptions {
    // Run inside this named network namespace (through `ip netns exec`).
    std::optional<std::string> netns;
    // Where the child's standard output and error go; /dev/null when absent.
    std::optional<std::string> output_path;
    // Extra environment variables for the child.
    std::map<std::string, std::string> env;
};

class ChildProcess {
public:
    static common::Result<ChildProcess> start(std::vector<std::string> argv, ProcessOptions options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    bool running();
    // Terminates the child and returns its wait status; idempotent.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Waits for the child to exit by itself; none when it is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Starts a peer that listens on 127.0.0.1:`port` and waits until it does; a peer that never
// listens is stopped again and reported.
common::Result<ChildProcess> start_listening(std::vector<std::string> argv, std::uint16_t port,
                                             ProcessOptions options = {});

// Runs a command to completion and returns its exit code and combined output.
struct CommandResult {
    int exit_code = -1;
    std::string output;
};
common::Result<CommandResult> run_command(const std::vector<std::string>& argv,
                                          std::optional<std::string> netns = std::nullopt);

// Whether a program is on PATH.
bool have_program(const std::string& name);

}  // namespace testing_support
