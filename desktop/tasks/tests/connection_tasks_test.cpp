// The tasks that start, stop and watch the connection, and the handlers that start them.

#include "desktop/tasks/connection_tasks.hpp"

#include <pthread.h>

#include <fstream>
#include <functional>
#include <future>

#include "common/thread_name.hpp"
#include "desktop/connection_pref/connection_pref.hpp"
#include "desktop/tasks/mode_handlers.hpp"
#include "task_fixture.hpp"

namespace desktop::testing {
namespace {

using Commands = std::vector<std::string>;

const std::filesystem::path kPrefFile = kConnectionPrefFile;

// The temporary stream is closed at the end of its statement, so the text is on disk before a task
// reads it.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Gives nothing when there is no file, so the result can be compared directly with a case that
// expects none.
std::optional<std::string> pref_text(TaskRig& rig) { return testing_support::read_file(rig.config_dir_ / kPrefFile); }

// "connect" for every form of the preference file, with the helper's answers: the commands in
// order, the flag and cells it leaves and the status text.
TEST(ConnectionTaskTest, ConnectFollowsThePreferenceFile) {
    struct Case {
        const char* name;
        std::optional<std::string> pref;  // the file's text; none: no file
        std::map<std::string, std::string> failures;
        Commands sent;
        std::string status;
        bool system_proxy_on;
        const char* run_mode;
    };
    // "protocol_version" comes from installing the helper, which connect does first because this
    // rig starts without one. The three commands at the end are the model refresh.
    const Commands proxy_only = {"protocol_version", "set_system_proxy on", "status", "traffic_stats", "fake_dns_count"};
    // A missing file, an unreadable one and one with both modes off all fall back to the HTTP
    // proxy alone. Both keys are required and a repeated key spoils the file, while an unknown key
    // such as "other" is ignored. The proxy is switched on before TUN, and a refused proxy does
    // not stop TUN from being tried.
    const Case cases[] = {
        {"missing", std::nullopt, {}, proxy_only, "", true, "PROXY"},
        {"both off", R"({"http": false, "tun": false})", {}, proxy_only, "", true, "PROXY"},
        {"tun only key is invalid", R"({"tun": true})", {}, proxy_only, "", true, "PROXY"},
        {"not json", "on", {}, proxy_only, "", true, "PROXY"},
        {"repeated key", R"({"http": false, "tun": true, "tun": true})", {}, proxy_only, "", true, "PROXY"},
        {"tun without http", R"({"http": false, "tun": true})", {},
         {"protocol_version", "start_tun", "status", "traffic_stats", "fake_dns_count"}, "", false, "TUN"},
        {"both on", R"({"tun": true, "http": true, "other": 1})", {},
         {"protocol_version", "set_system_proxy on", "start_tun", "status", "traffic_stats", "fake_dns_count"}, "",
         true, "TUN"},
        {"proxy refused, tun starts", R"({"http": true, "tun": true})", {{"set_system_proxy", "gsettings failed"}},
         {"protocol_version", "set_system_proxy on", "start_tun", "status", "traffic_stats", "fake_dns_count"},
         "部分启动失败: HTTP 代理: gsettings failed", false, "TUN"},
        {"both refused", R"({"http": true, "tun": true})",
         {{"set_system_proxy", "gsettings failed"}, {"start_tun", "no /dev/net/tun"}},
         {"protocol_version", "set_system_proxy on", "start_tun", "status"},
         "部分启动失败: HTTP 代理: gsettings failed; TUN: no /dev/net/tun", false, "IDLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        if (c.pref) write_file(rig.config_dir_ / kPrefFile, *c.pref);
        for (const auto& [command, message] : c.failures) rig.fail_command(command, message);
        rig.mark_frames();
        // Filled in as the button's handler would do it. The cases that expect an empty status
        // therefore show that the task clears the progress text.
        rig.state_->status_text.write("连接中…");

        connect_job(rig.context_);

        EXPECT_EQ(rig.sent(), c.sent);
        // The flag records that connect got past the installation, not that a mode runs: it is set
        // even in the last case, where both modes are refused and the run mode is IDLE.
        EXPECT_TRUE(rig.services_.connected->load());
        EXPECT_EQ(rig.state_->status_text.peek(), c.status);
        EXPECT_EQ(rig.state_->system_proxy_on.peek(), c.system_proxy_on);
        const UiModel model = rig.state_->ui_model.peek();
        EXPECT_TRUE(model.has_status);
        EXPECT_EQ(model.run_mode, c.run_mode);
        // The streamed text is evaluated only when the check fails, and then the optional has a
        // value to dereference.
        EXPECT_FALSE(model.snapshot_error) << *model.snapshot_error;
        // "connect" only reads the preference.
        EXPECT_EQ(pref_text(rig), c.pref);
    }
}

TEST(ConnectionTaskTest, ConnectStopsWhenTheHelperCannotBeInstalled) {
    TaskRig rig;
    // With approval pending the installation itself fails, so not even "protocol_version" is sent
    // and the preference below is never acted on.
    rig.use_service(shell::ServiceStatus::RequiresApproval);
    write_file(rig.config_dir_ / kPrefFile, R"({"http": true, "tun": true})");
    connect_job(rig.context_);
    EXPECT_EQ(rig.sent(), Commands{});
    EXPECT_FALSE(rig.services_.connected->load());
    EXPECT_EQ(rig.state_->status_text.peek(), fmt::format("辅助工具启动失败: {}", shell::kApprovalNeeded));
    EXPECT_FALSE(rig.state_->system_proxy_on.peek());
    // The model is still refreshed: the helper's real state is that it can't be asked.
    const UiModel model = rig.state_->ui_model.peek();
    // Missing status without a snapshot error: a helper that can't be asked yet is a normal state
    // for the model, not a failure.
    EXPECT_FALSE(model.has_status);
    EXPECT_FALSE(model.snapshot_error);
}

// "disconnect" records the modes that were on (and only then), turns them off and reports
// what could not be turned off.
TEST(ConnectionTaskTest, DisconnectRecordsTheModesThatWereOn) {
    struct Case {
        const char* name;
        bool proxy;
        bool tun;
        std::map<std::string, std::string> failures;
        Commands sent;
        std::optional<std::string> pref;  // the file afterwards
        std::string status;
        bool system_proxy_on;
    };
    // Compact on purpose for the comparison: the task writes indented text. Even in the "tun"
    // case, where the values are the same, a rewritten file can be told from an untouched one.
    const std::string earlier = R"({"http": false, "tun": true})";
    // TUN is stopped before the proxy, the reverse of connect, and the failure text lists them in
    // that order. The preference is recorded even when both modes refuse to stop. In that last
    // case the engine still runs, so the refresh goes on to the counters after "status".
    const Case cases[] = {
        {"idle", false, false, {}, {"status"}, earlier, "", true},
        {"proxy", true, false, {}, {"set_system_proxy off", "status"}, "{\n  \"http\": true,\n  \"tun\": false\n}",
         "", false},
        {"tun", false, true, {}, {"stop_tun", "status"}, "{\n  \"http\": false,\n  \"tun\": true\n}", "", true},
        {"both", true, true, {}, {"stop_tun", "set_system_proxy off", "status"},
         "{\n  \"http\": true,\n  \"tun\": true\n}", "", false},
        {"both refused", true, true, {{"stop_tun", "device busy"}, {"set_system_proxy", "gsettings failed"}},
         {"stop_tun", "set_system_proxy off", "status", "traffic_stats", "fake_dns_count"},
         "{\n  \"http\": true,\n  \"tun\": true\n}", "部分断开失败: TUN: device busy; HTTP 代理: gsettings failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        write_file(rig.config_dir_ / kPrefFile, earlier);
        rig.set_engine(c.proxy, c.tun);
        for (const auto& [command, message] : c.failures) rig.fail_command(command, message);
        UiModel shown;
        // The task takes the modes to record and stop from the shown model, so the model has to
        // match the engine set above.
        shown.system_proxy_enabled = c.proxy;
        shown.tun_running = c.tun;
        rig.state_->ui_model.write(shown);
        // On in every case, so that only a successful "set_system_proxy off" can clear it. Without
        // that command, as in "idle" and "tun", it stays on.
        rig.state_->system_proxy_on.write(true);
        rig.state_->status_text.write("断开中…");
        rig.services_.connected->store(true);
        rig.mark_frames();

        disconnect_job(rig.context_);

        EXPECT_EQ(rig.sent(), c.sent);
        // Falls even when neither mode could be turned off, which stops the runtime poll in any
        // case.
        EXPECT_FALSE(rig.services_.connected->load());
        EXPECT_EQ(pref_text(rig), c.pref);
        EXPECT_EQ(rig.state_->status_text.peek(), c.status);
        EXPECT_EQ(rig.state_->system_proxy_on.peek(), c.system_proxy_on);
        EXPECT_TRUE(rig.state_->ui_model.peek().has_status);
    }
}

// A disconnect before the configuration directory exists creates it, privately.
TEST(ConnectionTaskTest, DisconnectCreatesTheConfigurationDirectory) {
    TaskRig rig;
    rig.install_helper();
    std::filesystem::remove_all(rig.config_dir_);
    UiModel shown;
    // Only the shown model says that TUN runs; the fake engine was not told. The recorded
    // preference must therefore come from the model.
    shown.tun_running = true;
    rig.state_->ui_model.write(shown);
    disconnect_job(rig.context_);
    EXPECT_EQ(read_connection_pref(rig.config_dir_), (ConnectionPref{.http = false, .tun = true}));
    // An exact comparison: the owner has all rights, and group and others have none.
    EXPECT_EQ(std::filesystem::status(rig.config_dir_).permissions(), std::filesystem::perms::owner_all);
}

TEST(ConnectionTaskTest, TunToggleReportsEachOutcome) {
    struct Case {
        const char* name;
        bool running;
        // The device name the helper reports after the switch. With none, the status text falls
        // back to a general wording.
        std::optional<std::string> device;
        std::optional<std::string> failure;
        std::string status;
    };
    const Case cases[] = {
        {"start", false, "tun7", std::nullopt, "TUN mode started on tun7."},
        {"start without a device name", false, std::nullopt, std::nullopt,
         "TUN mode started on helper-managed device."},
        {"start fails", false, "tun0", "permission denied", "Failed to start TUN helper: permission denied"},
        {"stop", true, "tun0", std::nullopt, "TUN mode stopped."},
        {"stop fails", true, "tun0", "not running", "Failed to stop TUN helper: not running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        rig.set_engine(false, c.running);
        rig.report_device(c.device);
        // running is the state before the click, so the command is the opposite one.
        const std::string command = c.running ? "stop_tun" : "start_tun";
        if (c.failure) rig.fail_command(command, *c.failure);
        rig.services_.connected->store(true);

        tun_toggle_job(rig.context_, c.running);

        EXPECT_EQ(rig.state_->status_text.peek(), c.status);
        ASSERT_FALSE(rig.sent().empty());
        EXPECT_EQ(rig.sent().front(), command);
        // A failure keeps the old state and a success flips it. Stop fails: true == true, still
        // running. Stop works: true == false, stopped. Start works: false == false, running. Start
        // fails: false == true, still stopped.
        EXPECT_EQ(rig.state_->ui_model.peek().tun_running, c.running == c.failure.has_value());
        // The preference belongs to connect and disconnect.
        EXPECT_FALSE(std::filesystem::exists(rig.config_dir_ / kPrefFile));
    }
}

// A mode switched on from the settings opens the runtime poll's gate as "connect" does, so the
// counters and the connections list refresh by themselves; a failed switch or one turned off
// leaves the gate as it was (only "disconnect" closes it).
TEST(ConnectionTaskTest, AModeSwitchedOnOpensTheRuntimePollsGate) {
    struct Case {
        const char* name;
        std::function<void(TaskRig&)> flip;
        std::optional<std::string> failing_command;
        bool connected_before;
        bool connected_after;
    };
    // Each call returns a function that runs later in the loop, so the wanted state is captured by
    // value.
    const auto tun = [](bool running) { return [running](TaskRig& rig) { tun_toggle_job(rig.context_, running); }; };
    const auto proxy = [](bool wanted) { return [wanted](TaskRig& rig) { system_proxy_job(rig.context_, wanted); }; };
    // The two "off" cases begin with the gate open and the failing ones with it closed. Each would
    // show a wrong write, because the expected value is the one it started with.
    const Case cases[] = {
        {"TUN on", tun(false), std::nullopt, false, true},
        {"TUN on fails", tun(false), "start_tun", false, false},
        {"TUN off", tun(true), std::nullopt, true, true},
        {"system proxy on", proxy(true), std::nullopt, false, true},
        {"system proxy on fails", proxy(true), "set_system_proxy", false, false},
        {"system proxy off", proxy(false), std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        if (c.failing_command) rig.fail_command(*c.failing_command, "refused");
        rig.services_.connected->store(c.connected_before);
        c.flip(rig);
        EXPECT_EQ(rig.services_.connected->load(), c.connected_after);
    }
}

TEST(ConnectionTaskTest, SystemProxySwitchChangesItsCellOnlyOnSuccess) {
    TaskRig rig;
    rig.install_helper();
    system_proxy_job(rig.context_, true);
    EXPECT_TRUE(rig.state_->system_proxy_on.peek());
    EXPECT_EQ(rig.state_->ui_model.peek().run_mode, "PROXY");

    rig.fail_command("set_system_proxy", "gsettings failed");
    // The switch-off is refused, so the cell must keep saying on.
    system_proxy_job(rig.context_, false);
    EXPECT_TRUE(rig.state_->system_proxy_on.peek());
    // Both calls end with a full model refresh. The counters follow the second "status" too, since
    // the proxy is still running after the refusal.
    EXPECT_EQ(rig.sent(), (Commands{"set_system_proxy on", "status", "traffic_stats", "fake_dns_count",
                                "set_system_proxy off", "status", "traffic_stats", "fake_dns_count"}));
}

TEST(ConnectionTaskTest, InstallHelperRefreshesTheModelWhateverTheOutcome) {
    TaskRig rig;
    rig.use_service(shell::ServiceStatus::RequiresApproval);
    install_helper_job(rig.context_);
    EXPECT_FALSE(rig.state_->ui_model.peek().has_status);
    rig.use_service(shell::ServiceStatus::Enabled);
    install_helper_job(rig.context_);
    // Both commands come from the second call. The first one ended at the pending approval and
    // sent nothing, yet it still refreshed the model.
    EXPECT_EQ(rig.sent(), (Commands{"protocol_version", "status"}));
    EXPECT_TRUE(rig.state_->ui_model.peek().has_status);
}

TEST(ConnectionTaskTest, InitialLoadFillsTheCellsAndTheConnectedFlag) {
    struct Case {
        const char* name;
        bool system_proxy;
        bool tun;
        bool autostart_entry;
    };
    const Case cases[] = {
        {"idle", false, false, false},
        {"proxy on", true, false, true},
        {"tun on", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        const std::string xdg = (rig.temp_.path() / "xdg").string();
        ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        // An empty file is enough: the switch shows whether the entry exists, not what it says.
        if (c.autostart_entry) write_file(rig.temp_.path() / "xdg" / "autostart" / "fenwa.lumoth.ZevVPN.login.desktop", "");
        rig.install_helper();
        rig.set_engine(c.system_proxy, c.tun);
        ASSERT_TRUE(rig.store().add_ruleset("Streaming"));

        initial_ui_load_job(rig.context_);

        // Either mode found running at start opens the poll's gate, so the counters refresh
        // without a click on connect.
        EXPECT_EQ(rig.services_.connected->load(), c.system_proxy || c.tun);
        EXPECT_EQ(rig.state_->system_proxy_on.peek(), c.system_proxy);
        const UiModel model = rig.state_->ui_model.peek();
        EXPECT_EQ(model.tun_running, c.tun);
        EXPECT_TRUE(rig.has_ruleset(model, "Streaming"));
        EXPECT_EQ(rig.state_->launch_at_login.peek(), c.autostart_entry);
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// The poll asks nothing while disconnected or hidden, and about once a second otherwise.
TEST(ConnectionTaskTest, RuntimePollAsksOnlyWhileConnectedAndVisible) {
    TaskRig rig;
    rig.install_helper();
    rig.set_engine(true, false);
    // The runtime state, then the diagnostics (whose labels take a model refresh of their own).
    const Commands refresh = {"status",         "traffic_stats", "fake_dns_count", "status",      "traffic_stats",
                              "status",         "traffic_stats", "fake_dns_count", "connections", "fake_dns",
                              "fake_dns_count", "dns_servers"};
    // Each step makes its change once and then moves the clock the given number of times, with the
    // same expectation after every move.
    struct Step {
        const char* what;
        std::function<void()> change;  // before the clock moves
        std::chrono::milliseconds period;
        int times;
        bool refreshes;
    };
    auto connected = [&rig](bool on) { return [&rig, on] { rig.services_.connected->store(on); }; };
    // UiVisibleFlag is shared by the whole process and not part of the rig. The last step that
    // touches it sets it back to true, so later tests find the UI visible.
    auto visible = [](bool on) { return [on] { UiVisibleFlag.store(on); }; };
    // While idle the poll wakes every 200 ms to look at both flags. When both are set it waits 1
    // s, looks at the connection again and only then asks. That is why hiding the window during
    // the wait still allows one refresh, while disconnecting during it allows none.
    const Step steps[] = {
        {"disconnected", [] {}, 200ms, 5, false},
        {"connected: the flag is seen, then the 1 s wait", connected(true), 200ms, 1, false},
        {"first refresh", [] {}, 1000ms, 1, true},
        {"hidden after the visibility test: the refresh still runs", visible(false), 1000ms, 1, true},
        {"hidden", [] {}, 200ms, 5, false},
        {"shown: the flag is seen, then the 1 s wait", visible(true), 200ms, 1, false},
        {"refresh again", [] {}, 1000ms, 1, true},
        {"disconnected during the wait: nothing is asked", connected(false), 1000ms, 1, false},
        {"one pause, then disconnected", [] {}, 200ms, 5, false},
    };
    rig.run_in_thread([&rig] { runtime_poll_job(rig.context_); });
    // The poll has to be in its first wait before the clock moves, or the first advance would have
    // nothing to wake.
    ASSERT_TRUE(rig.clock_->wait_for_waits(1));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (int i = 0; i < step.times; ++i) {
            rig.mark_frames();
            // Returns once the poll has reached its next wait, so the commands of this round are
            // complete when they are compared.
            rig.clock_->advance(step.period);
            EXPECT_EQ(rig.sent(), step.refreshes ? refresh : Commands{});
        }
    }
    // Nothing in this test wrote the cell or the model directly, so both values come from the
    // poll.
    EXPECT_TRUE(rig.state_->system_proxy_on.peek());
    EXPECT_EQ(rig.state_->ui_model.peek().run_mode, "PROXY");
    rig.finish_threads();
    using std::chrono::milliseconds;
    // Each group of six is one wait already begun plus the five that follow the five clock moves.
    // The 1000 ms pairs are the wait before a refresh and the one begun right after it.
    const std::vector<milliseconds> expected = {
        200ms,  200ms, 200ms, 200ms, 200ms,  200ms,  // disconnected
        1000ms, 1000ms,                              // the first refresh, then the next
        200ms,  200ms, 200ms, 200ms, 200ms,  200ms,  // hidden
        1000ms, 1000ms,                              // shown: a refresh, then the next
        200ms,  200ms, 200ms, 200ms, 200ms,  200ms,  // the pause, then disconnected
    };
    EXPECT_EQ(rig.clock_->periods(), expected);
}

// A configuration task that reloads the model while the poll waits for the helper keeps its
// lists: the poll writes only the runtime fields into the model as it is then.
TEST(ConnectionTaskTest, RuntimePollKeepsListsWrittenBetweenItsReadAndItsWrite) {
    TaskRig rig;
    rig.install_helper();
    rig.set_engine(false, true);
    rig.services_.connected->store(true);
    // Gives the model a second list besides the rule sets, which the poll has to leave alone as
    // well.
    rig.services_.latency_results->rows = {{.proxy_id = 3, .has_latency = true, .latency_ms = 40, .error = {}}};
    // Only the next status reply is held. The one asked for by refresh_model below is answered at
    // once, so the test thread does not block on it.
    rig.hold_next("status");
    rig.run_in_thread([&rig] { runtime_poll_job(rig.context_); });
    ASSERT_TRUE(rig.clock_->wait_for_waits(1));
    // Due: the poll reads the (empty) model and asks for the status, which is held.
    const std::size_t frames = rig.fake_->frames().size();
    // Runs on its own thread, because advance returns only when the poll waits again, and that
    // can't happen while its status reply is held.
    rig.run_in_thread([&rig] { rig.clock_->advance(1000ms); });
    // Once the new frame has arrived the poll has read the old model, so the rule set added next
    // falls between its read and its write.
    ASSERT_TRUE(rig.fake_->wait_for_frames(frames + 1));
    ASSERT_TRUE(rig.store().add_ruleset("Streaming"));
    refresh_model(rig.context_);  // what a configuration task ends with
    ASSERT_TRUE(rig.has_ruleset(rig.state_->ui_model.peek(), "Streaming"));
    rig.fake_->release_deferred(false);
    ASSERT_TRUE(rig.clock_->wait_for_waits(2));  // the poll waits for its next turn

    const UiModel after = rig.state_->ui_model.peek();
    EXPECT_TRUE(rig.has_ruleset(after, "Streaming"));
    EXPECT_EQ(after.run_mode, "TUN");
    EXPECT_EQ(after.device_name, "tun0");
    // Every runtime field came from the poll's refresh, the lists from the snapshot.
    UiModel expected = refresh_ui_model(rig.services_);
    // Nothing has changed in the engine or the store since the poll, so a complete refresh must
    // give exactly the model the poll left behind.
    EXPECT_EQ(after, expected);
    rig.finish_threads();
}

// A poll whose status reply was taken before a disconnect (and a connect in other modes)
// writes nothing from it: the cells keep what the later tasks wrote, and no diagnostics are
// asked for.
TEST(ConnectionTaskTest, RuntimePollDropsRepliesTakenBeforeADisconnect) {
    struct Case {
        const char* name;
        std::function<void(TaskRig&)> change;  // while the poll's reply is held
        const char* run_mode;
    };
    // In the last two cases the connected flag is set again, or was never cleared, by the time the
    // reply arrives. Looking at the flag alone would let the old status through, so the poll has
    // to notice that a mode changed in between.
    const Case cases[] = {
        {"disconnect", [](TaskRig& rig) { disconnect_job(rig.context_); }, "IDLE"},
        {"disconnect, then connect again in TUN mode",
         [](TaskRig& rig) {
             disconnect_job(rig.context_);
             write_file(rig.config_dir_ / kPrefFile, R"({"http": false, "tun": true})");
             connect_job(rig.context_);
         },
         "TUN"},
        {"the system proxy switched off in the settings", [](TaskRig& rig) { system_proxy_job(rig.context_, false); },
         "IDLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        // Connected as HTTP proxy, which the held reply goes on saying.
        rig.set_engine(true, false);
        // Set before the poll starts, so its first wait is already the 1 s one and a single
        // release brings it to the status request.
        rig.services_.connected->store(true);
        rig.state_->system_proxy_on.write(true);
        // Done before hold_next, or this refresh would take the hold meant for the poll and block
        // the test.
        refresh_model(rig.context_);
        DiagnosticsModel shown;
        // A marker value: any diagnostics written by the poll would replace it, and the check at
        // the end looks for 99.
        shown.fake_dns_count = 99;
        rig.state_->diagnostics.write(shown);
        rig.hold_next("status");
        rig.run_in_thread([&rig] { runtime_poll_job(rig.context_); });
        ASSERT_TRUE(rig.clock_->wait_for_waits(1));
        const std::size_t frames = rig.fake_->frames().size();
        // Unlike advance, this does not wait for the poll to come back, so the test thread can go
        // on while the reply is held.
        rig.clock_->release(1000ms);
        // Kept in a variable and asserted only after the reply is released, so a failure here does
        // not leave the poll stuck on it.
        const bool held = rig.fake_->wait_for_frames(frames + 1);  // the poll's status, held

        c.change(rig);
        // What the later tasks left behind. The poll must not alter any of it, so the whole model
        // is compared again at the end.
        const UiModel after_tasks = rig.state_->ui_model.peek();
        rig.mark_frames();
        rig.fake_->release_deferred(false);
        ASSERT_TRUE(held);
        ASSERT_TRUE(rig.clock_->wait_for_waits(2));  // the poll's round is over

        EXPECT_EQ(after_tasks.run_mode, c.run_mode);
        EXPECT_EQ(rig.state_->ui_model.peek().run_mode, c.run_mode);
        EXPECT_EQ(rig.state_->ui_model.peek(), after_tasks);
        EXPECT_FALSE(rig.state_->system_proxy_on.peek());
        EXPECT_EQ(rig.state_->diagnostics.peek().fake_dns_count, 99u);
        // The held status says that the proxy runs, so the poll still asks for the two counters to
        // finish its runtime read. It then drops the result, and no diagnostics commands follow.
        EXPECT_EQ(rig.sent(), (Commands{"traffic_stats", "fake_dns_count"}));
        rig.finish_threads();
    }
}

TEST(ConnectionTaskTest, UpdateMirrorCopiesTheStateWhenItChanges) {
    TaskRig rig;
    rig.run_in_thread([&rig] { update_mirror_job(rig.context_); });
    ASSERT_TRUE(rig.clock_->wait_for_waits(1));
    EXPECT_EQ(rig.state_->update_mirror.peek(), UpdateState{});
    // Changes the shared state while the job sleeps. Nothing wakes the job, so the mirror follows
    // only at the next turn of the clock.
    rig.services_.update->modify([](UpdateState& s) { s.checking = true; });
    rig.clock_->advance(2000ms);
    EXPECT_TRUE(rig.state_->update_mirror.peek().checking);
    rig.finish_threads();
    // The period stays the same whether or not a turn found a change.
    for (auto period : rig.clock_->periods()) EXPECT_EQ(period, 2000ms);
}

}  // namespace
}  // namespace desktop::testing
