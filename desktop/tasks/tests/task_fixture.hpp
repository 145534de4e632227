#pragma once
// The rig of the task tests: a real store in a temporary configuration directory, the fake
// helper behind the real helper client (recording every frame and acting as a small engine
// whose system proxy and TUN follow the commands), the root view's cells, a clock moved by
// hand and thread starts the test can join or refuse.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/helper_client/tun_client.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/ui/ui_state.hpp"
#include "desktop/ui_framework/headless.hpp"
#include "desktop/ui_framework/root.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "shell/fake_helper/fake_helper.hpp"
#include "shell/fake_helper/fixed_service_manager.hpp"
#include "shell/helper_client/service_manager.hpp"
#include "shell/host_bridge/shared_client.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace desktop::testing {

using namespace std::chrono_literals;

// A clock that moves only when the test says so. Every wait is recorded; a stopped clock
// ends the waits at once and makes the loops return.
class ManualClock final : public TaskClock {
public:
    bool sleep_for(std::chrono::milliseconds period) override {
        std::unique_lock lock(mutex_);
        const auto deadline = now_ + period;
        periods_.push_back(period);
        ++sleeping_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopped_ || now_ >= deadline; });
        --sleeping_;
        return !stopped_;
    }

    // Waits until `count` waits have begun and one of them is still waiting.
    bool wait_for_waits(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return periods_.size() >= count && sleeping_ > 0; });
    }
    // Moves the time on and returns once the loop is waiting again.
    void advance(std::chrono::milliseconds by) {
        const std::size_t waits = release(by);
        ASSERT_TRUE(wait_for_waits(waits + 1)) << "the task did not wait again";
    }
    // Moves the time on and returns at once; the number of waits begun before.
    std::size_t release(std::chrono::milliseconds by) {
        std::size_t waits = 0;
        {
            std::lock_guard lock(mutex_);
            now_ += by;
            waits = periods_.size();
        }
        changed_.notify_all();
        return waits;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::chrono::milliseconds> periods() {
        std::lock_guard lock(mutex_);
        return periods_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::milliseconds now_{0};
    std::vector<std::chrono::milliseconds> periods_;
    int sleeping_ = 0;
    bool stopped_ = false;
};

// Starts task threads the test can join, holds them for the test to run itself (so it sees
// the cells as the starter left them), or refuses them as a system out of threads would.
class TaskStarts {
public:
    ThreadStarter starter() {
        return [this](std::string name, TaskBody body) -> common::Result<void> {
            std::lock_guard lock(mutex_);
            names_.push_back(name);
            if (refusal_) return common::fail(*refusal_);
            if (hold_) {
                held_.push_back(std::move(body));
            } else {
                threads_.emplace_back(std::move(body));
            }
            return {};
        };
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void refuse(std::string error) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }
    // Runs the `index`-th held task on the calling thread; it may start others.
    void run(std::size_t index) {
        TaskBody body;
        {
            std::lock_guard lock(mutex_);
            body = std::move(held_.at(index));
        }
        body();
    }
    // Runs every task held now, in order.
    void run_all() {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            count = held_.size();
        }
        for (std::size_t i = 0; i < count; ++i) run(i);
    }
    // Joins every thread, those that tasks start meanwhile included.
    void join() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty()) return;
            for (auto& thread : threads) thread.join();
        }
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::thread> threads_;
    std::vector<TaskBody> held_;
    bool hold_ = false;
    std::optional<std::string> refusal_;
};

// The value types of the root view's cells, with stand-ins where the tasks write nothing.
struct CellTypes {
    using UiModel = desktop::UiModel;
    using DiagnosticsModel = desktop::DiagnosticsModel;
    using HudMessage = desktop::HudMessage;
    using UpdateState = desktop::UpdateState;
    using RuleCandidate = std::string;
    using ConnectionFilter = desktop::ConnectionFilter;
    using ConnectionSortMode = int;
    using ConnectionRow = desktop::ConnectionRow;
    using RuleChipType = desktop::RuleChipType;
};
using State = ui::UiState<CellTypes>;
using ModalCells = ui::RuleModalCells<CellTypes>;

// The fake helper as a small engine: its system proxy and TUN follow the commands, "status"
// reports them; a test can fail, script or hold a command. Answers on the helper's thread.
class FakeEngine {
public:
    shell::fake_helper::Reply answer(const shell::fake_helper::Frame& frame) {
        using desktop_helper_ipc::write_response;
        auto request = desktop_helper_ipc::read_request(frame.json);
        if (!request) return {shell::fake_helper::contract_reply(frame, 2)};
        const std::string name(desktop_helper_ipc::command_name(*request));
        std::lock_guard lock(mutex_);
        shell::fake_helper::Reply reply;
        if (auto failure = failures_.find(name); failure != failures_.end()) {
            reply.json = write_response(HelperResponse::failure(failure->second));
        } else if (auto scripted = scripted_.find(name); scripted != scripted_.end()) {
            reply.json = write_response(scripted->second);
        } else if (auto* set = std::get_if<HelperRequest::SetSystemProxy>(&request->command)) {
            system_proxy_ = set->enabled;
            reply.json = write_response(HelperResponse::success("System proxy updated"));
        } else if (name == "start_tun" || name == "stop_tun" || name == "status") {
            if (name != "status") tun_ = name == "start_tun";
            reply.json = write_response(HelperResponse::success(name).with_status(
                {tun_, system_proxy_ || tun_, system_proxy_, tun_ ? device_ : std::nullopt}));
        } else {
            reply.json = shell::fake_helper::contract_reply(frame, 2);
        }
        if (hold_next_ == name) {
            hold_next_.clear();
            reply.defer = true;
        }
        return reply;
    }

    void set_state(bool system_proxy, bool tun) {
        std::lock_guard lock(mutex_);
        system_proxy_ = system_proxy;
        tun_ = tun;
    }
    void fail_command(const std::string& command, const std::string& message) {
        std::lock_guard lock(mutex_);
        failures_[command] = message;
    }
    void script_reply(const std::string& command, HelperResponse reply) {
        std::lock_guard lock(mutex_);
        scripted_[command] = std::move(reply);
    }
    void report_device(std::optional<std::string> device) {
        std::lock_guard lock(mutex_);
        device_ = std::move(device);
    }
    void hold_next(const std::string& command) {
        std::lock_guard lock(mutex_);
        hold_next_ = command;
    }

private:
    std::mutex mutex_;
    bool system_proxy_ = false;
    bool tun_ = false;
    std::optional<std::string> device_ = "tun0";
    std::map<std::string, std::string> failures_;
    std::map<std::string, HelperResponse> scripted_;
    std::string hold_next_;
};

// The commands of `frames` from `from` on; "set_system_proxy" shows its wanted state.
inline std::vector<std::string> sent_commands(const std::vector<shell::fake_helper::Frame>& frames,
                                              std::size_t from = 0) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < frames.size(); ++i) {
        auto request = desktop_helper_ipc::read_request(frames[i].json);
        if (!request) {
            names.push_back("?");
        } else if (auto* set = std::get_if<HelperRequest::SetSystemProxy>(&request->command)) {
            names.push_back(set->enabled ? "set_system_proxy on" : "set_system_proxy off");
        } else {
            names.emplace_back(desktop_helper_ipc::command_name(*request));
        }
    }
    return names;
}

// One fresh rig per test or per table case: its own configuration directory and helper.
class TaskRig {
public:
    TaskRig() {
        fake_ = shell::fake_helper::FakeHelper::start(sockets_.path() / "helper.sock").value();
        fake_->set_handler([this](const shell::fake_helper::Frame& frame) { return engine_.answer(frame); });
        use_service(shell::ServiceStatus::Enabled);

        root_ = ui_framework::Root::create(
            0,
            [this](ui_framework::Render& r) {
                state_ = &r.once<State>([&] { return State::create(r.cells()); });
                modal_ = &r.once<ModalCells>([&] { return ModalCells::create(r.cells()); });
                return std::vector<ui_framework::Node>{};
            },
            host_.root_options());
        root_->start();

        services_.config_dir = config_dir_;
        services_.update = std::make_shared<SharedUpdateState>();
        services_.client = std::make_shared<TunHelperClient>(config_dir_);
        context_.services = services_;
        context_.cells = TaskCells::from(*state_);
        context_.clock = clock_;
        context_.start_thread = threads_.starter();
    }

    ~TaskRig() {
        clock_->stop();
        threads_.join();
        UiVisibleFlag.store(true);
        root_->end();
        shell::replace_shared_helper_client(shell::HelperClientOptions{});
        fake_.reset();
    }
    TaskRig(const TaskRig&) = delete;
    TaskRig& operator=(const TaskRig&) = delete;

    void use_service(shell::ServiceStatus status) {
        shell::HelperClientOptions options;
        options.socket_path = sockets_.path() / "helper.sock";
        options.server_uid = ::geteuid();
        options.service_manager = std::make_shared<shell::fake_helper::FixedServiceManager>(status);
        shell::replace_shared_helper_client(std::move(options));
    }

    // The helper's connection opens with the install check, as after a first "connect".
    void install_helper() {
        ASSERT_TRUE(services_.client->install_helper());
        mark_frames();
    }
    // The commands the helper received since the last mark; "set_system_proxy" shows its
    // wanted state.
    std::vector<std::string> sent() { return sent_commands(fake_->frames(), frames_mark_); }
    void mark_frames() { frames_mark_ = fake_->frames().size(); }

    // The engine's state as the fake helper keeps it.
    void set_engine(bool system_proxy, bool tun) { engine_.set_state(system_proxy, tun); }
    // `command` is answered with "ok" false and `message`.
    void fail_command(const std::string& command, const std::string& message) { engine_.fail_command(command, message); }
    // `command` is answered with `reply` as it is.
    void script_reply(const std::string& command, HelperResponse reply) { engine_.script_reply(command, std::move(reply)); }
    void report_device(std::optional<std::string> device) { engine_.report_device(std::move(device)); }
    // The next `command` is held until `fake_->release_deferred`.
    void hold_next(const std::string& command) { engine_.hold_next(command); }

    vpn_config::ConfigManager store() { return vpn_config::ConfigManager::open(config_dir_).value(); }

    // Runs `body` on a thread the rig joins when it ends, after stopping the clock.
    void run_in_thread(TaskBody body) { ASSERT_TRUE(threads_.starter()("test", std::move(body))); }
    // Stops the clock and waits for every thread.
    void finish_threads() {
        clock_->stop();
        threads_.join();
    }
    bool has_ruleset(const UiModel& model, std::string_view name) {
        return std::ranges::any_of(model.rulesets, [&](const auto& set) { return set.name == name; });
    }

    testing_support::TempDir temp_;
    const std::filesystem::path config_dir_ = temp_.path() / "zev";
    testing_support::TempDir sockets_;
    std::unique_ptr<shell::fake_helper::FakeHelper> fake_;
    ui_framework::HeadlessHost host_;
    std::unique_ptr<ui_framework::Root> root_;
    State* state_ = nullptr;
    ModalCells* modal_ = nullptr;
    DesktopServices services_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    TaskStarts threads_;
    UiTaskContext context_;

private:
    FakeEngine engine_;
    std::size_t frames_mark_ = 0;
};

}  // namespace desktop::testing
