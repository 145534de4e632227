#pragma once
// Wall-clock milliseconds for connection records, and the "time + 1" encoding that lets a
// stored 0 mean "not set".

#include <cstdint>

namespace vpn_stack::connection_table {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::uint64_t now_millis();

// t + 1; a time that does not fit stops the engine.
std::uint64_t encode_sentinel_time(std::uint64_t t);
// 0 stays 0 (not set); 1 and 2 read as 1, so a set time never reads back as 0.
std::uint64_t decode_sentinel_time(std::uint64_t stored);

}  // namespace vpn_stack::connection_table
