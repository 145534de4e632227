/*
 * Represents time as seconds and nanoseconds since the first reading of the steady clock in this
 * process, so changes to the wall clock do not affect it. Converting to or from a duration clamps
 * at the limits, while an addition that overflows gives no value.
 */
#include "runtime/time.hpp"

#include <limits>

namespace runtime {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

std::chrono::steady_clock::time_point start_instant() noexcept {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}

}  // namespace

Time Time::now() noexcept {
    // Fetched before the second clock reading; in the other order the very first call could yield
    // a negative span.
    const auto start = start_instant();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return from_duration(std::chrono::duration_cast<Duration>(elapsed));
}

Time Time::from_duration(Duration d) noexcept {
    if (d.count() <= 0) {
        return Time{};
    }
    const auto ns = static_cast<std::uint64_t>(d.count());
    return Time{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

Duration Time::as_duration() const noexcept {
    constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()) / kNanosPerSec;
    // With a 64-bit count max_secs is 9,223,372,036. That last second is clamped too, since adding
    // its nanoseconds could overflow.
    if (secs >= max_secs) {
        return Duration::max();
    }
    return Duration(static_cast<Duration::rep>(secs * kNanosPerSec + nanos));
}

std::optional<Time> Time::add_duration(Duration d) const noexcept {
    if (d.count() < 0) {
        return std::nullopt;
    }
    const auto extra = static_cast<std::uint64_t>(d.count());
    const std::uint64_t add_secs = extra / kNanosPerSec;
    // Both parts are below one second, so one carry is enough: 0.7 s + 0.6 s leaves 0.3 s and
    // carries 1.
    std::uint64_t sum_nanos = nanos + extra % kNanosPerSec;
    std::uint64_t carry = 0;
    if (sum_nanos >= kNanosPerSec) {
        sum_nanos -= kNanosPerSec;
        carry = 1;
    }
    if (secs > std::numeric_limits<std::uint64_t>::max() - add_secs - carry) {
        return std::nullopt;
    }
    return Time{secs + add_secs + carry, static_cast<std::uint32_t>(sum_nanos)};
}

Duration Time::duration_since_time(Time earlier) const noexcept {
    if (*this <= earlier) {
        return Duration::zero();
    }
    std::uint64_t s = secs - earlier.secs;
    std::int64_t n = static_cast<std::int64_t>(nanos) - static_cast<std::int64_t>(earlier.nanos);
    // Borrows a second: 5.2 s - 3.9 s starts as 2 s and -0.7 s, and becomes 1 s and 0.3 s.
    if (n < 0) {
        n += static_cast<std::int64_t>(kNanosPerSec);
        --s;
    }
    return Time{s, static_cast<std::uint32_t>(n)}.as_duration();
}

}  // namespace runtime
