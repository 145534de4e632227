#pragma once
// The root context of the user interface, cloned into every component and task: its shared
// parts are held by reference count.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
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

struct DesktopServices {
    std::filesystem::path config_dir;
    std::shared_ptr<SharedUpdateState> update;
    std::shared_ptr<TunClient> client;
    std::shared_ptr<SharedLatencyRows> latency_results = std::make_shared<SharedLatencyRows>();
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    bool has_profiles_at_start = false;
};

}  // namespace desktop
