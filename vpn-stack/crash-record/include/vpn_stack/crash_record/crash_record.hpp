#pragma once
// The last fatal error of the process, as one JSON line in "vpn-stack-last-crash.json" of the
// configuration directory, for a host that embeds the engine. Every fatal error of the engine
// (common::fatal, an uncaught exception) ends through one hook that writes the record, flushes
// the logs and ends the process with status 1 without running static destructors under the
// engine's live threads. A fatal error while the record is being written ends the process at
// once; one on another thread waits (briefly) for the first report to end the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpn_stack::crash_record {

inline constexpr std::string_view kCrashFileName = "vpn-stack-last-crash.json";

// A fatal error as the hook sees it.
struct CrashInfo {
    std::string message;
    // "file:line:column"; none when unknown.
    std::optional<std::string> location;
    std::optional<std::string> thread_name;
    std::string backtrace;
    std::uint64_t timestamp_ms = 0;
};

// With a directory: the record goes to its "vpn-stack-last-crash.json" from now on. Without:
// the earlier path stays. The hook is installed once per process.
void install_crash_reporter(const std::optional<std::string>& config_dir);

// The path the next record goes to.
std::optional<std::string> crash_path();

// The record's one line, line feed included: timestampMs, threadName, message, location,
// backtrace, in this order, without white space between tokens.
std::string crash_record_json(const CrashInfo& info);

// Writes the record of a fatal error raised now on this thread; nothing without a path.
void write_crash_report(std::string_view message, std::optional<std::string> location);

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_millis_now();

}  // namespace vpn_stack::crash_record
