#pragma once
// The log lines of refused connections, summarised. Any local user may connect to the
// helper's socket, so a loop of connections must not fill the log and rotate away what came
// before it: per uid, the first refusal is logged in full, the next ones within a second are
// only counted, and once that second is over one line gives their number. A steady flood
// thus writes two lines a second per uid.
//
// It lives in the listening process, which outlives every refused connection: systemd hands
// the one listening socket to one helper (Accept=no), and that helper accepts and refuses
// until its own client's session ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace helper_service {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::seconds(1);

    // `write` takes each line to log.
    explicit RefusalLog(std::function<void(const std::string&)> write);

    // A connection of `uid` was refused; `line` says so in full.
    void refused(uid_t uid, const std::string& line, Clock::time_point now);

    // When the next summary is due, if any refusal is counted and not yet reported.
    std::optional<Clock::time_point> next_summary() const;

    // Writes the summaries of the windows that ended by `now`.
    void write_due(Clock::time_point now);

    // Writes every pending summary (the process is ending).
    void write_all();

private:
    struct Window {
        Clock::time_point started;
        std::uint64_t suppressed = 0;
    };

    void summarise(uid_t uid, const Window& window);

    std::function<void(const std::string&)> write_;
    std::map<uid_t, Window> windows_;
};

}  // namespace helper_service
