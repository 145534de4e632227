#pragma once
// The root context of the user interface, cloned into every component and task: its shared
// parts are held by reference count.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/diagnostics/diagnostics.hpp"
#include "desktop/helper_client/tun_client.hpp"
#include "desktop/services/update_state.hpp"

namespace desktop {

// The latest proxy latency results, kept sorted by proxy id by the latency task.
struct SharedLatencyRows {
    std::mutex mutex;
    std::vector<LatencyRow> rows;

    std::vector<LatencyRow> copy() {
        std::lock_guard lock(mutex);
        return rows;
    }
};

// Whether a window of the application is on screen. Written on the main thread by the shell
// whenever it recomputes visibility, read by the runtime poll on its own thread; it only
// throttles polling, so relaxed ordering is enough. True at process start.
inline std::atomic<bool> UiVisibleFlag{true};

// Each connect and each disconnect starts a new generation of the connection. A task that
// asked the helper before a newer generation began writes nothing from those replies: it
// notes the generation before asking and writes through `write_if_current`, which holds the
// lock that `advance` takes, so its write lands wholly before the change or not at all.
class ConnectionGeneration {
public:
    std::uint64_t current() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void advance() {
        std::lock_guard lock(mutex_);
        ++value_;
    }
    // Runs `write` when `seen` is still the current generation; false when it is not.
    template <class F>
    bool write_if_current(std::uint64_t seen, F&& write) {
        std::lock_guard lock(mutex_);
        if (seen != value_) return false;
        std::forward<F>(write)();
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t value_ = 0;
};

struct DesktopServices {
    std::filesystem::path config_dir;
    std::shared_ptr<SharedUpdateState> update;
    std::shared_ptr<TunClient> client;
    std::shared_ptr<SharedLatencyRows> latency_results = std::make_shared<SharedLatencyRows>();
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ConnectionGeneration> generation = std::make_shared<ConnectionGeneration>();
    bool has_profiles_at_start = false;
};

}  // namespace desktop
