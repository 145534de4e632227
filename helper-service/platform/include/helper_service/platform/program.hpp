#pragma once
// Runs an outside program for the root helper: by absolute path, with an argument vector and a
// fixed environment (nothing inherited), optionally as another user, and with a time-out after
// which the program is killed, so a hung program can't hold the helper's state lock.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace helper_service::platform {

struct ProgramRun {
    // Absolute path of the program; anything else is refused.
    std::string path;
    // The arguments after the program name.
    std::vector<std::string> args;
    // The program's whole environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Run with these ids instead of the helper's (groups are reduced to `gid`).
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::chrono::milliseconds timeout{10000};
};

// The trimmed standard output of a program that exited with status 0. Errors:
// "failed to run {path}: {why}", "{path} {args} failed: {stderr, else stdout}" and
// "{path} {args} timed out after {ms} ms".
common::Result<std::string> run_program(const ProgramRun& run);

}  // namespace helper_service::platform
