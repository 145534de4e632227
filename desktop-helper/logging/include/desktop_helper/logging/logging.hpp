#pragma once
// The helper's log: `helper.log` in the helper's log directory, written by every record of
// the daemon's process through one logger, rotated by size to time-stamped names.
//
// The log holds the host names that connections visited, so it is readable by root and the
// helper's group only (the users the administrator allowed, who see it in the app): the
// directory is 0750 and the files 0640, root's, and their group is set once at start and
// never follows a client.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace desktop_helper::logging {

// "/var/log/fenwa.lumoth.Tarvo", or TARVO_HELPER_LOG_DIR when that is set (tests, development).
std::filesystem::path helper_log_dir();

// Sets up the log the first time it is called in the process; later calls do nothing, and
// concurrent first callers wait for the one that runs it. When the directory or the logger
// can't be made, a line goes to standard error and every record is dropped from then on.
void init_helper_logging();

// The process's boot time: the first call records it, every call returns the recorded one.
std::chrono::system_clock::time_point record_boot_time();
// The recorded boot time, if any.
std::optional<std::chrono::system_clock::time_point> boot_time();

// Lets `gid` (the helper's group) read the log: the directory and every log file get that
// group, and so do the files made later. Called once, before any client is served.
void set_log_reader_group(gid_t gid);

// "SystemTime { tv_sec: 1765950000, tv_nsec: 123456789 }".
std::string system_time_debug(std::chrono::system_clock::time_point time);
// "1.5s", "12.345ms", "250µs", "7ns".
std::string duration_debug(std::chrono::nanoseconds duration);

struct FileSettings {
    std::filesystem::path dir;
    std::string base = "helper";
    std::string suffix = "log";
    std::uint64_t rotate_at_bytes = 10 * 1024 * 1024;
    std::size_t keep_rotated = 3;
};

// Appends formatted lines to "<base>.<suffix>"; once the file reaches `rotate_at_bytes` it
// is renamed "<base>_r<%Y-%m-%d_%H-%M-%S>.<suffix>" (a "_<n>" counter added when that name
// is taken) and a new file started; the oldest rotated files beyond `keep_rotated` are
// deleted. Lines: "[<local time, microseconds, +hh:mm>] LEVEL " and the record's text.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RotatingFileSink(FileSettings settings);
    ~RotatingFileSink() override;

    // Opens (appending) the active file; an error text when it can't.
    std::optional<std::string> open();
    void set_group(gid_t gid);

    // The rotated files, oldest first.
    static std::vector<std::filesystem::path> rotated_files(const FileSettings& settings);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate();
    std::optional<std::string> open_active();
    std::filesystem::path active_path() const;

    FileSettings settings_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    gid_t group_ = 0;
};

}  // namespace desktop_helper::logging
