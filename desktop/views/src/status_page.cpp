/*
 * Turns a model snapshot and a set of callbacks into ui_framework node trees for the status page
 * and the onboarding screen. The text helpers work on plain values, and status_page puts their
 * results into the tree. The functions here keep no state of their own: whatever changes between
 * renders comes in through the model, the status text and the command_copied cell, and a click
 * goes out through the caller's actions.
 */
#include "desktop/views/status_page.hpp"

#include <array>
#include <cstdio>

namespace desktop::views {

namespace uif = ui_framework;

// The unit is picked before rounding, so 1048575 bytes per second becomes 1023.999 and prints as
// "1024" KB/s, while 1048576 prints as "1.00" MB/s.
RateText rate_text(std::uint64_t bytes_per_second) {
    constexpr std::uint64_t kMiB = 1048576;
    const bool mega = bytes_per_second >= kMiB;
    const double scaled = static_cast<double>(bytes_per_second) / (mega ? 1048576.0 : 1024.0);
    // glibc prints the exact binary value rounded half to even (2.5 -> "2", 3.5 -> "4").
    char buffer[64];
    // The same flag picks the divisor, the format and the unit, so the three must change together.
    // The largest input gives "17592186044416.00", which fits the buffer easily.
    std::snprintf(buffer, sizeof buffer, mega ? "%.2f" : "%.0f", scaled);
    return RateText{buffer, mega ? "MB/s" : "KB/s"};
}

std::string_view mode_label(bool system_proxy_enabled, bool tun_running) {
    if (system_proxy_enabled && tun_running) {
        return "HTTP 代理 + TUN";
    }
    if (system_proxy_enabled) {
        return "HTTP 代理";
    }
    // With neither flag set the label is empty. status_page asks for a label just when one of the
    // flags is set, so its subtitle does not start with the separator.
    return tun_running ? "TUN" : "";
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    // Since the text is longer than the limit, text[end] is a valid read. With "代理" (six bytes)
    // and a limit of 4, byte 4 is a continuation byte, so end moves back to 3 and "代" remains.
    std::size_t end = max_bytes;
    // Back off continuation bytes (10xxxxxx) to the start of the character the mark falls in.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::optional<std::string> banner_text(const std::optional<std::string>& snapshot_error) {
    if (!snapshot_error) {
        return std::nullopt;
    }
    // Helper connection details that the status page leaves to the status button's state.
    constexpr std::array<std::string_view, 3> kHidden = {"helper socket", "host bridge", "No such file"};
    // The phrase may stand anywhere in the error, and letter case counts.
    for (std::string_view phrase : kHidden) {
        if (snapshot_error->find(phrase) != std::string::npos) {
            return std::nullopt;
        }
    }
    if (snapshot_error->size() <= kBannerMaxBytes) {
        return *snapshot_error;
    }
    // The ellipsis is added after the cut, so a shortened banner can be up to three bytes longer
    // than kBannerMaxBytes.
    return std::string(utf8_prefix(*snapshot_error, kBannerMaxBytes)) + "…";
}

uif::Node onboarding(const OnboardingActions& actions) {
    // Takes the node by value and moves it through the calls, giving each child the shared
    // animation class and its own delay. The rising delays stagger the four children.
    auto child = [](uif::Node node, std::string_view cls, std::string delay) {
        return std::move(node).cls("z-onboarding-anim " + std::string(cls)).style_property("--z-anim-delay", std::move(delay));
    };
    return uif::div("z-onboarding")
        .add(child(uif::div(), "z-onboarding-title", "80ms").text("Zev VPN"))
        .add(child(uif::div(), "z-onboarding-sub", "180ms").text("导入一份 Surge 配置即可开始"))
        .add(child(uif::button(), "z-onboarding-cta", "300ms")
                 .text("+ 导入 Surge 配置")
                 .on_click([open = actions.open_import](const uif::Event&) { open(); }))
        .add(child(uif::button(), "z-onboarding-skip", "400ms")
                 .text("稍后再说")
                 .on_click([skip = actions.skip](const uif::Event&) { skip(); }));
}

namespace {

uif::Node stat(std::string value, std::string_view label) {
    return uif::div("z-stat")
        .add(uif::div("z-stat-value").text(std::move(value)))
        .add(uif::div("z-stat-label").text(std::string(label)));
}

std::string rate_value(std::string_view arrow, std::uint64_t bps) {
    const RateText rate = rate_text(bps);
    return std::string(arrow) + " " + rate.number + " " + std::string(rate.unit);
}

}  // namespace

uif::Node status_page(const UiModel& model, const std::string& status_text, const uif::Cell<bool>& command_copied,
                      const StatusActions& actions) {
    // The helper's system-proxy and TUN flags, not whether its HTTP listener runs.
    const bool connected = model.system_proxy_enabled || model.tun_running;
    // The click handler captures connected by value, so the toggle is told the state this button
    // was showing, even if the model has changed since.
    uif::Node status_button =
        uif::button("z-status-button")
            .add(uif::span(connected ? "z-status-dot green" : "z-status-dot gray"))
            .add(uif::div("z-status-title").text(connected ? "已连接" : "未连接"))
            .add(uif::div("z-status-sub")
                     .text(connected ? std::string(mode_label(model.system_proxy_enabled, model.tun_running)) +
                                           " · 轻触断开"
                                     : std::string("轻触连接")))
            .on_click([toggle = actions.toggle_connection, connected](const uif::Event&) { toggle(connected); });
    if (!status_text.empty()) {
        status_button.add(uif::div("z-status-busy").text(status_text));
    }

    uif::Node page = uif::div("z-status-page").add(std::move(status_button));
    if (connected) {
        page.add(uif::div("z-stats")
                     .add(stat(rate_value("↑", model.tx_bps), "上传"))
                     .add(stat(rate_value("↓", model.rx_bps), "下载"))
                     .add(stat(std::to_string(model.active_connections), "活跃连接")));
    }
    // This depends on the HTTP listener alone, so the button can appear while the page says it is
    // not connected.
    if (model.http_proxy_running) {
        page.add(uif::button("z-term-copy")
                     .title(std::string(kTerminalProxyCommand))
                     .text(command_copied.read() ? "已复制" : "复制终端代理命令")
                     .on_click([copy = actions.copy_text, command_copied](const uif::Event&) {
                         copy(kTerminalProxyCommand);
                         command_copied.write(true);
                     }));
    }
    // A returned banner implies that snapshot_error is set, which makes the dereference valid. The
    // tooltip keeps the full error when the visible text is cut.
    if (auto banner = banner_text(model.snapshot_error)) {
        page.add(uif::div("z-banner red").title(*model.snapshot_error).text(std::move(*banner)));
    }
    return page;
}

}  // namespace desktop::views
