// The routes tab with the exit picker open, the add-rule dialog and the settings view as
// headless Chromium draws them. The pictures stay in the test's working directory
// ("routes-exit-picker.png", "add-rule-modal.png", "settings.png") for a person to look at;
// the DOM as Chromium parsed it is checked here.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_shot.hpp"
#include "settings_fixtures.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace views = desktop::views;
using desktop::ui::PanelTabId;
using desktop::ui::RulesetId;
using views::testing::WindowHarness;

namespace {

// One model for all three pages, with a case for each thing they show: an exit that answered, one
// that failed and one never measured, and sets both with and without an exit.
desktop::UiModel screenshot_model() {
    desktop::UiModel model = views::testing::model_with_profile();
    model.snapshot_loaded = true;
    // A subscription address as long as real ones: the row's buttons must not give way to it.
    model.profiles = {{.id = 1, .name = "家宽", .subscribe_url = "https://sub.example/api/v1/client/subscribe?token=abcdef"},
                      {.id = 2, .name = "work"}};
    model.rulesets = {{.id = 1, .name = "GeoIP-CN"}, {.id = 2, .name = "Streaming"}, {.id = 3, .name = "AI"}};
    // The last name is markup. It has to appear as "&lt;b&gt;US&lt;/b&gt;", and a bare "<b>" on a
    // page fails the test.
    model.proxies = {{.id = 10, .name = "香港 01"}, {.id = 11, .name = "日本 02"}, {.id = 12, .name = "<b>US</b>"}};
    model.selections = {{.ruleset_id = 1, .proxy_id = 10}, {.ruleset_id = 2, .proxy_id = 11}};
    // The rule belongs to set 2, the one the routes page expands, so its row "DomainSuffix ·
    // netflix.com" is in the DOM.
    model.custom_rules = {{.id = 20, .ruleset_id = 2, .ruleset_name = "Streaming",
                           .rule_type = vpn_config::RuleType::DomainSuffix, .rule = "netflix.com"}};
    // Proxy 10 gives "87 ms" in the picker and proxy 11 "failed". Proxy 12 has no entry, which is
    // what "not tested" stands for.
    model.latency_results = {{.proxy_id = 10, .has_latency = true, .latency_ms = 87},
                             {.proxy_id = 11, .error = std::string("timeout")}};
    model.no_proxy_entries = {{.id = 1, .value = "*.local"}, {.id = 2, .value = "10.0.0.0/8"}};
    return model;
}

// dom_lacks holds strings that must not appear. It defaults to empty so that most pages can leave
// it out; the loop adds the ones that apply to all.
struct Page {
    std::string name;
    std::function<void(WindowHarness&)> fill;
    std::vector<std::string> dom_has;
    std::vector<std::string> dom_lacks = {};
};

TEST(SettingsScreenshotTest, RoutesWithTheExitPickerTheAddRuleDialogAndTheSettings) {
    if (!testing_support::have_program("chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const std::vector<Page> pages = {
        {"routes-exit-picker",
         [](WindowHarness& h) {
             views::testing::open_tab(h, screenshot_model(), PanelTabId::Routes);
             // Set 2 is expanded while the picker is open for set 1, so one picture holds both the
             // custom rule row and the list of exits.
             h.set(h.state().expanded_ruleset, std::optional<RulesetId>(2));
             h.set(h.state().routes_status, std::string("已切换出口"));
             h.set(h.state().exit_picker_ruleset, std::optional<RulesetId>(1));
         },
         {"GeoIP-CN · 选择出口", "87 ms", "failed", "not tested", "&lt;b&gt;US&lt;/b&gt;", "DomainSuffix · netflix.com",
          // The exit chip inside its header button, beside the name.
          "0 条规则 · geoip</div></div><button class=\"z-picker-chip\""},
         {"</button><button class=\"z-picker-chip\""}},
        {"add-rule-modal",
         [](WindowHarness& h) {
             views::testing::open_tab(h, screenshot_model(), PanelTabId::Routes);
             h.set(h.state().add_rule_ruleset, std::optional<RulesetId>(3));
             // The text is set on the view's rule_modal, while the target set is in the window
             // state: the dialog draws from both.
             h.set(h.view().rule_modal.add_rule_value, std::string("openai.com"));
         },
         {"添加规则 · AI", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "匹配值"}},
        {"settings",
         [](WindowHarness& h) {
             views::testing::open_tab(h, screenshot_model(), PanelTabId::Settings);
             desktop::UpdateState update;
             // Version, build and the mandatory flag end up in one line, "v999.0.0 · build 5 ·
             // 必装".
             update.latest = desktop::UpdateManifest{.version = "999.0.0", .build = 5, .notes = "修复若干问题",
                                                     .mandatory = true};
             // The progress is a fraction from 0 to 1, so 0.42 is drawn as "42%".
             update.install = desktop::install_phase::Downloading{0.42f};
             update.ignored_versions = {"1.0.4"};
             h.set(h.state().update_mirror, update);
             h.set(h.state().settings_advanced_open, true);
         },
         {"https://sub.example/api/v1/client/subscribe?***", "本地", "TUN 模式", "发现新版本 v999.0.0 · build 5 · 必装",
          "正在下载… 42%", "已忽略版本", "高级 ▾", "未运行"}},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        WindowHarness h;
        page.fill(h);
        testing_support::TempDir dir;
        // A copy, because the page is const and two more strings are added to its list.
        auto lacks = page.dom_lacks;
        // Checked on every page: "<b>" would mean a proxy name was taken as markup, and the token
        // would mean the subscription address was shown with its query, which the settings page
        // replaces by "***".
        lacks.insert(lacks.end(), {"<b>", "token=abcdef"});
        views::testing::check_page_shot(h, dir.path(), page.name, page.dom_has, lacks);
    }
}

}  // namespace
