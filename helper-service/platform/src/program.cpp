/*
 * Runs a child process and gives back its output as trimmed text; a timeout or a nonzero exit code
 * becomes an error that names the command line.
 */
#include "helper_service/platform/program.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace helper_service::platform {
namespace {

std::string cleaned(const std::string& bytes) {
    return std::string(common::trim_white_space(common::utf8_lossy(bytes)));
}

}  // namespace

common::Result<std::string> run_program(const ProgramRun& run) {
    auto exit = common::run_child(run);
    if (!exit) return std::unexpected(exit.error());
    if (exit->timed_out) {
        return common::fail(fmt::format("{} timed out after {} ms", common::command_line(run), run.timeout.count()));
    }
    std::string out_text = cleaned(exit->output);
    if (exit->exit_code != 0) {
        // Some programs explain a failure on their normal output, so that text is used when the
        // error stream is blank.
        const std::string err_text = cleaned(exit->errors);
        return common::fail(
            fmt::format("{} failed: {}", common::command_line(run), err_text.empty() ? out_text : err_text));
    }
    return out_text;
}

}  // namespace helper_service::platform
