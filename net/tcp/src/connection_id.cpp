/*
 * Hands out increasing ids from one counter per thread, so two threads can get equal values.
 */
#include "net/tcp/connection_id.hpp"

namespace net::connection_id {
namespace {
thread_local std::uint64_t next_id = 0;
}

std::uint64_t allocate_connection_id() noexcept { return next_id++; }

void set_connection_id_initial(std::uint64_t value) noexcept { next_id = value; }

}  // namespace net::connection_id
