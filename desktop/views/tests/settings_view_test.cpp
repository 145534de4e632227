// The settings view over model fixtures: the profile rows with masked subscription URLs, the
// switches and what they start, the no-proxy text seeded once from the first loaded snapshot,
// every update state with its phase texts, and the advanced section.

#include "desktop/views/settings_view.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_fixtures.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
namespace phase = desktop::install_phase;
using desktop::ui::PanelTabId;
using views::testing::by_class_text;
using views::testing::inside;
using views::testing::WindowHarness;

namespace {

desktop::UiModel settings_model() {
    desktop::UiModel model;
    model.snapshot_loaded = true;
    model.profiles = {
        {.id = 1, .name = "home", .subscribe_url = "https://user:s3cret@sub.example/link?token=abc#x"},
        {.id = 2, .name = "local-file"},
    };
    return model;
}

// The rows of the section after the label `label`, as "title|sub|buttons".
std::vector<std::string> section_rows(WindowHarness& h, std::string_view label) {
    const auto* l = h.root().find_first([&](const uif::MountedNode& n) {
        return n.attr(uif::Attr::Class).value_or("").starts_with("z-section-label") && n.text_content() == label;
    });
    if (l == nullptr) return {"(no label)"};
    const auto& siblings = l->parent->children;
    for (std::size_t i = 0; i + 1 < siblings.size(); ++i) {
        if (siblings[i].get() != l) continue;
        std::vector<std::string> rows;
        for (const auto& row : siblings[i + 1]->children) {
            std::string text;
            for (const auto& part : row->children) {
                if (!text.empty()) text += "|";
                if (part->attr(uif::Attr::Class) == "z-row-content") {
                    for (const auto& line : part->children) text += (text.empty() || text.ends_with("|") ? "" : "/") + line->text_content();
                } else {
                    text += part->text_content();
                }
            }
            rows.push_back(text);
        }
        return rows;
    }
    return {"(no section)"};
}

TEST(SettingsViewTest, ProfileRowsMaskSubscriptionSecretsAndStartTheirTasks) {
    WindowHarness h;
    views::testing::open_tab(h, settings_model(), PanelTabId::Settings);
    EXPECT_EQ(section_rows(h, "配置"),
              (std::vector<std::string>{"home/https://***@sub.example/link?***#x|刷新|删除", "local-file/本地|刷新|删除",
                                        "+ 导入配置"}));
    // The stored URL is not touched.
    EXPECT_EQ(h.state().ui_model.peek().profiles[0].subscribe_url, "https://user:s3cret@sub.example/link?token=abc#x");

    h.click(by_class_text(h, "z-btn-inline", "刷新"));
    h.click(by_class_text(h, "z-btn-inline danger", "删除"));
    EXPECT_EQ(h.recorded().tasks, (std::vector<std::string>{"zev-ui-refresh-profiles", "zev-ui-delete-profile"}));
    h.click(by_class_text(h, "z-row z-row-button", "+ 导入配置"));
    EXPECT_EQ(h.state().import_origin.peek(), desktop::ui::ImportOrigin::Settings);
    EXPECT_TRUE(h.state().import_modal_open.peek());

    desktop::UiModel none = settings_model();
    none.profiles.clear();
    h.set_model(none);
    EXPECT_EQ(section_rows(h, "配置"), (std::vector<std::string>{"未导入配置/导入 Surge 配置以启用代理", "+ 导入配置"}));
}

TEST(SettingsViewTest, MaskedSubscriptionUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://sub.example/link", "https://sub.example/link"},
        {"https://sub.example/api?token=abc&flag=1", "https://sub.example/api?***"},
        {"https://u:p@sub.example:8443/x", "https://***@sub.example:8443/x"},
        {"https://a@b@sub.example?t=1", "https://***@sub.example?***"},
        {"https://sub.example/p#frag?not-a-query", "https://sub.example/p#frag?not-a-query"},
        {"file:///home/u/a.conf", "file:///home/u/a.conf"},
        {"not a url?x", "not a url?x"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(views::masked_subscription_url(url), shown) << url;
}

TEST(SettingsViewTest, SwitchesShowTheirStateAndStartTheirTasks) {
    WindowHarness h;
    desktop::UiModel model = settings_model();
    model.tun_running = true;
    views::testing::open_tab(h, model, PanelTabId::Settings);
    h.set(h.state().launch_at_login, true);
    EXPECT_EQ(section_rows(h, "连接"),
              (std::vector<std::string>{"TUN 模式/系统级流量捕获|", "系统 HTTP 代理/通过 127.0.0.1:1289 转发|",
                                        "开机自动连接/登录后自动建立隧道|"}));
    const auto toggles = [&] {
        std::vector<std::string> out;
        for (const auto* t : h.all_of_class("z-toggle on")) out.push_back(t->parent->text_content());
        return out;
    };
    EXPECT_EQ(toggles(), (std::vector<std::string>{"TUN 模式系统级流量捕获", "开机自动连接登录后自动建立隧道"}));
    for (const std::string title : {"TUN 模式", "系统 HTTP 代理", "开机自动连接"}) {
        const auto* row = by_class_text(h, "z-row-title", title)->parent->parent;
        h.click(row->children.back().get());
    }
    EXPECT_EQ(h.recorded().tasks,
              (std::vector<std::string>{"zev-ui-tun-toggle", "zev-ui-system-proxy", "zev-ui-autostart"}));
    EXPECT_EQ(h.state().status_text.peek(), "Stopping TUN mode...");
}

TEST(SettingsViewTest, NoProxyTextIsSeededOnceFromTheFirstLoadedSnapshot) {
    WindowHarness h;
    desktop::UiModel model = settings_model();
    model.snapshot_loaded = false;
    model.no_proxy_entries = {{.id = 1, .value = "*.local"}, {.id = 2, .value = "10.0.0.0/8"}};
    views::testing::open_tab(h, model, PanelTabId::Settings);
    EXPECT_EQ(h.state().no_proxy_text.peek(), "");
    EXPECT_FALSE(h.state().no_proxy_seeded.peek());

    // The helper never answered (no status); the store's list is shown all the same.
    model.snapshot_loaded = true;
    h.set_model(model);
    EXPECT_EQ(h.state().no_proxy_text.peek(), "*.local\n10.0.0.0/8");
    const auto* area = h.root().find_first([](const uif::MountedNode& n) { return n.tag == uif::Tag::Textarea; });
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->dom_value, "*.local\n10.0.0.0/8");
    EXPECT_EQ(area->attr(uif::Attr::Rows), "6");

    // From now on the text is the user's: reloads do not overwrite it.
    h.input(area, " intranet.corp \n\n");
    model.no_proxy_entries = {{.id = 3, .value = "other"}};
    h.set_model(model);
    EXPECT_EQ(h.state().no_proxy_text.peek(), " intranet.corp \n\n");

    h.click(by_class_text(h, "z-btn-inline", "保存"));
    EXPECT_EQ(h.recorded().tasks, std::vector<std::string>{"zev-ui-save-no-proxy"});
    EXPECT_EQ(h.state().no_proxy_status.peek(), "保存中…");
    EXPECT_EQ(inside(h.by_class("z-row z-row-button-bar"), "z-row-sub")->text_content(), "保存中…");
}

TEST(SettingsViewTest, AboutShowsEveryUpdateState) {
    const desktop::UpdateManifest newer{.version = "999.0.0", .build = 5, .notes = "修复若干问题", .mandatory = true};
    struct Case {
        std::string name;
        desktop::UpdateState update;
        std::vector<std::string> rows;
        bool dot;
    };
    auto with = [](auto change) {
        desktop::UpdateState state;
        change(state);
        return state;
    };
    const std::string current = "当前版本/" + desktop::marketing_label() + "|检查更新";
    const std::vector<Case> cases = {
        {"none", {}, {current}, false},
        {"check failed", with([](auto& s) { s.last_error = "request failed: timeout"; }),
         {current, "检查失败/request failed: timeout"}, false},
        {"checking", with([](auto& s) { s.checking = true; }),
         {"当前版本/" + desktop::marketing_label() + "|检查中…"}, false},
        {"available, mandatory", with([&](auto& s) { s.latest = newer; }),
         {current, "发现新版本 v999.0.0 · build 5 · 必装/准备开始下载…/修复若干问题|安装"}, true},
        {"downloading", with([&](auto& s) {
             s.latest = newer;
             s.latest->mandatory = false;
             s.latest->notes.clear();
             s.install = phase::Downloading{0.426f};
         }),
         {current, "发现新版本 v999.0.0 · build 5/正在下载… 43%"}, true},
        {"installing", with([&](auto& s) {
             s.latest = newer;
             s.install = phase::Installing{};
         }),
         {current, "发现新版本 v999.0.0 · build 5 · 必装/正在安装…/修复若干问题"}, true},
        {"restarting", with([&](auto& s) {
             s.latest = newer;
             s.install = phase::Restarting{};
         }),
         {current, "发现新版本 v999.0.0 · build 5 · 必装/即将重启以完成更新…/修复若干问题"}, true},
        {"failed", with([&](auto& s) {
             s.latest = newer;
             s.install = phase::Failed{"sha256 mismatch"};
         }),
         {current, "发现新版本 v999.0.0 · build 5 · 必装/更新失败：sha256 mismatch/修复若干问题|重试"}, false},
        {"up to date", with([](auto& s) { s.latest = desktop::UpdateManifest{.version = "0.0.1", .build = 2}; }),
         {current, "已是最新/服务端 v0.0.1 · build 2"}, false},
        {"ignored", with([&](auto& s) {
             s.latest = newer;
             s.ignored_versions = {"999.0.0", "998.0"};
         }),
         {current, "已是最新/服务端 v999.0.0 · build 5", "已忽略版本/999.0.0, 998.0|清空"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        views::testing::open_tab(h, settings_model(), PanelTabId::Settings);
        h.set(h.state().update_mirror, c.update);
        const std::string label = c.dot ? "关于" : "关于";
        EXPECT_EQ(section_rows(h, label), c.rows);
        const auto* about = by_class_text(h, "z-section-label", "关于");
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->children.size(), c.dot ? 2u : 1u);
        const auto* check = inside(h.by_class("z-settings"), "z-btn-inline", "检查");
        EXPECT_EQ(check->attr(uif::Attr::Disabled).has_value(), c.update.checking);
        if (const auto* sub = h.by_class("z-row-sub z-row-sub-wrap")) {
            EXPECT_EQ(sub->attr(uif::Attr::Title), sub->text_content());
        }
    }
}

TEST(SettingsViewTest, InstallPhaseTexts) {
    const std::vector<std::pair<desktop::InstallPhase, std::string>> cases = {
        {phase::Idle{}, "准备开始下载…"},
        {phase::Downloading{0.0f}, "正在下载… 0%"},
        {phase::Downloading{0.996f}, "正在下载… 100%"},
        {phase::Downloading{-0.5f}, "正在下载… 0%"},
        {phase::Downloading{1.7f}, "正在下载… 100%"},
        {phase::Installing{}, "正在安装…"},
        {phase::Restarting{}, "即将重启以完成更新…"},
        {phase::Failed{"disk full"}, "更新失败：disk full"},
    };
    for (const auto& [p, text] : cases) EXPECT_EQ(views::install_phase_text(p), text);
}

TEST(SettingsViewTest, RetryClearsAFailureOnlyWhenNoInstallRuns) {
    struct Case {
        std::string name;
        desktop::InstallPhase before;
        std::string url;
        desktop::InstallPhase after;
    };
    const std::vector<Case> cases = {
        {"failed, manifest without url", phase::Failed{"sha256 mismatch"}, "", phase::Failed{"manifest has no url"}},
        {"downloading", phase::Downloading{0.5f}, "https://127.0.0.1:1/tarvo.deb", phase::Downloading{0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        views::testing::open_tab(h, settings_model(), PanelTabId::Settings);
        auto& shared = *h.view().tasks.services.update;
        shared.modify([&](desktop::UpdateState& s) {
            s.latest = desktop::UpdateManifest{.version = "999.0.0", .url = c.url};
            s.install = c.before;
        });
        h.set(h.state().update_mirror, shared.read());
        const auto* button = inside(h.by_class("z-row z-row-update"), "z-btn-inline");
        if (std::holds_alternative<phase::Failed>(c.before)) {
            ASSERT_NE(button, nullptr);
            h.click(button);
        } else {
            EXPECT_EQ(button, nullptr);
            views::install_update(h.view().tasks.services, h.state().update_mirror, {});
            h.settle();
        }
        EXPECT_EQ(shared.read().install, c.after);
        EXPECT_EQ(h.state().update_mirror.peek(), shared.read());
    }
}

TEST(SettingsViewTest, AdvancedSectionFoldsAndShowsTheHelper) {
    WindowHarness h;
    views::testing::open_tab(h, settings_model(), PanelTabId::Settings);
    const auto* toggle = h.by_class("z-section-label z-section-toggle");
    EXPECT_EQ(toggle->text_content(), "高级 ▸");
    EXPECT_EQ(h.by_class("z-settings")->children.back().get(), toggle);
    h.click(toggle);
    EXPECT_EQ(h.text_of_class("z-section-label z-section-toggle"), "高级 ▾");
    EXPECT_EQ(section_rows(h, "高级 ▾"),
              (std::vector<std::string>{"辅助工具/未运行|安装", "运行模式/IDLE · 活跃 0 · Fake DNS 0"}));
    h.click(by_class_text(h, "z-btn-inline", "安装"));
    EXPECT_EQ(h.recorded().tasks, std::vector<std::string>{"zev-ui-install-helper"});

    desktop::UiModel running = settings_model();
    running.has_status = true;
    running.run_mode = "TUN";
    running.active_connections = 12;
    running.fake_dns_count = 34;
    h.set_model(running);
    // The section stays unfolded across tab switches.
    h.set(h.state().panel_tab, PanelTabId::Logs);
    h.set(h.state().panel_tab, PanelTabId::Settings);
    EXPECT_EQ(section_rows(h, "高级 ▾"),
              (std::vector<std::string>{"辅助工具/已运行", "运行模式/TUN · 活跃 12 · Fake DNS 34"}));
}

}  // namespace
