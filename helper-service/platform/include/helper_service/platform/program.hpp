#pragma once
// Runs an outside program for the root helper through the common child runner; the time-out
// keeps a hung program from holding the helper's state lock.

#include <string>

#include "common/child_process.hpp"
#include "common/error.hpp"

namespace helper_service::platform {

using ProgramRun = common::ChildRun;

// The trimmed standard output of a program that exited with status 0. Errors:
// "failed to run {path}: {why}", "{path} {args} failed: {stderr, else stdout}" and
// "{path} {args} timed out after {ms} ms".
common::Result<std::string> run_program(const ProgramRun& run);

}  // namespace helper_service::platform
