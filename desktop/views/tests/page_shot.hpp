#pragma once
// A page of the headless window as headless Chromium draws it: the picture stays in the
// test's working directory for a person to look at, and the DOM Chromium parsed is checked
// for the given texts and for no markup that outside text could have smuggled in. The page
// is read as XHTML, so that Chromium builds the tree exactly as it is mounted (the HTML
// parser would move a button inside a button out of it).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_support/chromium.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "window_harness.hpp"

namespace desktop::views::testing {

// "{name}.xhtml" goes to `dir`, "{name}.png" to the working directory; the DOM holds each of
// `dom_has` and none of `dom_lacks`.
inline void check_page_shot(WindowHarness& h, const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::string>& dom_has, const std::vector<std::string>& dom_lacks = {}) {
    const auto page = dir / (name + ".xhtml");
    std::ofstream(page) << h.root().html_document();
    // Past the entrance animation (1.85 s) and the onboarding's rise.
    const testing_support::ChromiumOptions options{.virtual_time_ms = 3000};
    const auto shot = std::filesystem::current_path() / (name + ".png");
    auto taken = testing_support::chromium_screenshot(page, shot, options);
    ASSERT_TRUE(taken) << taken.error().what();
    const auto png = testing_support::read_file(shot);
    ASSERT_TRUE(png);
    EXPECT_EQ(testing_support::png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{1100, 720}));

    auto dom = testing_support::chromium_dump_dom(page, options);
    ASSERT_TRUE(dom) << dom.error().what();
    // A page that is not well-formed shows the parser's error instead.
    EXPECT_EQ(dom->find("parsererror"), std::string::npos) << *dom;
    for (const auto& text : dom_has) {
        EXPECT_NE(dom->find(text), std::string::npos) << text;
    }
    for (const std::string text : {"<img", "<script"}) {
        EXPECT_EQ(dom->find(text), std::string::npos) << text;
    }
    for (const auto& text : dom_lacks) {
        EXPECT_EQ(dom->find(text), std::string::npos) << text;
    }
}

}  // namespace desktop::views::testing
