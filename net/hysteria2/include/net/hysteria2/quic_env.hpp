#pragma once
// The seven HYSTERIA2_QUIC_* environment variables that tune a new QUIC session. They are
// read anew for every session; an invalid value is logged once per read and the default
// applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net::hysteria2 {

inline constexpr std::string_view kEnvMaxDatagramSize = "HYSTERIA2_QUIC_MAX_DATAGRAM_SIZE";
inline constexpr std::string_view kEnvCongestionControl = "HYSTERIA2_QUIC_CC";
inline constexpr std::string_view kEnvInitialRttMs = "HYSTERIA2_QUIC_INITIAL_RTT_MS";
inline constexpr std::string_view kEnvInitialCwndPackets = "HYSTERIA2_QUIC_INITIAL_CWND_PACKETS";
inline constexpr std::string_view kEnvPacing = "HYSTERIA2_QUIC_PACING";
inline constexpr std::string_view kEnvMaxPacingRateMbps = "HYSTERIA2_QUIC_MAX_PACING_RATE_MBPS";
inline constexpr std::string_view kEnvSendCapacityFactor = "HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR";

inline constexpr std::uint64_t kDefaultMaxDatagramSize = 1350;
inline constexpr std::uint64_t kMinDatagramSize = 1200;
inline constexpr std::uint64_t kMaxDatagramSize = 65527;

enum class CongestionControl { Bbr2, Cubic, Reno };

// What the environment asks of a session; every field holds its default when unset.
struct QuicTuning {
    std::uint64_t max_datagram_size = kDefaultMaxDatagramSize;
    CongestionControl congestion_control = CongestionControl::Bbr2;
    std::uint64_t initial_rtt_ms = 10;
    std::uint64_t initial_cwnd_packets = 256;
    bool pacing = true;
    // Mbit/s; none means no limit.
    std::optional<std::uint64_t> max_pacing_rate_mbps;
    // None keeps the QUIC library's own (1.0).
    std::optional<double> send_capacity_factor;

    bool operator==(const QuicTuning&) const = default;
};

// The variable's value trimmed of Unicode white space; none when absent, not valid UTF-8, or
// blank.
std::optional<std::string> hysteria2_env_value(std::string_view name);

// Decimal digits with an optional leading "+", fitting 64 bits; anything else logs
// "ignoring invalid NAME=VALUE; expected positive integer" and gives `fallback`.
std::uint64_t hysteria2_env_u64(std::string_view name, std::uint64_t fallback);

// Reads the seven variables in their fixed order, with the clamps applied.
QuicTuning read_quic_tuning();

// The parsers behind the variables, on an already trimmed value.
std::optional<std::uint64_t> parse_env_u64(std::string_view value);
std::optional<bool> parse_env_bool(std::string_view value);
std::optional<CongestionControl> parse_env_congestion_control(std::string_view value);
// Finite and above 0.
std::optional<double> parse_env_positive_finite(std::string_view value);

// Settings our QUIC library lacks (initial window, send capacity factor) are noted once per
// process; tests start over with this.
void reset_tuning_notes_for_testing();

}  // namespace net::hysteria2
