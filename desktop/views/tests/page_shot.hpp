#pragma once
// A page of the headless window as headless Chromium draws it: the picture stays in the
// test's working directory for a person to look at, and the DOM Chromium parsed is checked
// for the given texts and for no markup that outside text could have smuggled in.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_support/chromium.hpp"
#include "testing_support/process.hpp"
#include "window_harness.hpp"

namespace desktop::views::testing {

// "{name}.html" goes to `dir`, "{name}.png" to the working directory.
inline void check_page_shot(WindowHarness& h, const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::string>& dom_has) {
    const auto html = dir / (name + ".html");
    std::ofstream(html) << h.root().html_document();
    // Past the entrance animation (1.85 s) and the onboarding's rise.
    const testing_support::ChromiumOptions options{.virtual_time_ms = 3000};
    const auto shot = std::filesystem::current_path() / (name + ".png");
    auto taken = testing_support::chromium_screenshot(html, shot, options);
    ASSERT_TRUE(taken) << taken.error().what();
    const auto png = testing_support::read_file(shot);
    ASSERT_TRUE(png);
    EXPECT_EQ(testing_support::png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{1100, 720}));

    auto dom = testing_support::chromium_dump_dom(html, options);
    ASSERT_TRUE(dom) << dom.error().what();
    for (const auto& text : dom_has) {
        EXPECT_NE(dom->find(text), std::string::npos) << text;
    }
    EXPECT_EQ(dom->find("<img"), std::string::npos);
    EXPECT_EQ(dom->find("<script"), std::string::npos);
}

}  // namespace desktop::views::testing
