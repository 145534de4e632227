#pragma once
// Logging facade: every line names its module target ("net::tun::tcp",
// "vpn_config::configuration::proxy", ...) and its source location. Lines go to spdlog's
// default logger; a program installs its own sinks (the helper's rotating file) at start.

#include <string_view>

#include <fmt/format.h>

namespace common::log {

enum class Level { Trace, Debug, Info, Warn, Error };

bool enabled(Level level) noexcept;
void set_level(Level level) noexcept;
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

}  // namespace common::log

#define TARVO_LOG(level, target, ...)                                                        \
    do {                                                                                     \
        if (::common::log::enabled(level)) {                                                 \
            ::common::log::write(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
        }                                                                                    \
    } while (0)

#define LOG_TRACE(target, ...) TARVO_LOG(::common::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TARVO_LOG(::common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TARVO_LOG(::common::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TARVO_LOG(::common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) TARVO_LOG(::common::log::Level::Error, target, __VA_ARGS__)
