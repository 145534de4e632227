#include "vpn_stack/crash_record/crash_record.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/fatal.hpp"
#include "common/thread_name.hpp"

namespace vpn_stack::crash_record {
namespace {

std::mutex g_path_mutex;
std::optional<std::string> g_path;
std::once_flag g_install_once;
std::atomic<bool> g_exiting{false};
// The kernel id of the thread writing the record.
std::atomic<pid_t> g_reporter{0};

std::string capture_backtrace() {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += '\n';
        text += symbols ? symbols[i] : fmt::format("{}", frames[i]);
    }
    std::free(symbols);
    return text;
}

// Writes every byte, retrying interrupted writes; false on any other failure.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Ends the process without exit handlers: static destructors must not run while the engine's
// threads still use what they would destroy. The record and the logs are flushed first.
[[noreturn]] void exit_after_crash() noexcept {
    try {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(1);
}

[[noreturn]] void crash(std::string_view message, std::optional<std::string> location) noexcept {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    if (g_exiting.exchange(true)) {
        // A fatal error inside the record's own writing ends at once. One on another thread
        // leaves the first report its time to finish (the first thread ends the process),
        // so that the record is not lost; it never waits for long.
        if (g_reporter.load() != self) {
            for (int i = 0; i < 500; ++i) ::usleep(10'000);
        }
        ::_exit(1);
    }
    g_reporter.store(self);
    try {
        write_crash_report(message, std::move(location));
    } catch (...) {
    }
    exit_after_crash();
}

void crash_hook(std::string_view text, const std::source_location* location) noexcept {
    std::optional<std::string> where;
    if (location) {
        try {
            where = fmt::format("{}:{}:{}", location->file_name(), location->line(), location->column());
        } catch (...) {
        }
    }
    crash(text, std::move(where));
}

// An exception nobody caught: its text when it has one.
[[noreturn]] void terminate_hook() noexcept {
    std::string message = "panic payload is not a string";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (const std::string& text) {
            message = text;
        } catch (const char* text) {
            message = text ? text : message;
        } catch (...) {
        }
    }
    crash(message, std::nullopt);
}

}  // namespace

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void install_crash_reporter(const std::optional<std::string>& config_dir) {
    if (config_dir) {
        std::lock_guard lock(g_path_mutex);
        g_path = (std::filesystem::path(*config_dir) / kCrashFileName).string();
    }
    std::call_once(g_install_once, [] {
        common::set_fatal_hook(&crash_hook);
        std::set_terminate(&terminate_hook);
    });
}

std::optional<std::string> crash_path() {
    std::lock_guard lock(g_path_mutex);
    return g_path;
}

std::string crash_record_json(const CrashInfo& info) {
    nlohmann::ordered_json record;
    record["timestampMs"] = info.timestamp_ms;
    record["threadName"] = info.thread_name ? nlohmann::ordered_json(*info.thread_name) : nlohmann::ordered_json();
    record["message"] = info.message;
    record["location"] = info.location ? nlohmann::ordered_json(*info.location) : nlohmann::ordered_json();
    record["backtrace"] = info.backtrace;
    // Invalid UTF-8 in a message must not cost the record: replaced, not refused.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void write_crash_report(std::string_view message, std::optional<std::string> location) {
    const std::optional<std::string> path = crash_path();
    if (!path) {
        return;
    }
    CrashInfo info{std::string(message), std::move(location), common::current_thread_name(), capture_backtrace(),
                   unix_millis_now()};
    const std::filesystem::path file(*path);
    if (file.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) {
            return;
        }
    }
    const std::string line = crash_record_json(info);
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    if (write_all(fd, line)) {
        ::fsync(fd);
    }
    ::close(fd);
}

}  // namespace vpn_stack::crash_record
