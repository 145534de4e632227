#pragma once
// Headless Chromium over a page file: a screenshot for a person to look at, or the DOM as
// Chromium parsed it (and as the page's own script left it).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace testing_support {

struct ChromiumOptions {
    int width = 1100;
    int height = 720;
    // Virtual time the page runs before the shot, so entrance animations have ended.
    int virtual_time_ms = 0;
};

// Writes `png` from `page`; the profile lives in a fresh folder beside `png`'s temporaries.
common::Result<void> chromium_screenshot(const std::filesystem::path& page, const std::filesystem::path& png,
                                         const ChromiumOptions& options = {});

// The serialised DOM of `page`.
common::Result<std::string> chromium_dump_dom(const std::filesystem::path& page, const ChromiumOptions& options = {});

// Width and height from a PNG header; {0, 0} when the text is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png);

}  // namespace testing_support
