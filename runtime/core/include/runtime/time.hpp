#pragma once
// `Time`: a monotonic reading, as a duration since a process-wide start instant (taken from
// the monotonic clock the first time any thread asks for the time).

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace runtime {

using Duration = std::chrono::nanoseconds;

struct Time {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // always below 1,000,000,000

    // A fresh reading: the monotonic clock now minus the start instant.
    static Time now() noexcept;
    static Time from_duration(Duration d) noexcept;
    Duration as_duration() const noexcept;

    // The sum, or none when it does not fit.
    std::optional<Time> add_duration(Duration d) const noexcept;
    // How long after `earlier` this time is; 0 when `earlier` is the later one.
    Duration duration_since_time(Time earlier) const noexcept;

    auto operator<=>(const Time&) const = default;
};

}  // namespace runtime
