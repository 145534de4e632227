#pragma once
// What a UI task owns and how it starts. Every user action that needs the helper, the store
// or the file system runs on a short-lived detached thread of its own ("zev-ui-{id}", 2 MiB
// stack); the main thread never waits for one. A task reports only by writing UI cells.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop/model/model.hpp"
#include "desktop/model/services.hpp"
#include "desktop/services/update_state.hpp"
#include "desktop/ui_framework/cell.hpp"

namespace desktop {

using ui_framework::Cell;

enum class HudKind : std::uint8_t { Progress = 0, Success = 1, Failure = 2 };

// The value of the `hud` cell while a message shows.
struct HudMessage {
    std::string text;
    std::uint64_t id = 0;
    HudKind kind = HudKind::Progress;
    bool operator==(const HudMessage&) const = default;
};

// A process-wide counter; the first id is 1.
std::uint64_t next_hud_id();

// The waits of the tasks. Tests hand in a clock they move by hand.
class TaskClock {
public:
    virtual ~TaskClock() = default;
    // Waits `period`. False when the clock was stopped: that ends the loops that otherwise
    // never end (only a test clock stops).
    virtual bool sleep_for(std::chrono::milliseconds period) = 0;
};

// The system's clock: really sleeps, never stops.
std::shared_ptr<TaskClock> system_task_clock();

using TaskBody = std::move_only_function<void()>;
// Starts `body` on a new detached thread; the system's error text when it can't.
using ThreadStarter = std::function<common::Result<void>(std::string name, TaskBody body)>;

inline constexpr std::size_t kUiTaskStackSize = 2 * 1024 * 1024;

// The default starter: a detached thread with a 2 MiB stack, its kernel name cut to 15 bytes.
common::Result<void> start_ui_thread(std::string name, TaskBody body);

// The handles of the cells the tasks write, taken from the root view's state.
struct TaskCells {
    Cell<UiModel> ui_model;
    Cell<DiagnosticsModel> diagnostics;
    Cell<std::optional<HudMessage>> hud;
    Cell<std::string> status_text;
    Cell<bool> system_proxy_on;
    Cell<bool> launch_at_login;
    Cell<UpdateState> update_mirror;
    Cell<bool> import_modal_open;
    Cell<std::string> import_url;
    Cell<std::string> import_status;
    Cell<bool> importing;
    Cell<std::string> routes_status;
    Cell<std::string> no_proxy_status;

    // From the root view's `ui::UiState<Types>`.
    template <class State>
    static TaskCells from(const State& state) {
        return TaskCells{state.ui_model,          state.diagnostics,     state.hud,
                         state.status_text,       state.system_proxy_on, state.launch_at_login,
                         state.update_mirror,     state.import_modal_open, state.import_url,
                         state.import_status,     state.importing,       state.routes_status,
                         state.no_proxy_status};
    }
};

// What a task thread owns; copying shares the same services, cells and clock.
struct UiTaskContext {
    DesktopServices services;
    TaskCells cells;
    std::shared_ptr<TaskClock> clock = system_task_clock();
    ThreadStarter start_thread = start_ui_thread;
};

// Runs `body` with the context on the thread "zev-ui-{id}". On failure the system's error
// text; nothing else is undone.
common::Result<void> spawn_ui_task(std::string_view id, UiTaskContext context,
                                   std::move_only_function<void(UiTaskContext&)> body);

// "failed to start background task: {}" with the system's error text.
std::string start_failure_text(const common::Error& error);

// The launch steps of a handler whose action has a status cell: the progress text, then the
// task; a thread that can't start leaves `start_failure_text` in the cell instead.
void launch_with_status(const Cell<std::string>& status, std::string progress,
                        const std::function<common::Result<void>()>& spawn);

// Clears the HUD message `id` after 1.8 s unless a newer one replaced it. A thread that can't
// start is dropped: the message stays until replaced.
void spawn_hud_dismiss(const UiTaskContext& context, std::uint64_t id);
void hud_dismiss_job(const UiTaskContext& context, std::uint64_t id);

inline constexpr std::chrono::milliseconds kHudDismissDelay{1800};

// The model refresh every task ends with: `refresh_ui_model` on the task thread, written
// into `ui_model`.
void refresh_model(const UiTaskContext& context);

}  // namespace desktop
