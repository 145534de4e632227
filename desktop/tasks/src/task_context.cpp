/*
 * Runs UI work on detached threads. spawn_ui_task moves the context and the body into one closure
 * and gives it to the context's starter, or to start_ui_thread when none is set; the body then
 * works on its own copy of the context. Results come back only through cells, and
 * launch_with_status covers the case where no thread starts.
 */
#include "desktop/tasks/task_context.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/thread_name.hpp"

namespace desktop {
namespace {

std::atomic<std::uint64_t> g_next_hud_id{1};

class SystemTaskClock final : public TaskClock {
public:
    bool sleep_for(std::chrono::milliseconds period) override {
        std::this_thread::sleep_for(period);
        return true;
    }
};

struct ThreadStart {
    std::string name;
    TaskBody body;
};

void* run_ui_thread(void* raw) {
    // Takes over the object start_ui_thread released, so the name and the closure are destroyed
    // when the thread function ends.
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // The kernel keeps 15 bytes of a name; logs use the full one.
    const std::string kernel_name = start->name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
    common::set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

}  // namespace

// Ids start at 1. Relaxed order is enough because only uniqueness counts.
std::uint64_t next_hud_id() { return g_next_hud_id.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<TaskClock> system_task_clock() {
    static const std::shared_ptr<TaskClock> clock = std::make_shared<SystemTaskClock>();
    return clock;
}

common::Result<void> start_ui_thread(std::string name, TaskBody body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kUiTaskStackSize);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, run_ui_thread, start.get());
    ::pthread_attr_destroy(&attr);
    // pthread_create returns its error code instead of setting errno. On this path the unique_ptr
    // still owns the object and frees it.
    if (rc != 0) return common::fail(std::strerror(rc));
    start.release();  // the thread owns it now
    return {};
}

common::Result<void> spawn_ui_task(std::string_view id, UiTaskContext context,
                                   std::move_only_function<void(UiTaskContext&)> body) {
    ThreadStarter start = context.start_thread ? context.start_thread : ThreadStarter(start_ui_thread);
    return start(fmt::format("zev-ui-{}", id),
                 [context = std::move(context), body = std::move(body)]() mutable { body(context); });
}

std::string start_failure_text(const common::Error& error) {
    return fmt::format("failed to start background task: {}", error.what());
}

void launch_with_status(const Cell<std::string>& status, std::string progress,
                        const std::function<common::Result<void>()>& spawn) {
    // Written before the spawn, so a quick task's own result is not overwritten by the progress
    // text.
    status.write(std::move(progress));
    if (auto started = spawn(); !started) status.write(start_failure_text(started.error()));
}

void hud_dismiss_job(const UiTaskContext& context, std::uint64_t id) {
    if (!context.clock->sleep_for(kHudDismissDelay)) return;
    context.cells.hud.modify([id](std::optional<HudMessage>& message) {
        // If message 4 gave way to message 5 during the delay, the timer for 4 must leave 5 alone.
        if (message && message->id == id) message.reset();
    });
}

void spawn_hud_dismiss(const UiTaskContext& context, std::uint64_t id) {
    // A dismissal that can't start leaves the message until the next one replaces it.
    (void)spawn_ui_task("hud-dismiss", context, [id](UiTaskContext& task) { hud_dismiss_job(task, id); });
}

void refresh_model(const UiTaskContext& context) { context.cells.ui_model.write(refresh_ui_model(context.services)); }

}  // namespace desktop
