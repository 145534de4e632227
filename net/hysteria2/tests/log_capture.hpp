/*
 * Adds an in-memory sink to the process-wide default logger for an object's lifetime, so that a
 * test can run code and then check what it logged. The sink keeps the newest 1024 lines; beyond
 * that, older ones are overwritten and both queries miss them.
 */
#pragma once
// Collects the lines logged while it lives (through spdlog's default logger).

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/log.hpp"

namespace net::hysteria2::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
        // Just the message text, so that a line begins with the "[target] " prefix all_from looks
        // for.
        sink_->set_pattern("%v");
        spdlog::default_logger()->sinks().push_back(sink_);
        common::log::set_level(common::log::Level::Info);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        std::erase(sinks, sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages without the target and source location prefix.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& line : sink_->last_formatted()) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            // "[target] file:line: message"
            auto colon = text.find(": ");
            // The first colon followed by a space ends the prefix: "[net] a.cpp:12: ready" gives
            // "ready".
            out.push_back(colon == std::string::npos ? text : text.substr(colon + 2));
        }
        return out;
    }
    bool all_from(const std::string& target) const {
        // With nothing captured the result is true.
        for (const std::string& line : sink_->last_formatted()) {
            if (!line.starts_with("[" + target + "] ")) return false;
        }
        return true;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace net::hysteria2::testing
