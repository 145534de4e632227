/*
 * Checks the byte texts at unit borders and rounding edges, and checks that a label and value row
 * keeps markup as text. The first test compares plain strings; the second renders the row in a
 * headless root and searches the resulting HTML.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "desktop/ui/format.hpp"
#include "desktop/ui_framework/headless.hpp"

namespace {

TEST(FormatBytesTest, PicksTheUnitBeforeRounding) {
    // In the last case the conversion to double rounds 2^64 - 1 up to 2^64; divided by 2^30 that
    // is 2^34, or 17179869184.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25: a tie goes to the even digit
        {1331, "1.3 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"},
        {1ULL << 40, "1024.00 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::ui::format_bytes(c.bytes), c.text) << c.bytes;
    }
}

TEST(KvRowTest, ShowsMarkupAsText) {
    namespace uif = desktop::ui_framework;
    struct Context {};
    uif::HeadlessHost host;
    auto root = uif::Root::create(Context{},
                                  [](uif::Render&) {
                                      std::vector<uif::Node> out;
                                      out.push_back(desktop::ui::kv_row("目标", "<b>x</b> & y"));
                                      return out;
                                  },
                                  host.root_options());
    root->start();
    const std::string html = root->html_document();
    // The search covers the whole row as one string, so a space between the spans or an extra
    // attribute fails it too.
    EXPECT_NE(html.find("<div class=\"z-kv\"><span class=\"z-kv-label\">目标</span>"
                        "<span class=\"z-kv-value\">&lt;b&gt;x&lt;/b&gt; &amp; y</span></div>"),
              std::string::npos)
        << html;
}

}  // namespace
