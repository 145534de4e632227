// The root view's onboarding, status page, panel toggle and HUD over model fixtures, read
// from the mounted tree; and the texts the status page computes at their edges.

#include <glib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/views/status_page.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using views::testing::WindowHarness;
using views::testing::model_with_profile;
using desktop::UiModel;

namespace {

TEST(StatusTextTest, RatesRoundHalfToEvenAndSwitchUnitAtOneMebibyte) {
    struct Case {
        std::uint64_t bps;
        views::RateText shown;
    };
    const std::vector<Case> cases = {
        {0, {"0", "KB/s"}},
        {511, {"0", "KB/s"}},
        {2560, {"2", "KB/s"}},  // 2.5: the tie goes to the even digit
        {3584, {"4", "KB/s"}},  // 3.5
        {1048575, {"1024", "KB/s"}},
        {1048576, {"1.00", "MB/s"}},
        {1179648, {"1.12", "MB/s"}},  // exactly 1.125
        {1574961, {"1.50", "MB/s"}},
        {1048576ull * 5000, {"5000.00", "MB/s"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(views::rate_text(c.bps), c.shown) << c.bps;
    }
}

TEST(StatusTextTest, BannerHidesHelperConnectionErrorsAndCutsOnACharacterBoundary) {
    const std::string ascii140(140, 'e');
    const std::string ascii200(200, 'e');
    std::string chinese;  // 50 characters of 3 bytes: the 140-byte mark falls inside the 47th
    for (int i = 0; i < 50; ++i) {
        chinese += "连";
    }
    struct Case {
        std::optional<std::string> error;
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"cannot reach the host bridge", std::nullopt},
        {"connect to helper socket failed", std::nullopt},
        {"open vpn.db: No such file or directory", std::nullopt},
        {"snapshot failed: disk I/O error", "snapshot failed: disk I/O error"},
        {ascii140, ascii140},
        {ascii200, ascii140 + "…"},
        {chinese, chinese.substr(0, 138) + "…"},
    };
    for (const auto& c : cases) {
        const auto shown = views::banner_text(c.error);
        EXPECT_EQ(shown, c.shown) << c.error.value_or("(none)");
        if (shown) {
            EXPECT_TRUE(g_utf8_validate(shown->data(), static_cast<gssize>(shown->size()), nullptr));
        }
    }
    // A two-byte character across the mark, and a four-byte one ending exactly on it.
    EXPECT_EQ(views::utf8_prefix(std::string(139, 'a') + "é", 140), std::string(139, 'a'));
    EXPECT_EQ(views::utf8_prefix(std::string(136, 'a') + "😀" + "b", 140), std::string(136, 'a') + "😀");
}

TEST(RootViewTest, OnboardingShowsUntilAProfileExistsOrTheUserSkips) {
    WindowHarness h(/*has_profiles_at_start=*/false);
    // A start without profiles plays the entrance animation.
    ASSERT_NE(h.by_class("z-arc-ball"), nullptr);
    const auto* shell = h.by_class("z-shell");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(WindowHarness::child_classes(*shell), (std::vector<std::string>{"z-main", "z-panel"}));

    const auto* onboarding = h.by_class("z-onboarding");
    ASSERT_NE(onboarding, nullptr);
    struct Child {
        std::string cls;
        std::string delay;
        std::string text;
    };
    const std::vector<Child> expected = {
        {"z-onboarding-anim z-onboarding-title", "80ms", "Zev VPN"},
        {"z-onboarding-anim z-onboarding-sub", "180ms", "导入一份 Surge 配置即可开始"},
        {"z-onboarding-anim z-onboarding-cta", "300ms", "+ 导入 Surge 配置"},
        {"z-onboarding-anim z-onboarding-skip", "400ms", "稍后再说"},
    };
    ASSERT_EQ(onboarding->children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& node = *onboarding->children[i];
        EXPECT_EQ(node.attr(uif::Attr::Class), expected[i].cls);
        EXPECT_EQ(node.props, (std::vector<std::pair<std::string, std::string>>{{"--z-anim-delay", expected[i].delay}}));
        EXPECT_EQ(node.text_content(), expected[i].text);
    }
    EXPECT_EQ(onboarding->children[0]->tag, uif::Tag::Div);
    EXPECT_EQ(onboarding->children[2]->tag, uif::Tag::Button);

    // The call to action opens the import dialog as opened from the status side.
    h.set(h.state().import_origin, desktop::ui::ImportOrigin::Settings);
    h.click(h.by_class("z-onboarding-anim z-onboarding-cta"));
    EXPECT_TRUE(h.state().import_modal_open.peek());
    EXPECT_EQ(h.state().import_origin.peek(), desktop::ui::ImportOrigin::Onboarding);
    ASSERT_NE(h.by_id("status-import-confirm"), nullptr);
    h.set(h.state().import_modal_open, false);

    // "稍后再说" leaves for the status page for good, profiles or not.
    h.click(h.by_class("z-onboarding-anim z-onboarding-skip"));
    EXPECT_EQ(h.by_class("z-onboarding"), nullptr);
    EXPECT_NE(h.by_class("z-status-page"), nullptr);
    EXPECT_NE(h.by_class("z-panel-toggle"), nullptr);

    // Without the skip, the first model with a profile replaces the onboarding.
    WindowHarness loaded(/*has_profiles_at_start=*/true);
    EXPECT_NE(loaded.by_class("z-onboarding"), nullptr);
    EXPECT_EQ(loaded.by_class("z-arc-ball"), nullptr);
    EXPECT_NE(loaded.by_class("z-shell z-no-launch-anim"), nullptr);
    loaded.set_model(model_with_profile());
    EXPECT_EQ(loaded.by_class("z-onboarding"), nullptr);
    EXPECT_NE(loaded.by_class("z-status-page"), nullptr);
}

// One row per state of the status page: what the button, the traffic block, the terminal
// command button and the banner show.
TEST(RootViewTest, StatusPageStates) {
    std::string long_chinese;
    for (int i = 0; i < 60; ++i) {
        long_chinese += "连接失败";  // 12 bytes each
    }
    struct Case {
        std::string name;
        bool system_proxy;
        bool tun;
        bool http_proxy;
        std::uint64_t tx;
        std::uint64_t rx;
        std::uint64_t active;
        std::string status_text;
        std::optional<std::string> error;
        // Expected:
        std::string dot;
        std::string title;
        std::string sub;
        std::string busy;                  // "(none)" when absent
        std::vector<std::string> stats;    // empty when no traffic block
        bool term_button;
        std::string banner;                // "(none)" when absent
    };
    const std::vector<Case> cases = {
        {"disconnected", false, false, false, 0, 0, 0, "", std::nullopt,
         "z-status-dot gray", "未连接", "轻触连接", "(none)", {}, false, "(none)"},
        {"disconnected, local proxy up", false, false, true, 0, 0, 0, "", std::nullopt,
         "z-status-dot gray", "未连接", "轻触连接", "(none)", {}, true, "(none)"},
        {"connecting", false, false, false, 0, 0, 0, "连接中…", std::nullopt,
         "z-status-dot gray", "未连接", "轻触连接", "连接中…", {}, false, "(none)"},
        {"connected, both modes", true, true, true, 2560, 1048576, 42, "已连接", std::nullopt,
         "z-status-dot green", "已连接", "HTTP 代理 + TUN · 轻触断开", "已连接",
         {"↑ 2 KB/s上传", "↓ 1.00 MB/s下载", "42活跃连接"}, true, "(none)"},
        {"connected, proxy only", true, false, true, 3584, 1048575, 0, "", std::nullopt,
         "z-status-dot green", "已连接", "HTTP 代理 · 轻触断开", "(none)",
         {"↑ 4 KB/s上传", "↓ 1024 KB/s下载", "0活跃连接"}, true, "(none)"},
        {"connected, TUN only", false, true, false, 0, 1179648, 7, "", std::nullopt,
         "z-status-dot green", "已连接", "TUN · 轻触断开", "(none)",
         {"↑ 0 KB/s上传", "↓ 1.12 MB/s下载", "7活跃连接"}, false, "(none)"},
        {"failed", false, false, false, 0, 0, 0, "连接失败", long_chinese,
         "z-status-dot gray", "未连接", "轻触连接", "连接失败", {}, false,
         long_chinese.substr(0, 138) + "…"},
        {"hidden helper error", false, false, false, 0, 0, 0, "", std::string("helper socket refused"),
         "z-status-dot gray", "未连接", "轻触连接", "(none)", {}, false, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        UiModel model = model_with_profile();
        model.system_proxy_enabled = c.system_proxy;
        model.tun_running = c.tun;
        model.http_proxy_running = c.http_proxy;
        model.tx_bps = c.tx;
        model.rx_bps = c.rx;
        model.active_connections = c.active;
        model.snapshot_error = c.error;
        h.set_model(model);
        h.set(h.state().status_text, c.status_text);

        const auto* button = h.by_class("z-status-button");
        ASSERT_NE(button, nullptr);
        std::vector<std::string> button_children = {c.dot, "z-status-title", "z-status-sub"};
        if (c.busy != "(none)") {
            button_children.push_back("z-status-busy");
        }
        EXPECT_EQ(WindowHarness::child_classes(*button), button_children);
        EXPECT_EQ(h.text_of_class("z-status-title"), c.title);
        EXPECT_EQ(h.text_of_class("z-status-sub"), c.sub);
        EXPECT_EQ(h.text_of_class("z-status-busy"), c.busy);

        std::vector<std::string> stats;
        if (const auto* block = h.by_class("z-stats")) {
            for (const auto& stat : block->children) {
                EXPECT_EQ(WindowHarness::child_classes(*stat),
                          (std::vector<std::string>{"z-stat-value", "z-stat-label"}));
                stats.push_back(stat->text_content());
            }
        }
        EXPECT_EQ(stats, c.stats);

        const auto* term = h.by_class("z-term-copy");
        EXPECT_EQ(term != nullptr, c.term_button);
        if (term != nullptr) {
            EXPECT_EQ(term->attr(uif::Attr::Title), views::kTerminalProxyCommand);
            EXPECT_EQ(term->text_content(), "复制终端代理命令");
        }
        const auto* banner = h.by_class("z-banner red");
        EXPECT_EQ(h.text_of_class("z-banner red"), c.banner);
        if (banner != nullptr) {
            EXPECT_EQ(banner->attr(uif::Attr::Title), c.error);
        }

        // The click carries the state this render showed.
        h.click(button);
        EXPECT_EQ(h.recorded().toggles, (std::vector<bool>{c.system_proxy || c.tun}));
    }
}

TEST(RootViewTest, TerminalCommandCopiesTheCommandAndKeepsItsCopiedLabel) {
    WindowHarness h;
    UiModel model = model_with_profile();
    model.http_proxy_running = true;
    h.set_model(model);
    h.click(h.by_class("z-term-copy"));
    EXPECT_EQ(h.recorded().copies, (std::vector<std::string>{std::string(views::kTerminalProxyCommand)}));
    EXPECT_EQ(h.text_of_class("z-term-copy"), "已复制");
    // The button goes with the local proxy and comes back still saying so.
    model.http_proxy_running = false;
    h.set_model(model);
    EXPECT_EQ(h.by_class("z-term-copy"), nullptr);
    model.http_proxy_running = true;
    h.set_model(model);
    EXPECT_EQ(h.text_of_class("z-term-copy"), "已复制");
}

TEST(RootViewTest, PanelToggleFlipsThePanelAndShowsTheUpdateDotOnlyWhenClosed) {
    WindowHarness h;
    h.set_model(model_with_profile());
    desktop::UpdateState update;
    update.latest = desktop::UpdateManifest{.version = "999.0.0"};
    h.set(h.state().update_mirror, update);

    const auto* toggle = h.by_class("z-panel-toggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->attr(uif::Attr::Title), "展开");
    EXPECT_EQ(toggle->text_content(), "···");
    EXPECT_EQ(WindowHarness::child_classes(*toggle), (std::vector<std::string>{"z-update-dot"}));
    EXPECT_EQ(h.by_class("z-update-dot")->attr(uif::Attr::Title), "有新版本");
    EXPECT_NE(h.by_class("z-panel"), nullptr);

    h.click(toggle);
    EXPECT_TRUE(h.state().panel_open.peek());
    toggle = h.by_class("z-panel-toggle open");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->attr(uif::Attr::Title), "收起");
    EXPECT_EQ(h.by_class("z-update-dot"), nullptr);
    EXPECT_NE(h.by_class("z-panel open"), nullptr);
    h.click(toggle);
    EXPECT_FALSE(h.state().panel_open.peek());

    // A failed check or a failed install hides the dot.
    update.last_error = "HTTP 500";
    h.set(h.state().update_mirror, update);
    EXPECT_EQ(h.by_class("z-update-dot"), nullptr);
    update.last_error.reset();
    update.install = desktop::install_phase::Failed{"disk full"};
    h.set(h.state().update_mirror, update);
    EXPECT_EQ(h.by_class("z-update-dot"), nullptr);
}

TEST(RootViewTest, HudLayerShowsTheMessageInItsKind) {
    WindowHarness h;
    EXPECT_EQ(h.by_class("hud-layer"), nullptr);
    const std::vector<std::pair<desktop::HudKind, std::string>> kinds = {
        {desktop::HudKind::Progress, "hud busy"}, {desktop::HudKind::Success, "hud success"}, {desktop::HudKind::Failure, "hud error"}};
    for (const auto& [kind, cls] : kinds) {
        h.set(h.state().hud, std::optional<desktop::HudMessage>(desktop::HudMessage{"导入中 <b>", 1, kind}));
        const auto* box = h.by_class(cls);
        ASSERT_NE(box, nullptr) << cls;
        EXPECT_EQ(box->attr(uif::Attr::Role), "status");
        EXPECT_EQ(WindowHarness::child_classes(*box), (std::vector<std::string>{"hud-indicator", "hud-message"}));
        EXPECT_EQ(box->text_content(), "导入中 <b>");
        // The layer is the shell's last child.
        EXPECT_EQ(WindowHarness::child_classes(*h.by_class("z-shell z-no-launch-anim")).back(), "hud-layer");
    }
}

// A model that carries an error has no profiles either: the status page shows it in its
// banner, not the onboarding of a fresh install. Without the error the onboarding is back.
TEST(RootViewTest, ASnapshotErrorShowsTheStatusPageNotTheOnboarding) {
    struct Case {
        const char* name;
        std::optional<std::string> error;
        bool onboarding;
        std::string banner;  // "(none)" when absent
    };
    // What the store answers for a vpn.db that is not a database.
    const std::string unreadable = "Failed to open config: Run migration error lock database failed: file is not a database";
    const std::vector<Case> cases = {
        {"the store cannot be read", unreadable, false, unreadable},
        {"an error the banner leaves out", std::string("open vpn.db: No such file or directory"), false, "(none)"},
        {"a fresh install", std::nullopt, true, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h(/*has_profiles_at_start=*/false);
        UiModel model;
        model.snapshot_error = c.error;
        h.set_model(model);
        EXPECT_EQ(h.by_class("z-onboarding") != nullptr, c.onboarding);
        EXPECT_EQ(h.by_class("z-status-page") != nullptr, !c.onboarding);
        EXPECT_EQ(h.by_class("z-panel-toggle") != nullptr, !c.onboarding);
        EXPECT_EQ(h.text_of_class("z-banner red"), c.banner);
    }
}

// The window's first tasks cannot start: the first one's failure shows in the banner of the
// status page, the other two are dropped.
TEST(RootViewTest, InitialLoadThatCannotStartShowsItsErrorInTheBanner) {
    WindowHarness h;
    ASSERT_NE(h.by_class("z-onboarding"), nullptr);
    auto context = views::window_task_context(desktop::DesktopServices{}, h.state());
    std::vector<std::string> asked;
    context.start_thread = [&asked](std::string name, desktop::TaskBody) -> common::Result<void> {
        asked.push_back(std::move(name));
        return common::fail("Resource temporarily unavailable");
    };
    views::start_window_tasks(context);
    h.settle();
    EXPECT_EQ(asked, (std::vector<std::string>{"zev-ui-initial-ui-load", "zev-ui-runtime-poll", "zev-ui-update-mirror"}));
    EXPECT_EQ(h.text_of_class("z-banner red"), "failed to start background task: Resource temporarily unavailable");
    EXPECT_EQ(h.by_class("z-onboarding"), nullptr);
}

}  // namespace
