#pragma once
// The "vpn-connection-cleaner" thread: frees closed records once their retention is over.

#include <pthread.h>

#include <chrono>
#include <memory>

#include "vpn_stack/records/connection_table.hpp"

namespace vpn_stack::connection_table {

inline constexpr std::chrono::milliseconds kCleanerInterval{60000};

// The running cleaner. It holds only a weak reference to its table, so it ends at its next
// wake after the table's last owner let go; dropping the handle ends it at once and joins it,
// so that a released engine leaves no thread behind.
class ConnectionCleaner {
public:
    struct Control;

    ConnectionCleaner(ConnectionCleaner&& other) noexcept;
    ConnectionCleaner& operator=(ConnectionCleaner&&) = delete;
    ConnectionCleaner(const ConnectionCleaner&) = delete;
    ConnectionCleaner& operator=(const ConnectionCleaner&) = delete;
    ~ConnectionCleaner();

private:
    friend ConnectionCleaner spawn_connection_cleaner(std::weak_ptr<ConnectionTable>, std::chrono::milliseconds);
    ConnectionCleaner(std::shared_ptr<Control> control, pthread_t thread) noexcept
        : control_(std::move(control)), thread_(thread) {}

    std::shared_ptr<Control> control_;
    pthread_t thread_{};
};

// Starts the cleaner. A thread that cannot be started stops the engine.
[[nodiscard]] ConnectionCleaner spawn_connection_cleaner(std::weak_ptr<ConnectionTable> table,
                                                         std::chrono::milliseconds interval = kCleanerInterval);

}  // namespace vpn_stack::connection_table
