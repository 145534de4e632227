#pragma once
// "vpn-stack-external-events.log": one line per notable host request, appended by the C
// embedding interface and shown by the desktop application. The log has no state of its own:
// each event opens the file in append mode, writes one whole line and closes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpn_stack::crash_record {

inline constexpr std::string_view kEventsLogFileName = "vpn-stack-external-events.log";

// Control characters (C0, DEL and C1) become spaces, then runs of white space one space,
// without leading or trailing white space.
std::string sanitize_event_field(std::string_view text);

// "{time} [{level}] {category}: {message}{ | detail}\n", each part sanitised; the detail part
// only when the sanitised detail is not empty.
std::string format_event_line(std::uint64_t time_ms, std::string_view level, std::string_view category,
                              std::string_view message, const std::optional<std::string>& detail);

// Appends one line; any failure is ignored.
void append_external_event(const std::optional<std::string>& events_log, std::string_view level,
                           std::string_view category, std::string_view message,
                           const std::optional<std::string>& detail = std::nullopt);

}  // namespace vpn_stack::crash_record
