/*
 * Gives the engine tests scoped environment variables, a view of the process's threads through
 * /proc, and ways to wait for connection records. The waiting is polling: `wait_until` repeats a
 * predicate, and the record helpers pass it one that takes a fresh export from the stack and
 * searches it with `find_record`. They return copies, or nothing once the time is up, so callers
 * must check the result before using it.
 */
#include "engine_test_support.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace vpn_stack::engine_test {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        // Copied before `setenv`, which may invalidate the pointer from `getenv`. `old_` stays
        // empty for a variable that was not set, which is how the destructor tells unset from set
        // to an empty value.
        old_ = old;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread can end between the directory listing and this read; the read then fails and
        // the thread is left out.
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> threads_beside_the_program() {
    auto names = thread_names();
    std::string program;
    // The process's own comm is the name of its main thread. Erasing by value removes every thread
    // with that name, not just one.
    std::getline(std::ifstream("/proc/self/comm"), program);
    std::erase(names, program);
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The deadline is looked at only after `done` has failed, so the predicate runs at least
        // once even with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<connection_table::ExportedConnection> find_record(
    const connection_table::ConnectionExport& exported,
    const std::function<bool(const connection_table::ExportedConnection&)>& match) {
    for (const auto& record : exported.records) {
        if (match(record)) {
            // Returned by value, so it outlives the export, which in the callers below is a
            // temporary.
            return record;
        }
    }
    return std::nullopt;
}

void expect_ended_by_network_change(const VpnStack& stack,
                                    const std::optional<connection_table::ExportedConnection>& closed,
                                    const connection_table::ExportedConnection& running) {
    // A fatal check: it returns here before an empty `closed` would be dereferenced.
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->id, running.id);
    EXPECT_EQ(closed->phase, connection_table::kPhaseCancelled);
    EXPECT_EQ(closed->error_code, 4u);
    EXPECT_EQ(stack.export_connections().text(closed->error_message), "network interface changed");
}

std::optional<connection_table::ExportedConnection> wait_for_receiving_record(const VpnStack& stack) {
    std::optional<connection_table::ExportedConnection> found;
    wait_until([&] {
        // Each poll overwrites `found`, so after a timeout it holds the empty result of the last
        // search.
        found = find_record(stack.export_connections(),
                            [](const connection_table::ExportedConnection& r) { return r.rx_bytes > 0; });
        return found.has_value();
    });
    return found;
}

std::optional<connection_table::ExportedConnection> ClosedRecords::next(const VpnStack& stack) {
    std::optional<connection_table::ExportedConnection> found;
    const bool closed = wait_until([&] {
        found = find_record(stack.export_connections(), [&](const connection_table::ExportedConnection& r) {
            return !seen_.contains(r.id) && r.lifecycle == connection_table::kLifecycleClosed;
        });
        return found.has_value();
    });
    // Remembered by id, and only on success. With records 5 and 7 closed, two calls return one
    // each; a third polls until the default timeout and returns nothing unless another connection
    // closes.
    if (closed) seen_.insert(found->id);
    return found;
}

}  // namespace vpn_stack::engine_test
