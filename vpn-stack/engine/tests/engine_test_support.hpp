#pragma once
// Small helpers shared by the engine tests: environment overrides, thread lists, records.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vpn_stack/engine/engine.hpp"
#include "vpn_stack/records/connection_table.hpp"

namespace vpn_stack::engine_test {

// Sets an environment variable for the life of the guard, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The names of this process's threads as the kernel keeps them (15 bytes at most).
std::vector<std::string> thread_names();
// The same without the threads that carry the test program's own name (the main thread, and
// helper threads a sanitizer starts when it likes), sorted.
std::vector<std::string> threads_beside_the_program();

// Polls `done` until it holds; false when it still does not after `timeout`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The first exported record `match` accepts.
std::optional<connection_table::ExportedConnection> find_record(
    const connection_table::ConnectionExport& exported,
    const std::function<bool(const connection_table::ExportedConnection&)>& match);

// The first record that has received bytes, once there is one: a download under way.
std::optional<connection_table::ExportedConnection> wait_for_receiving_record(const VpnStack& stack);

// Checks that `closed` is the record of `running` that a network change ended: cancelled,
// error code 4, "network interface changed".
void expect_ended_by_network_change(const VpnStack& stack,
                                    const std::optional<connection_table::ExportedConnection>& closed,
                                    const connection_table::ExportedConnection& running);

// Hands out each closed record of an engine once, so a test can follow its connections one
// by one.
class ClosedRecords {
public:
    // A closed record not handed out before, once there is one.
    std::optional<connection_table::ExportedConnection> next(const VpnStack& stack);

private:
    std::set<std::uint64_t> seen_;
};

}  // namespace vpn_stack::engine_test
