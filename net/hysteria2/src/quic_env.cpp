/*
 * Builds a QuicTuning from environment variables. A raw value is first trimmed by
 * hysteria2_env_value, which treats blank as unset, and then goes to a parser that returns nullopt
 * for text it can't take. Bad text is logged and a fallback stands in, so a mistyped setting
 * doesn't stop the program. Nothing is cached: a new call of read_quic_tuning reads the
 * environment again. The state kept between calls is two process-wide flags that hold back
 * repeated notes.
 */
#include "net/hysteria2/quic_env.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "log_targets.hpp"

namespace net::hysteria2 {
namespace {

// A setting our QUIC library lacks is read and checked, then ignored; say so once per
// process so that a user who sets it is not left guessing.
void note_without_effect(std::atomic<bool>& once, std::string_view name, std::string_view value) {
    // exchange returns the old flag, so of several threads arriving together exactly one logs.
    // Relaxed order is enough because no other data is published through the flag.
    if (!once.exchange(true, std::memory_order_relaxed)) {
        LOG_WARN(kLogTarget, "{}={} has no effect: the QUIC library has no such setting", name, value);
    }
}

// One flag per setting, so that the note about one doesn't silence the note about the other.
std::atomic<bool> g_cwnd_noted{false};
std::atomic<bool> g_capacity_noted{false};

}  // namespace

void reset_tuning_notes_for_testing() {
    g_cwnd_noted = false;
    g_capacity_noted = false;
}

// The name is copied because getenv needs a terminated string, which a string_view doesn't
// promise. Unset, invalid UTF-8 and blank all come back as nullopt without a log line, so callers
// can't tell them apart. The result is an own copy, independent of later changes to the
// environment.
std::optional<std::string> hysteria2_env_value(std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    std::string_view text(raw);
    if (!common::is_valid_utf8(text)) return std::nullopt;
    text = common::trim_white_space(text);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Takes one optional "+" and then digits only: "+15" gives 15, while "", "-1", "++1" and "1 0"
// give nullopt. A number beyond 64 bits fails in from_chars instead of wrapping round.
std::optional<std::uint64_t> parse_env_u64(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

// Case doesn't matter, so "YES" is true. Any other word gives nullopt rather than false, which
// lets the caller warn and keep its default.
std::optional<bool> parse_env_bool(std::string_view value) {
    const std::string lower = common::fold_ascii_case(value);
    if (lower == "1" || lower == "yes" || lower == "on" || lower == "true") return true;
    if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
    return std::nullopt;
}

std::optional<CongestionControl> parse_env_congestion_control(std::string_view value) {
    const std::string lower = common::fold_ascii_case(value);
    // Three spellings lead to the same controller.
    if (lower == "bbr" || lower == "bbr2" || lower == "bbr2_gcongestion") return CongestionControl::Bbr2;
    if (lower == "cubic") return CongestionControl::Cubic;
    if (lower == "reno") return CongestionControl::Reno;
    return std::nullopt;
}

std::optional<double> parse_env_positive_finite(std::string_view value) {
    // Decimal floating point with an optional sign; the words for infinity and not-a-number
    // parse but are refused below. from_chars knows no leading "+".
    std::string_view digits = value;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // from_chars accepts a minus sign, so without this test "+-1" would be read as -1.
        if (digits.starts_with('-') || digits.starts_with('+')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, std::chars_format::general);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Refuses "inf", "nan", "0" and "-2". The second test is written as a negation so that a value
    // that compares false with everything fails it too. "1e3" passes as 1000.
    if (!std::isfinite(out) || !(out > 0)) return std::nullopt;
    return out;
}

std::uint64_t hysteria2_env_u64(std::string_view name, std::uint64_t fallback) {
    auto value = hysteria2_env_value(name);
    if (!value) return fallback;
    if (auto parsed = parse_env_u64(*value)) return *parsed;
    LOG_WARN(kLogTarget, "ignoring invalid {}={}; expected positive integer", name, *value);
    return fallback;
}

QuicTuning read_quic_tuning() {
    QuicTuning tuning;
    // A number outside the range is moved to the nearer bound without a warning; the default
    // applies when the variable is unset or doesn't parse.
    tuning.max_datagram_size =
        std::clamp(hysteria2_env_u64(kEnvMaxDatagramSize, kDefaultMaxDatagramSize), kMinDatagramSize, kMaxDatagramSize);

    if (auto value = hysteria2_env_value(kEnvCongestionControl)) {
        if (auto cc = parse_env_congestion_control(*value)) {
            tuning.congestion_control = *cc;
        } else {
            LOG_WARN(kLogTarget, "ignoring invalid {}={}; expected bbr2, cubic, or reno", kEnvCongestionControl, *value);
        }
    }

    // The field's own initial value serves as the fallback, so that default is kept in one place.
    // A configured 0 becomes 1.
    tuning.initial_rtt_ms = std::max<std::uint64_t>(hysteria2_env_u64(kEnvInitialRttMs, tuning.initial_rtt_ms), 1);

    // The outer read tells unset from set: unset leaves the field as constructed. Text that
    // doesn't parse is warned about inside hysteria2_env_u64 and yields 256, and the note is then
    // skipped so that one mistake gives one log line.
    if (auto value = hysteria2_env_value(kEnvInitialCwndPackets)) {
        tuning.initial_cwnd_packets = std::max<std::uint64_t>(hysteria2_env_u64(kEnvInitialCwndPackets, 256), 1);
        if (parse_env_u64(*value)) note_without_effect(g_cwnd_noted, kEnvInitialCwndPackets, *value);
    }

    if (auto value = hysteria2_env_value(kEnvPacing)) {
        if (auto on = parse_env_bool(*value)) {
            tuning.pacing = *on;
        } else {
            LOG_WARN(kLogTarget, "ignoring invalid {}={}; expected boolean", kEnvPacing, *value);
        }
    }

    // Unset, unparsable and 0 all leave the field as constructed.
    if (std::uint64_t rate = hysteria2_env_u64(kEnvMaxPacingRateMbps, 0); rate > 0) {
        tuning.max_pacing_rate_mbps = rate;
    }

    if (auto value = hysteria2_env_value(kEnvSendCapacityFactor)) {
        if (auto factor = parse_env_positive_finite(*value)) {
            tuning.send_capacity_factor = *factor;
            note_without_effect(g_capacity_noted, kEnvSendCapacityFactor, *value);
        } else {
            LOG_WARN(kLogTarget, "ignoring invalid {}; expected positive finite number", kEnvSendCapacityFactor);
        }
    }
    return tuning;
}

}  // namespace net::hysteria2
