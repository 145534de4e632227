// The demo window rendered headless to a complete HTML document and shot by headless
// Chromium. The picture is kept in the test's working directory ("demo-window.png") for a
// person to look at; the DOM as Chromium parsed it is checked here.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_view.hpp"
#include "desktop/ui_framework/headless.hpp"
#include "testing_support/chromium.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace uif = desktop::ui_framework;
namespace demo = desktop::ui::demo;

namespace {

TEST(ScreenshotTest, DemoWindowInHeadlessChromium) {
    // A machine without Chromium skips the test, while a missing Chinese font below fails it.
    if (!testing_support::have_program("chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    // Chinese glyphs need a CJK font; without one the picture shows boxes.
    auto fonts = testing_support::run_command({"fc-list", ":lang=zh", "family"});
    // fc-list prints nothing when no font matches, so the output has to be checked as well as
    // whether the command ran.
    ASSERT_TRUE(fonts && !fonts->output.empty()) << "no Chinese font installed";

    uif::HeadlessHost host;
    // No click is ever sent to this root, so the counter stays at 0 for the check at the end.
    auto root = uif::Root::create(demo::DemoContext{}, demo::demo_view, host.root_options());
    root->start();

    testing_support::TempDir dir;
    const auto page = dir.path() / "demo.html";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so
    // Chromium reads a complete file.
    std::ofstream(page) << root->html_document();
    const auto shot = std::filesystem::current_path() / "demo-window.png";
    auto taken = testing_support::chromium_screenshot(page, shot);
    ASSERT_TRUE(taken) << taken.error().what();
    const auto png = testing_support::read_file(shot);
    ASSERT_TRUE(png);
    EXPECT_EQ(testing_support::png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{1100, 720}));

    // Chromium opens the page a second time and writes out the tree it parsed. Text that was
    // escaped in the source comes back escaped, whereas markup that had slipped through would come
    // back as a real element.
    auto dumped = testing_support::chromium_dump_dom(page);
    ASSERT_TRUE(dumped) << dumped.error().what();
    const std::string& dom = *dumped;
    // The markup text is there, as text, and no script element exists.
    EXPECT_NE(dom.find("<span class=\"z-kv-value\">&lt;script&gt;alert(1)&lt;/script&gt;</span>"), std::string::npos)
        << dom;
    // This covers the whole document, so it also catches the red banner, which carries the same
    // markup outside the key/value rows.
    EXPECT_EQ(dom.find("<script"), std::string::npos);
    EXPECT_NE(dom.find("点击次数 0"), std::string::npos);
}

// Computed styles of the demo: the same document with a measuring script added (the real
// document's policy would refuse it).
TEST(ScreenshotTest, StyleSheetGivesTheLayoutAndColours) {
    if (!testing_support::have_program("chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    uif::HeadlessHost host;
    auto root = uif::Root::create(demo::DemoContext{}, demo::demo_view, host.root_options());
    root->start();
    std::string html = root->html_document();
    // The policy has to go before the measuring script is added, or Chromium would not run it. The
    // assertion also keeps npos out of the erase below.
    const auto csp = html.find("<meta http-equiv=\"Content-Security-Policy\"");
    ASSERT_NE(csp, std::string::npos);
    // The length counts the closing bracket: with the tag at 100 and its bracket at 180, 81
    // characters go. This relies on the tag holding no other '>' before its end.
    html.erase(csp, html.find('>', csp) + 1 - csp);
    // The script goes in just before the end of the body, so the elements it queries already exist
    // when it runs. Its source stays in the dumped DOM next to its result, which is why one @ of
    // each marker is written as an escape: the full markers @@R and R@@ then occur only in the pre
    // element's text.
    html.insert(html.rfind("</body>"), R"(<script>
        function style(selector) { return getComputedStyle(document.querySelector(selector)); }
        var result = {
            shell: [style('.z-shell').width === innerWidth + 'px', style('.z-shell').height === innerHeight + 'px',
                    style('.z-shell').backgroundColor, style('.z-shell').borderRadius],
            panel: [style('.z-panel').width, style('.z-panel').backgroundColor],
            toggle: [style('.z-panel-toggle').right, style('.z-panel-toggle').fontWeight],
            title: [style('.z-status-title').fontSize, style('.z-status-title').fontWeight],
            dot: style('.z-status-dot').backgroundColor,
            disabled: style('#demo-disabled').opacity,
            kv: style('.z-kv-value').fontFamily,
            toggleOn: style('.z-toggle.on').backgroundColor,
            hud: [style('.hud-layer').position, style('.hud-layer').bottom, style('.hud-layer').pointerEvents],
            hudBox: style('.hud.success').backgroundColor
        };
        var pre = document.createElement('pre');
        pre.textContent = '\u0040@R' + JSON.stringify(result) + 'R@\u0040';
        document.body.appendChild(pre);
        </script>)");
    testing_support::TempDir dir;
    const auto page = dir.path() / "measure.html";
    std::ofstream(page) << html;
    auto run = testing_support::chromium_dump_dom(page);
    ASSERT_TRUE(run) << run.error().what();
    const auto begin = run->find("@@R");
    const auto end = run->rfind("R@@");
    ASSERT_TRUE(begin != std::string::npos && end > begin) << *run;
    // Both markers are three characters long: with begin at 10 and end at 18, the JSON is the 5
    // characters from 13. Quotes stay as they are in dumped text, but a measured value holding <,
    // > or & would come back as an entity.
    const auto r = nlohmann::json::parse(run->substr(begin + 3, end - begin - 3));
    // The page compares the shell's size with its own window, so the first two values are booleans
    // and hold for any window size. Computed colours come back in rgb() form however the style
    // sheet writes them.
    EXPECT_EQ(r["shell"], nlohmann::json::array({true, true, "rgb(255, 255, 255)", "0px"}));
    EXPECT_EQ(r["panel"], nlohmann::json::array({"380px", "rgb(250, 250, 250)"}));
    // The offset of 388px is the panel's 380px plus 8, so a new panel width probably needs a new
    // value here too.
    EXPECT_EQ(r["toggle"], nlohmann::json::array({"388px", "600"}));
    EXPECT_EQ(r["title"], nlohmann::json::array({"30px", "600"}));
    EXPECT_EQ(r["dot"], "rgb(7, 193, 96)");
    EXPECT_EQ(r["disabled"], "0.55");
    // The computed family is the whole font list, so only the presence of the generic name is
    // checked.
    EXPECT_NE(r["kv"].get<std::string>().find("monospace"), std::string::npos);
    EXPECT_EQ(r["toggleOn"], "rgb(0, 0, 0)");
    EXPECT_EQ(r["hud"], nlohmann::json::array({"fixed", "24px", "none"}));
    EXPECT_EQ(r["hudBox"], "rgb(7, 193, 96)");
}

}  // namespace
