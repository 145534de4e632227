/*
 * Runs headless Chromium as a child process on a local page and returns what it printed or checks
 * the picture it wrote. Both public calls share one runner and differ in the mode switch they
 * pass. The PNG reader works on bytes already in memory and needs no browser.
 */
#include "testing_support/chromium.hpp"

#include <vector>

#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace testing_support {

namespace {

common::Result<std::string> run_chromium(const std::filesystem::path& page, const ChromiumOptions& options,
                                         const std::string& mode) {
    // Lives until the function returns, so the browser has ended before its profile is deleted.
    const TempDir profile;
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + profile.path().string(),
                                     "--window-size=" + std::to_string(options.width) + "," +
                                         std::to_string(options.height)};
    if (options.virtual_time_ms > 0) {
        args.push_back("--virtual-time-budget=" + std::to_string(options.virtual_time_ms));
    }
    args.push_back(mode);
    args.push_back("file://" + page.string());
    auto run = run_command(args);
    if (!run) {
        return std::unexpected(run.error());
    }
    // The exit code is not passed on; the screenshot call judges by the file instead.
    return std::move(run->output);
}

}  // namespace

common::Result<void> chromium_screenshot(const std::filesystem::path& page, const std::filesystem::path& png,
                                         const ChromiumOptions& options) {
    std::error_code ignored;
    // A picture from an earlier run would otherwise satisfy the existence check below.
    std::filesystem::remove(png, ignored);
    auto run = run_chromium(page, options, "--screenshot=" + png.string());
    if (!run) {
        return std::unexpected(run.error());
    }
    if (!std::filesystem::exists(png)) {
        return common::fail("chromium wrote no picture: " + *run);
    }
    return {};
}

common::Result<std::string> chromium_dump_dom(const std::filesystem::path& page, const ChromiumOptions& options) {
    return run_chromium(page, options, "--dump-dom");
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    auto be32 = [&](std::size_t at) {
        // Each char goes through uint8_t first, since a signed char of 0x80 or more would spread
        // its sign over the upper bits. Bytes 00 00 04 4C give 1100.
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // The 8-byte signature and the 8 bytes of chunk length and type put the width at 16 and the
    // height at 20, so 24 bytes are needed. The comparison skips the non-text first byte.
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) {
        return {0, 0};
    }
    return {be32(16), be32(20)};
}

}  // namespace testing_support
