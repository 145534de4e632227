#pragma once
// The one way this system runs an outside program: by absolute path with an argument vector,
// a fixed environment (nothing of the caller's is inherited), no descriptors but the three
// standard ones, optionally as another user, and a time-out after which the program is
// killed with SIGKILL. Its standard output and error are captured, each up to a cap.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace common {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The environment for system tools: their own search path and untranslated messages.
const Environment& system_tool_environment();

struct ChildRun {
    // Absolute path of the program; anything else is refused.
    std::string path;
    // The arguments after the program name.
    std::vector<std::string> args;
    // The program's whole environment.
    Environment env;
    // Run with these ids instead of the caller's (groups are reduced to `gid`).
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::chrono::milliseconds timeout{10000};
};

// Bytes kept of each output stream; the rest is read and dropped.
inline constexpr std::size_t kChildOutputCap = 64 * 1024;

struct ChildExit {
    bool timed_out = false;  // killed at the time-out
    int exit_code = -1;      // -1 when it ended by a signal
    int signal = 0;          // the signal that ended it, else 0
    std::string output;      // standard output, raw
    std::string errors;      // standard error, raw
};

// Runs `run` to its end (or its time-out). Fails only when the program could not be started:
// "failed to run {path}: {why}".
Result<ChildExit> run_child(const ChildRun& run);

// "{path} {args…}" for messages.
std::string command_line(const ChildRun& run);

}  // namespace common
