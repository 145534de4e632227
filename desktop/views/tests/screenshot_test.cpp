// The window's first pages as headless Chromium draws them: onboarding, the status page of a
// store that cannot be read, the connected status page and the import dialog. The pictures
// stay in the test's working directory ("onboarding.png", "status-store-error.png",
// "status-connected.png", "import-modal.png") for a person to look at; the DOM as Chromium
// parsed it is checked here.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing_support/chromium.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "page_shot.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
using views::testing::WindowHarness;

namespace {

// The first name is markup, which the import dialog has to show as text: its page looks for the
// escaped "&lt;img". The others cover a name with Chinese characters and a space, and a second
// profile directory.
const std::vector<views::SurgeProfileEntry> kSurgeProfiles = {
    {"<img src=x onerror=alert(1)>", "/home/u/Library/Application Support/Surge/Profiles/<img src=x onerror=alert(1)>.conf"},
    {"香港 家宽", "/home/u/Library/Application Support/Surge/Profiles/香港 家宽.conf"},
    {"work", "/home/u/Library/Application Support/Surge-Mac/Profiles/work.conf"},
};

// One picture: fill brings a new window into the wanted state, and dom_has lists strings to find
// in the DOM. Those strings are markup as serialised, so text with angle brackets is written
// escaped.
struct Page {
    std::string name;
    std::function<void(WindowHarness&)> fill;
    bool has_profiles_at_start;
    std::vector<std::string> dom_has;
};

TEST(ScreenshotTest, OnboardingConnectedStatusAndImportDialog) {
    if (!testing_support::have_program("chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    // A missing browser skips the test but a missing font fails it, since the Chinese text in the
    // pictures could not be read. The output is tested too, because a run that lists no font
    // prints nothing.
    auto fonts = testing_support::run_command({"fc-list", ":lang=zh", "family"});
    ASSERT_TRUE(fonts && !fonts->output.empty()) << "no Chinese font installed";

    const std::vector<Page> pages = {
        {"onboarding", [](WindowHarness&) {}, false,
         {"<div class=\"z-arc-ball\"></div>", "导入一份 Surge 配置即可开始", "稍后再说"}},
        {"status-store-error",
         [](WindowHarness& h) {
             desktop::UiModel model;
             // The page looks for the end of this message directly followed by "</div>", so a
             // message cut short at the end would fail.
             model.snapshot_error = "Failed to open config: Run migration error lock database failed: file is not a database";
             h.set_model(model);
         },
         false, {"class=\"z-banner red\"", "lock database failed: file is not a database</div>", "轻触连接"}},
        {"status-connected",
         [](WindowHarness& h) {
             desktop::UiModel model = views::testing::model_with_profile();
             model.system_proxy_enabled = model.tun_running = model.http_proxy_running = true;
             // Both rates are exact ties after division by 1024: 3584 is 3.5 KB, shown as "4
             // KB/s", and 1179648 is 1.125 MB, shown as "1.12 MB/s". Another rounding rule would
             // change the expected strings.
             model.tx_bps = 3584;
             model.rx_bps = 1179648;
             model.active_connections = 12;
             h.set_model(model);
             desktop::UpdateState update;
             // A version this high counts as newer than the running one, which brings up the
             // "有新版本" notice.
             update.latest = desktop::UpdateManifest{.version = "999.0.0"};
             h.set(h.state().update_mirror, update);
         },
         true, {"HTTP 代理 + TUN · 轻触断开", "↑ 4 KB/s", "↓ 1.12 MB/s", "复制终端代理命令", "有新版本"}},
        {"import-modal",
         [](WindowHarness& h) {
             h.set(h.state().import_url, std::string("https://example.com/main.conf"));
             h.set(h.state().import_status, std::string("Failed to import profile: invalid line 3"));
             h.set(h.state().import_modal_open, true);
         },
         true,
         {"&lt;img src=x onerror=alert(1)&gt;", "香港 家宽", "class=\"inline-status error\"",
          "id=\"status-import-confirm\""}},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        WindowHarness h(page.has_profiles_at_start, kSurgeProfiles);
        page.fill(h);
        // Lives until the end of the pass, so the directory is there for the whole check and each
        // page gets a new one.
        testing_support::TempDir dir;
        views::testing::check_page_shot(h, dir.path(), page.name, page.dom_has);
    }
}

}  // namespace
