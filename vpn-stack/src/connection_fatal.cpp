/*
 * Reports a fatal message to the log and to stderr, then aborts without unwinding the stack.
 */
#include "connection_fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"

namespace vpn_stack::connection_table {

void fatal_stop(std::string_view message) {
    LOG_ERROR("vpn_stack::connection_table", "{}", message);
    // A string_view need not end in a null byte, so its length bounds the output.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace vpn_stack::connection_table
