/*
 * Sets up the helper's process-wide logger and writes its records to a file that rotates by size.
 * The first call to init_helper_logging creates the directory, opens a RotatingFileSink and makes
 * it the target of spdlog's default logger; if either step fails, one line goes to standard error
 * and a silent logger is installed. After that, a record passes through sink_it_, which formats
 * it, adds its bytes to a running size and rotates once the limit is reached. A global keeps the
 * sink so that set_log_reader_group can change its group later. record_boot_time has to come first
 * for the opening record to show the process's real age.
 */
#include "desktop_helper/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "common/log_value.hpp"
#include "desktop_helper_ipc/paths.hpp"

namespace desktop_helper::logging {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Permission and ownership changes are best effort: the log never fails a request.
void ignore(int) {}

std::once_flag g_boot_once;
std::chrono::system_clock::time_point g_boot;
std::atomic<bool> g_boot_set{false};

std::once_flag g_init_once;
std::mutex g_sink_mutex;
std::shared_ptr<RotatingFileSink> g_sink;  // the logger's file, kept for the process's life

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        // Levels above warn, error and critical alike, come out as ERROR through the default
        // branch.
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        default: return "ERROR";
    }
}

// "2026-12-17 05:40:00.123456 +01:00" in local time.
std::string local_time_text(std::chrono::system_clock::time_point time) {
    auto since_epoch = time.time_since_epoch();
    // Rounding down, not towards zero, keeps the microseconds between 0 and 999999 even before
    // 1970: -0.25 s becomes second -1 plus 750000.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    std::time_t t = seconds.count();
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    // The sign is taken before the absolute value, so neither field can carry a minus of its own:
    // -12600 s prints as "-03:30".
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    return fmt::format("{}.{:06} {}{:02}:{:02}", date, micros, sign, offset / 3600, (offset % 3600) / 60);
}

// The time stamp of rotated files' names: "%Y-%m-%d_%H-%M-%S".
std::string rotation_stamp(std::chrono::system_clock::time_point time) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return stamp;
}

// The time and counter of a rotated file's name, none for any other file.
std::optional<std::tuple<std::string, unsigned long>> rotated_key(const FileSettings& settings,
                                                                  const std::string& name) {
    std::string prefix = settings.base + "_r";
    std::string suffix = "." + settings.suffix;
    // The length of a stamp such as "2026-12-17_05-40-00".
    constexpr std::size_t stamp_size = 19;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.size() < stamp_size) return std::nullopt;
    std::string stamp = middle.substr(0, stamp_size);
    std::string rest = middle.substr(stamp_size);
    unsigned long counter = 0;
    if (!rest.empty()) {
        // What follows the stamp must be an underscore and at least one digit: "_12" gives counter
        // 12, while "_" alone or "_1a" is not a rotated file.
        if (rest.size() < 2 || rest[0] != '_' || rest.find_first_not_of("0123456789", 1) != std::string::npos) {
            return std::nullopt;
        }
        counter = std::stoul(rest.substr(1));
    }
    // The counter is a number so that "_10" sorts after "_2". The stamp has a fixed width, so
    // comparing it as text follows the clock time it shows.
    return std::tuple{stamp, counter};
}

void write_stderr_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// No records at all: a logger without sinks that enables nothing.
void drop_all_records() {
    auto silent = std::make_shared<spdlog::logger>("desktop_helper");
    silent->set_level(spdlog::level::off);
    // Without a replacement, spdlog's built-in default logger would print the records to standard
    // output.
    spdlog::set_default_logger(silent);
}

// Both failure branches return normally, so call_once counts the set-up as done and a later
// init_helper_logging does not try again.
void run_init() {
    std::filesystem::path dir = helper_log_dir();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error || !std::filesystem::is_directory(dir, error)) {
        write_stderr_line(fmt::format("zev desktop helper: failed to create log dir {}", dir.string()));
        drop_all_records();
        return;
    }
    // Set explicitly, because creation is subject to the umask and a directory that already exists
    // keeps its old mode.
    ignore(::chmod(dir.c_str(), kDirMode));

    auto sink = std::make_shared<RotatingFileSink>(FileSettings{dir});
    if (auto failed = sink->open()) {
        write_stderr_line(fmt::format("zev desktop helper: failed to init RotatingFileSink file logger: {}", *failed));
        drop_all_records();
        return;
    }
    {
        // Published once open has succeeded, so set_log_reader_group finds either no sink or one
        // that was opened.
        std::lock_guard lock(g_sink_mutex);
        g_sink = sink;
    }
    auto logger = std::make_shared<spdlog::logger>("desktop_helper", sink);
    logger->set_level(spdlog::level::info);
    // No record reaches the level "off", so no record forces a flush. Records wait in the sink's
    // buffer until it fills, a flush is asked for or the one-second timer below runs.
    logger->flush_on(spdlog::level::off);
    spdlog::set_default_logger(logger);
    common::log::set_level(common::log::Level::Info);
    spdlog::flush_every(std::chrono::seconds(1));

    auto now = std::chrono::system_clock::now();
    auto booted = boot_time().value_or(now);
    // The wall clock can be set back, which makes the boot time lie in the future and prints
    // "None". With no recorded boot time the fallback is now itself, giving "Some(0ns)".
    std::string alive = now >= booted ? fmt::format("Some({})", duration_debug(now - booted)) : "None";
    LOG_INFO("desktop_helper", "logger attached pid={} booted_at={} alive_for={}", ::getpid(),
             system_time_debug(booted), alive);
}

}  // namespace

std::filesystem::path helper_log_dir() {
    const char* override_dir = std::getenv("TARVO_HELPER_LOG_DIR");
    // A variable that is set but empty counts as unset.
    if (override_dir != nullptr && *override_dir != '\0') return override_dir;
    return desktop_helper_ipc::helper_log_path().parent_path();
}

void init_helper_logging() {
    std::call_once(g_init_once, run_init);
}

std::chrono::system_clock::time_point record_boot_time() {
    std::call_once(g_boot_once, [] {
        g_boot = std::chrono::system_clock::now();
        // The release store comes after g_boot is written and pairs with the acquire load in
        // boot_time: a thread that sees true also sees the finished time, without going through
        // the once flag.
        g_boot_set.store(true, std::memory_order_release);
    });
    return g_boot;
}

std::optional<std::chrono::system_clock::time_point> boot_time() {
    if (!g_boot_set.load(std::memory_order_acquire)) return std::nullopt;
    return g_boot;
}

void set_log_reader_group(gid_t gid) {
    std::lock_guard lock(g_sink_mutex);
    // Before init_helper_logging, or after it failed, the group is dropped and not remembered.
    if (!g_sink) return;
    // The directory is looked up again here, so the environment variable must still hold what it
    // held at set-up.
    ignore(::chown(helper_log_dir().c_str(), 0, gid));
    g_sink->set_group(gid);
}

std::string system_time_debug(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", seconds.count(), nanos);
}

std::string duration_debug(std::chrono::nanoseconds duration) {
    // Negative durations are shown as "0ns".
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    struct Unit {
        std::uint64_t size;
        const char* name;
    };
    for (Unit unit : {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "µs"}}) {
        if (ns < unit.size) continue;
        std::uint64_t whole = ns / unit.size;
        // The remainder is padded to the unit's number of zeros, so leading zeros survive: 1005000
        // ns is 1 ms with "005000", trimmed to "1.005ms".
        std::string fraction = fmt::format("{:0{}}", ns % unit.size, fmt::format("{}", unit.size).size() - 1);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        return fraction.empty() ? fmt::format("{}{}", whole, unit.name) : fmt::format("{}.{}{}", whole, fraction, unit.name);
    }
    return fmt::format("{}ns", ns);
}

RotatingFileSink::RotatingFileSink(FileSettings settings) : settings_(std::move(settings)) {}

RotatingFileSink::~RotatingFileSink() {
    if (file_ != nullptr) std::fclose(file_);
}

std::filesystem::path RotatingFileSink::active_path() const {
    return settings_.dir / (settings_.base + "." + settings_.suffix);
}

// Takes the lock and leaves the work to open_active, which takes none, so that rotate can call it
// too while a record is being written.
std::optional<std::string> RotatingFileSink::open() {
    std::lock_guard lock(mutex_);
    return open_active();
}

std::optional<std::string> RotatingFileSink::open_active() {
    // O_APPEND carries on an earlier process's file, and O_NOFOLLOW makes the open fail if the
    // name is a symbolic link.
    int fd = ::open(active_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) return fmt::format("{}: {}", active_path().string(), std::strerror(errno));
    ignore(::fchmod(fd, kFileMode));
    // Uses the remembered group, so a file opened by a later rotation gets the one given to
    // set_group.
    ignore(::fchown(fd, 0, group_));
    struct stat st {};
    ignore(::fstat(fd, &st));
    // Starting from the size on disk makes bytes of earlier processes count towards rotation.
    size_ = static_cast<std::uint64_t>(st.st_size);
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
        ::close(fd);
        return fmt::format("{}: {}", active_path().string(), std::strerror(errno));
    }
    std::setvbuf(file_, nullptr, _IOFBF, kWriteBuffer);
    return std::nullopt;
}

void RotatingFileSink::set_group(gid_t gid) {
    std::lock_guard lock(mutex_);
    group_ = gid;
    if (file_ != nullptr) ignore(::fchown(::fileno(file_), 0, gid));
    for (const auto& rotated : rotated_files(settings_)) ignore(::chown(rotated.c_str(), 0, gid));
}

// Lists rotated files oldest first, an order rotate relies on when it deletes from the front. A
// directory that can't be opened gives an empty list.
std::vector<std::filesystem::path> RotatingFileSink::rotated_files(const FileSettings& settings) {
    std::vector<std::pair<std::tuple<std::string, unsigned long>, std::filesystem::path>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(settings.dir, error)) {
        if (auto key = rotated_key(settings, entry.path().filename().string())) {
            found.emplace_back(*key, entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> out;
    for (auto& [key, path] : found) out.push_back(std::move(path));
    return out;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // Null after a failed reopening in rotate; records are then dropped.
    if (file_ == nullptr) return;
    std::string line = fmt::format("[{}] {} ", local_time_text(msg.time), level_name(msg.level));
    // One record, one line: whatever a record carries from outside (a client's value, a
    // process or host name, a program's error output) can't start a line of its own.
    line += common::log::one_line(std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file_);
    size_ += line.size();
    // Checked after the write, so a record is not split between files and a file may pass the
    // limit by part of its last record.
    if (size_ >= settings_.rotate_at_bytes) rotate();
}

void RotatingFileSink::flush_() {
    if (file_ != nullptr) std::fflush(file_);
}

void RotatingFileSink::rotate() {
    // Closing writes out the buffered records before the file gets its new name.
    std::fclose(file_);
    file_ = nullptr;
    std::string stamp = rotation_stamp(std::chrono::system_clock::now());
    std::filesystem::path target;
    // A second rotation within the same second finds the plain name taken and uses "_1", then
    // "_2"; renaming onto an existing file would replace it.
    for (unsigned long counter = 0;; ++counter) {
        std::string name = settings_.base + "_r" + stamp + (counter == 0 ? "" : fmt::format("_{}", counter)) + "." +
                           settings_.suffix;
        target = settings_.dir / name;
        std::error_code error;
        if (!std::filesystem::exists(target, error)) break;
    }
    std::error_code error;
    // If the rename fails, open_active goes on with the same full file and the next record tries
    // to rotate again.
    std::filesystem::rename(active_path(), target, error);
    auto rotated = rotated_files(settings_);
    // Adding on the left avoids an unsigned wrap when there are fewer files than to keep. With 4
    // files and 3 to keep, just index 0, the oldest, is removed.
    for (std::size_t i = 0; i + settings_.keep_rotated < rotated.size(); ++i) {
        std::filesystem::remove(rotated[i], error);
    }
    // A file that can't be opened drops the records until the next process.
    open_active();
}

}  // namespace desktop_helper::logging
