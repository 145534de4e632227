#pragma once
// Connection ids: one counter per thread, starting at 0.

#include <cstdint>

namespace net::connection_id {

// This thread's counter, which then moves on by one.
std::uint64_t allocate_connection_id() noexcept;
void set_connection_id_initial(std::uint64_t value) noexcept;

}  // namespace net::connection_id
