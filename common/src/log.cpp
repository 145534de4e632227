#include "common/log.hpp"

#include <atomic>
#include <cstring>

#include <spdlog/spdlog.h>

namespace common::log {
namespace {

std::atomic<Level> g_level{Level::Info};

// spdlog builds its registry and default logger on first use. Built while the program loads,
// before any thread runs, two threads' first log lines can't race to build them (the guard of
// that first use sits in the shared library, where ThreadSanitizer can't see it).
[[maybe_unused]] spdlog::logger* const g_default_logger = spdlog::default_logger_raw();

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Paths are logged relative to the source tree, as the module's developer sees them.
std::string_view short_path(const char* file) {
    std::string_view path(file);
#ifdef TARVO_SOURCE_ROOT
    std::string_view root(TARVO_SOURCE_ROOT);
    if (path.starts_with(root)) {
        path.remove_prefix(root.size());
        while (path.starts_with('/')) path.remove_prefix(1);
    }
#endif
    return path;
}

}  // namespace

bool enabled(Level level) noexcept {
    return static_cast<int>(level) >= static_cast<int>(g_level.load(std::memory_order_relaxed));
}

void set_level(Level level) noexcept {
    g_level.store(level, std::memory_order_relaxed);
    spdlog::set_level(to_spdlog(level));
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
    spdlog::log(to_spdlog(level), "[{}] {}:{}: {}", target, short_path(file), line, message);
}

}  // namespace common::log
