#pragma once
// A value from outside (a client's path, method, name or JSON) as a log line shows it. Such
// a value must never start a line of its own, pass for the log's own text or fill the log:
// it is put in double quotes with control characters (C0, DEL, C1), the Unicode line and
// paragraph separators, quotes, backslashes and bytes that are not UTF-8 escaped, and cut
// after `kQuotedValueBytes` bytes of that form, its full length noted:
//   "/home/ann/x\n[2026-12-18 06:00:00.000000 +00:00] INFO"
//   "/aaaa…aaaa"... (7340033 bytes)

#include <cstddef>
#include <string>
#include <string_view>

namespace common::log {

inline constexpr std::size_t kQuotedValueBytes = 256;

std::string quoted(std::string_view value);

// A log record's text as one line of a log file, whatever its parts held: the characters
// `quoted` escapes, but for quotes, backslashes and tabs, which stay as they are. Not cut.
std::string one_line(std::string_view text);

}  // namespace common::log
