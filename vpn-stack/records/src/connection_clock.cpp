/*
 * Supplies wall-clock milliseconds and the encoding that lets 0 in a stored time mean never.
 */
#include "vpn_stack/records/connection_clock.hpp"

#include <chrono>
#include <limits>

#include "connection_fatal.hpp"

namespace vpn_stack::connection_table {

std::uint64_t now_millis() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t encode_sentinel_time(std::uint64_t t) {
    if (t == std::numeric_limits<std::uint64_t>::max()) {
        fatal_stop("timestamp overflow for internal sentinel encoding");
    }
    return t + 1;
}

std::uint64_t decode_sentinel_time(std::uint64_t stored) {
    if (stored == 0) return 0;
    // Time 0 is stored as 1 and time 1 as 2; both read back as 1, so an event at time 0 is not
    // reported as never having happened.
    return stored <= 2 ? 1 : stored - 1;
}

}  // namespace vpn_stack::connection_table
