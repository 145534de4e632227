// The demo window rendered headless to a complete HTML document and shot by headless
// Chromium. The picture is kept in the test's working directory ("demo-window.png") for a
// person to look at; the DOM as Chromium parsed it is checked here.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "demo_view.hpp"
#include "desktop/ui_framework/headless.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace uif = desktop::ui_framework;
namespace demo = desktop::ui::demo;

namespace {

// Width and height from the PNG header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) {
        return {0, 0};
    }
    return {be32(16), be32(20)};
}

TEST(ScreenshotTest, DemoWindowInHeadlessChromium) {
    if (!testing_support::have_program("chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    // Chinese glyphs need a CJK font; without one the picture shows boxes.
    auto fonts = testing_support::run_command({"fc-list", ":lang=zh", "family"});
    ASSERT_TRUE(fonts && !fonts->output.empty()) << "no Chinese font installed";

    uif::HeadlessHost host;
    auto root = uif::Root::create(demo::DemoContext{}, demo::demo_view, host.root_options());
    root->start();

    testing_support::TempDir dir;
    const auto page = dir.path() / "demo.html";
    std::ofstream(page) << root->html_document();
    const auto shot = std::filesystem::current_path() / "demo-window.png";
    std::filesystem::remove(shot);
    const std::vector<std::string> common = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                             "--hide-scrollbars", "--user-data-dir=" + (dir.path() / "p").string(),
                                             "--window-size=1100,720"};
    auto args = common;
    args.push_back("--screenshot=" + shot.string());
    args.push_back("file://" + page.string());
    auto run = testing_support::run_command(args);
    ASSERT_TRUE(run) << run.error().what();
    const auto png = testing_support::read_file(shot);
    ASSERT_TRUE(png) << run->output;
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{1100, 720}));

    args = common;
    args.push_back("--dump-dom");
    args.push_back("file://" + page.string());
    run = testing_support::run_command(args);
    ASSERT_TRUE(run) << run.error().what();
    const std::string& dom = run->output;
    // The markup text is there, as text, and no script element exists.
    EXPECT_NE(dom.find("<span class=\"z-kv-value\">&lt;script&gt;alert(1)&lt;/script&gt;</span>"), std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<script"), std::string::npos);
    EXPECT_NE(dom.find("点击次数 0"), std::string::npos);
}

}  // namespace
