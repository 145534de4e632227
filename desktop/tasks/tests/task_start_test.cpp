// How tasks start: the thread itself, the HUD's dismissal, and the handlers of the status
// button and the mode switches with what they read when.

#include <pthread.h>

#include <future>

#include "common/thread_name.hpp"
#include "desktop/launch_at_login/launch_at_login.hpp"
#include "desktop/tasks/connection_tasks.hpp"
#include "desktop/tasks/mode_handlers.hpp"
#include "task_fixture.hpp"

namespace desktop::testing {
namespace {

struct ThreadFacts {
    std::string kernel_name;
    std::optional<std::string> full_name;
    std::size_t stack_size = 0;
    int detach_state = -1;
};

TEST(TaskStartTest, TaskThreadIsNamedDetachedAndHasA2MiBStack) {
    TaskRig rig;
    UiTaskContext context = rig.context_;
    context.start_thread = start_ui_thread;
    std::promise<ThreadFacts> facts;
    ASSERT_TRUE(spawn_ui_task("initial-ui-load", context, [&facts](UiTaskContext&) {
        ThreadFacts f;
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        f.kernel_name = name;
        f.full_name = common::current_thread_name();
        pthread_attr_t attr;
        ::pthread_getattr_np(::pthread_self(), &attr);
        ::pthread_attr_getstacksize(&attr, &f.stack_size);
        ::pthread_attr_getdetachstate(&attr, &f.detach_state);
        ::pthread_attr_destroy(&attr);
        facts.set_value(f);
    }));
    const ThreadFacts f = facts.get_future().get();
    EXPECT_EQ(f.kernel_name, "zev-ui-initial-");  // the kernel keeps 15 bytes
    EXPECT_EQ(f.full_name, "zev-ui-initial-ui-load");
    // At least what was asked; the C library may hand out a larger cached stack.
    EXPECT_GE(f.stack_size, kUiTaskStackSize);
    EXPECT_EQ(f.detach_state, PTHREAD_CREATE_DETACHED);
}

TEST(TaskStartTest, HudIdsCountUpByOne) {
    const std::uint64_t first = next_hud_id();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(next_hud_id(), first + 1);
}

TEST(TaskStartTest, HudDismissClearsOnlyItsOwnMessage) {
    struct Case {
        const char* name;
        bool newer;  // a second message replaced the first before the dismissal ran out
    };
    for (const Case c : {Case{"own message", false}, Case{"newer message", true}}) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        const HudMessage first{"Imported a.", next_hud_id(), HudKind::Success};
        const HudMessage second{"Imported b.", next_hud_id(), HudKind::Success};
        rig.state_->hud.write(first);
        spawn_hud_dismiss(rig.context_, first.id);
        ASSERT_TRUE(rig.clock_->wait_for_waits(1));
        if (c.newer) rig.state_->hud.write(second);
        rig.clock_->release(1799ms);
        rig.clock_->release(1ms);
        rig.threads_.join();
        EXPECT_EQ(rig.state_->hud.peek(), c.newer ? std::optional(second) : std::nullopt);
        EXPECT_EQ(rig.clock_->periods(), std::vector<std::chrono::milliseconds>{1800ms});
        EXPECT_EQ(rig.threads_.names(), std::vector<std::string>{"zev-ui-hud-dismiss"});
    }
}

TEST(TaskStartTest, HudDismissThatCannotStartLeavesTheMessage) {
    TaskRig rig;
    const HudMessage message{"Imported a.", next_hud_id(), HudKind::Success};
    rig.state_->hud.write(message);
    rig.threads_.refuse("Resource temporarily unavailable");
    spawn_hud_dismiss(rig.context_, message.id);
    EXPECT_EQ(rig.state_->hud.peek(), message);
}

// Each handler: the task it starts, the progress text it writes first, and what a thread
// that can't start leaves. The handlers are made with the values of a render, then the cells
// change before the click: the switches follow the cells at click time, the status button
// and the TUN switch what was rendered.
TEST(ModeHandlerTest, HandlersStartTheirTaskWithTheValuesTheyRead) {
    struct Case {
        const char* name;
        std::function<ui_framework::Handler(const UiTaskContext&)> make;
        std::function<void(TaskRig&)> after_render;
        std::string thread;
        std::string progress;   // in `status_text`; empty for the actions without a status cell
        std::vector<std::string> sent;  // by the task, when run
    };
    const Case cases[] = {
        {"status button, connected at render",
         [](const UiTaskContext& c) { return status_button_handler(c, true); }, [](TaskRig&) {},
         "zev-ui-disconnect", "断开中…", {"status"}},
        {"status button, not connected at render",
         [](const UiTaskContext& c) { return status_button_handler(c, false); },
         [](TaskRig& rig) { rig.set_engine(true, false); }, "zev-ui-connect", "连接中…",
         {"protocol_version", "set_system_proxy on", "status", "traffic_stats", "fake_dns_count"}},
        {"TUN switch, running at render", [](const UiTaskContext& c) { return tun_switch_handler(c, true); },
         [](TaskRig&) {}, "zev-ui-tun-toggle", "Stopping TUN mode...", {"stop_tun", "status"}},
        {"TUN switch, stopped at render", [](const UiTaskContext& c) { return tun_switch_handler(c, false); },
         [](TaskRig& rig) { rig.set_engine(false, true); }, "zev-ui-tun-toggle", "Starting TUN mode...",
         {"start_tun", "status", "traffic_stats", "fake_dns_count"}},
        {"system proxy switch, on at click", [](const UiTaskContext& c) { return system_proxy_switch_handler(c); },
         [](TaskRig& rig) { rig.state_->system_proxy_on.write(true); }, "zev-ui-system-proxy", "",
         {"set_system_proxy off", "status"}},
        {"system proxy switch, off at click", [](const UiTaskContext& c) { return system_proxy_switch_handler(c); },
         [](TaskRig&) {}, "zev-ui-system-proxy", "",
         {"set_system_proxy on", "status", "traffic_stats", "fake_dns_count"}},
        {"launch at login switch", [](const UiTaskContext& c) { return launch_at_login_switch_handler(c); },
         [](TaskRig&) {}, "zev-ui-autostart", "", {}},
        {"helper install button", [](const UiTaskContext& c) { return install_helper_handler(c); }, [](TaskRig&) {},
         "zev-ui-install-helper", "", {"protocol_version", "status"}},
    };
    for (const auto& c : cases) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (refused ? ", thread refused" : ""));
            TaskRig rig;
            ::setenv("XDG_CONFIG_HOME", rig.temp_.path().c_str(), 1);
            if (c.thread != "zev-ui-connect" && c.thread != "zev-ui-install-helper") rig.install_helper();
            TaskStarts held;
        held.hold();
            if (refused) held.refuse("Resource temporarily unavailable");
            UiTaskContext context = rig.context_;
            context.start_thread = held.starter();
            const ui_framework::Handler handler = c.make(context);
            c.after_render(rig);

            handler(ui_framework::Event{});

            EXPECT_EQ(held.names(), std::vector<std::string>{c.thread});
            const bool has_status = !c.progress.empty();
            EXPECT_EQ(rig.state_->status_text.peek(),
                      !has_status ? "" : refused ? "failed to start background task: Resource temporarily unavailable"
                                                 : c.progress);
            if (refused) {
                EXPECT_EQ(rig.sent(), std::vector<std::string>{});
                EXPECT_FALSE(rig.state_->launch_at_login.peek());
                continue;
            }
            held.run_all();
            EXPECT_EQ(rig.sent(), c.sent);
            if (c.thread == "zev-ui-autostart") {
                EXPECT_TRUE(rig.state_->launch_at_login.peek());
                EXPECT_TRUE(launch_at_login_enabled());
            }
            // A second click starts a second task: nothing records one in flight.
            handler(ui_framework::Event{});
            EXPECT_EQ(held.names(), (std::vector<std::string>{c.thread, c.thread}));
        }
    }
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace desktop::testing
