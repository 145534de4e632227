/*
 * Turns a byte count into text by picking the largest unit that fits and letting snprintf round,
 * and builds the two-span row that can show such text beside its label.
 */
#include "desktop/ui/format.hpp"

#include <cstdio>

namespace desktop::ui {

std::string format_bytes(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    const auto scaled = [&](std::uint64_t unit, int decimals, const char* suffix) {
        // glibc prints the exact binary value rounded half to even.
        char buffer[64];
        // The largest possible count gives 17 characters, well inside the buffer.
        std::snprintf(buffer, sizeof buffer, "%.*f%s", decimals,
                      static_cast<double>(bytes) / static_cast<double>(unit), suffix);
        return std::string(buffer);
    };
    // The tests run from the largest unit down on the unrounded count: 1048575 is below kMiB, so
    // it becomes 1024.0 KB and not 1.00 MB.
    if (bytes >= kGiB) {
        return scaled(kGiB, 2, " GB");
    }
    if (bytes >= kMiB) {
        return scaled(kMiB, 2, " MB");
    }
    if (bytes >= kKiB) {
        return scaled(kKiB, 1, " KB");
    }
    return std::to_string(bytes) + " B";
}

ui_framework::Node kv_row(std::string_view label, std::string value) {
    return ui_framework::div("z-kv")
        .add(ui_framework::span("z-kv-label").text(std::string(label)))
        .add(ui_framework::span("z-kv-value").text(std::move(value)));
}

}  // namespace desktop::ui
