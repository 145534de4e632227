#pragma once
// What the real-window tests share: a task clock the test stops to end the window's endless
// tasks, a service manager that reports the helper enabled, and the window itself: the root
// view in a real WebKitGTK window whose helper client speaks to the fake helper.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "desktop/helper_client/tun_client.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/views/root_view.hpp"
#include "desktop/window_driver/window_driver.hpp"
#include "shell/fake_helper/fake_helper.hpp"
#include "shell/helper_client/service_manager.hpp"
#include "shell/host_bridge/shared_client.hpp"

namespace desktop::views::testing {

// Waits as the system clock does, until stopped: then every wait ends at once and the
// window's endless tasks return.
class StoppableClock final : public TaskClock {
public:
    bool sleep_for(std::chrono::milliseconds period) override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, period, [&] { return stopped_; });
        return !stopped_;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

class EnabledService final : public shell::ServiceManager {
public:
    shell::ServiceStatus status() override { return shell::ServiceStatus::Enabled; }
    common::Result<void> register_service() override { return {}; }
};

// Waits until every animation that ends has ended (the entrance of the window and of the
// onboarding), so that a click lands where the element stays; false after 20 s.
inline bool wait_for_stillness(ui_framework::WebKitHost& host) {
    return window_driver::pump_until(
        [&] {
            return window_driver::evaluate(
                       host, "String(document.getAnimations().every(a => a.playState === 'finished' ||"
                             " a.effect.getComputedTiming().iterations === Infinity))") == "true";
        },
        std::chrono::seconds(20));
}

struct RealWindowOptions {
    // The fake helper's socket and the configuration directory ("config") go here.
    std::filesystem::path dir;
    shell::fake_helper::Handler answer;
    bool has_profiles_at_start = true;
    // Opens the helper session first, as the shell's install check at start-up does.
    bool open_session = false;
    std::shared_ptr<SharedUpdateState> update = std::make_shared<SharedUpdateState>();
    // How the settings' update buttons fetch and install.
    InstallOptions updates;
};

// The window as the application shows it (1100 × 720), over the fake helper and a real store
// in the test's folder; its page is loaded once `open` returns. Opened and closed on the GTK
// main thread, under the test's virtual desktop.
class RealWindow {
public:
    static common::Result<std::unique_ptr<RealWindow>> open(RealWindowOptions options) {
        using namespace std::chrono_literals;
        std::unique_ptr<RealWindow> window(new RealWindow);
        auto fake = shell::fake_helper::FakeHelper::start(options.dir / "helper.sock");
        if (!fake) return std::unexpected(fake.error());
        window->helper_ = std::move(*fake);
        window->helper_->set_handler(std::move(options.answer));
        shell::HelperClientOptions client;
        client.socket_path = window->helper_->socket_path();
        client.server_uid = ::geteuid();
        client.service_manager = std::make_shared<EnabledService>();
        shell::replace_shared_helper_client(std::move(client));
        if (options.open_session) {
            std::promise<std::string> installed;
            shell::shared_helper_client().install([&](std::string reply) { installed.set_value(std::move(reply)); });
            auto reply = installed.get_future();
            if (reply.wait_for(20s) != std::future_status::ready) return common::fail("the install check never ended");
            if (const std::string text = reply.get(); text.find("\"ok\":true") == std::string::npos) {
                return common::fail("the install check failed: " + text);
            }
        }

        window->config_dir_ = options.dir / "config";
        DesktopServices services;
        services.config_dir = window->config_dir_;
        services.update = std::move(options.update);
        services.client = std::make_shared<TunHelperClient>(window->config_dir_);
        services.has_profiles_at_start = options.has_profiles_at_start;

        window->host_ = ui_framework::WebKitHost::create({.title = "Zev VPN", .width = 1100, .height = 720});
        auto& host = *window->host_;
        window->root_ = ui_framework::Root::create(
            services, root_view_with({.clock = window->clock_, .on_mounted = {}, .updates = std::move(options.updates)}),
            host.root_options());
        auto* root = window->root_.get();
        host.set_message_handler([root](std::string_view message) { root->handle_page_message(message); });
        host.set_page_reset_handler([root] { root->remount(); });
        root->start();
        gtk_widget_show_all(GTK_WIDGET(host.window()));
        if (!window_driver::pump_until([&] { return host.page_loaded(); }, 30s)) return common::fail("the page never loaded");
        return window;
    }

    ~RealWindow() { (void)close(); }

    // The window goes and its tasks end; false when one still runs 20 s later. Nothing of it
    // outlives the test.
    bool close() {
        if (!root_) return true;
        root_->end();
        root_.reset();
        host_.reset();
        clock_->stop();
        const bool ended = window_driver::pump_until([&] { return clock_.use_count() == 1; }, std::chrono::seconds(20));
        shell::replace_shared_helper_client(shell::HelperClientOptions{});
        return ended;
    }

    ui_framework::WebKitHost& host() { return *host_; }
    shell::fake_helper::FakeHelper& helper() { return *helper_; }
    const std::filesystem::path& config_dir() const { return config_dir_; }

private:
    RealWindow() = default;

    std::unique_ptr<shell::fake_helper::FakeHelper> helper_;
    std::filesystem::path config_dir_;
    std::shared_ptr<StoppableClock> clock_ = std::make_shared<StoppableClock>();
    std::unique_ptr<ui_framework::WebKitHost> host_;
    std::unique_ptr<ui_framework::Root> root_;
};

}  // namespace desktop::views::testing
