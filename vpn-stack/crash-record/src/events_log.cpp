/*
 * Turns a host event into one cleaned line of text and appends it to a log file. The append step
 * creates missing parent directories, opens the file, has the line formatted with the current time
 * and writes it out. Formatting passes each text part through the same cleaning step, so the only
 * line feed in the result is the one that ends it. Failures end the append quietly, and no state
 * is kept between calls.
 */
#include "vpn_stack/crash_record/events_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "vpn_stack/crash_record/crash_record.hpp"

namespace vpn_stack::crash_record {

// Control characters must become spaces before the split, so that they count as separators:
// "a\r\n\tb" turns into four parts' worth of spacing and comes out as "a b". Text of nothing but
// controls and white space gives an empty string.
std::string sanitize_event_field(std::string_view text) {
    // Our own texts and the host's are UTF-8; anything else is made so before it is split.
    const std::string valid = common::is_valid_utf8(text) ? std::string(text) : common::utf8_lossy(text);
    std::string spaced;
    spaced.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x20 || byte == 0x7F) {
            spaced += ' ';
        } else if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080 to U+009F.
            spaced += ' ';
            // Skips the second byte of the pair, which would otherwise be left behind as a stray
            // continuation byte. U+00A0 (C2 A0) lies above the range and is copied here unchanged.
            ++i;
        } else {
            spaced += valid[i];
        }
    }
    std::string joined;
    for (const std::string_view piece : common::split_white_space(spaced)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

std::string format_event_line(std::uint64_t time_ms, std::string_view level, std::string_view category,
                              std::string_view message, const std::optional<std::string>& detail) {
    std::string detail_part;
    if (detail) {
        // Tested after cleaning, so a detail of only "\n" adds no separator.
        if (std::string clean = sanitize_event_field(*detail); !clean.empty()) {
            detail_part = " | " + clean;
        }
    }
    return fmt::format("{} [{}] {}: {}{}\n", time_ms, sanitize_event_field(level), sanitize_event_field(category),
                       sanitize_event_field(message), detail_part);
}

void append_external_event(const std::optional<std::string>& events_log, std::string_view level,
                           std::string_view category, std::string_view message,
                           const std::optional<std::string>& detail) {
    if (!events_log) {
        return;
    }
    try {
        const std::filesystem::path path(*events_log);
        if (path.has_parent_path()) {
            std::error_code ignored;
            std::filesystem::create_directories(path.parent_path(), ignored);
        }
        // With O_APPEND the kernel places each write at the current end of the file, so earlier
        // lines are kept even when others append too.
        const int fd = ::open(events_log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            return;
        }
        const std::string line = format_event_line(unix_millis_now(), level, category, message, detail);
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            // An interrupted write is tried again and a short one goes on with the remaining
            // bytes; any other failure drops the rest.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    } catch (...) {
        // The events log never fails its caller.
    }
}

}  // namespace vpn_stack::crash_record
