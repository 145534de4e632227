#pragma once
// The status page and the onboarding: what the user sees before opening the side panel. The
// texts they compute are kept apart from the nodes so that their edges can be checked alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/model.hpp"
#include "desktop/ui/ui_state.hpp"
#include "desktop/ui_framework/node.hpp"

namespace desktop::views {

// The line that points a terminal's proxy variables at the helper's local HTTP proxy.
inline constexpr std::string_view kTerminalProxyCommand =
    "export http_proxy=http://127.0.0.1:1289 https_proxy=http://127.0.0.1:1289 all_proxy=http://127.0.0.1:1289";

// Error texts longer than this many bytes are cut.
inline constexpr std::size_t kBannerMaxBytes = 140;

struct RateText {
    std::string number;
    std::string_view unit;  // "KB/s" or "MB/s"
    bool operator==(const RateText&) const = default;
};

// Bytes per second as the status page shows them: MB/s with two decimals from 1048576 on,
// else KB/s with none; rounded half to even.
RateText rate_text(std::uint64_t bytes_per_second);

// "HTTP 代理 + TUN", "HTTP 代理" or "TUN"; empty when neither runs.
std::string_view mode_label(bool system_proxy_enabled, bool tun_running);

// At most `max_bytes` of `text`, never splitting a UTF-8 character (the cut falls before it).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The banner's content for a snapshot error: none when the error names a part of the helper
// connection the user cannot act on; cut with "…" after 140 bytes.
std::optional<std::string> banner_text(const std::optional<std::string>& snapshot_error);

// What the status page calls when the user acts.
struct StatusActions {
    // The status button, with the connected state the page showed.
    std::function<void(bool connected)> toggle_connection;
    // The terminal command button.
    std::function<void(std::string_view command)> copy_text;
};

struct OnboardingActions {
    std::function<void()> open_import;
    std::function<void()> skip;
};

ui_framework::Node onboarding(const OnboardingActions& actions);

// `status_text` is the busy line; `command_copied` the cell the copy button sets.
ui_framework::Node status_page(const UiModel& model, const std::string& status_text,
                               const ui_framework::Cell<bool>& command_copied, const StatusActions& actions);

}  // namespace desktop::views
