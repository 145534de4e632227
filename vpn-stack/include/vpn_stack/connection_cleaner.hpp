#pragma once
// The "vpn-connection-cleaner" thread: frees closed records once their retention is over.

#include <chrono>
#include <memory>

#include "vpn_stack/connection_table.hpp"

namespace vpn_stack::connection_table {

inline constexpr std::chrono::milliseconds kCleanerInterval{60000};

// Starts the detached cleaner. It holds only a weak reference, so it ends at its next wake
// after the table's last owner let go. A thread that cannot be started stops the engine.
void spawn_connection_cleaner(std::weak_ptr<ConnectionTable> table,
                              std::chrono::milliseconds interval = kCleanerInterval);

}  // namespace vpn_stack::connection_table
