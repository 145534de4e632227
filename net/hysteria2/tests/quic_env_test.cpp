// The environment tuning of a QUIC session: every edge case of the seven variables, with
// the exact warn lines, and the configuration the tuning turns into.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "net/hysteria2/quic_config.hpp"
#include "net/hysteria2/quic_env.hpp"

namespace net::hysteria2 {
namespace {

// Checks how the environment variables become a QuicTuning, which warn lines bad values cause, and
// which QUIC configuration the tuning leads to. The fixture clears the variables and the state of
// the once-per-process notes around each test, because both belong to the process and would leak
// into the next one. The environment tests set variables first, and those that check logs open a
// LogCapture before the read, so the capture holds the lines of that read. The result is compared
// with a default QuicTuning or an edited copy of it. One further test draws connection ids and
// needs no environment.
const std::vector<std::string_view> kAllVariables = {kEnvMaxDatagramSize,     kEnvCongestionControl,
                                                     kEnvInitialRttMs,        kEnvInitialCwndPackets,
                                                     kEnvPacing,              kEnvMaxPacingRateMbps,
                                                     kEnvSendCapacityFactor};

class QuicEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unsetting, rather than setting to empty, gives the real starting state of a process
        // without tuning. The copy into std::string is needed because a string_view does not
        // promise a terminating NUL.
        for (std::string_view name : kAllVariables) unsetenv(std::string(name).c_str());
        // Without this reset a note already logged by an earlier test would be missing from the
        // test that expects it.
        reset_tuning_notes_for_testing();
    }
    // Clears again, so that variables set by the last test here do not reach other tests in the
    // same process.
    void TearDown() override { SetUp(); }
    // Overwrites an existing value (the final 1), so a test can set the same name repeatedly in a
    // loop.
    static void set(std::string_view name, const std::string& value) {
        setenv(std::string(name).c_str(), value.c_str(), 1);
    }
    // Lines of the invalid-value kind; the once-per-process notes are checked on their own.
    static std::vector<std::string> invalid_lines(const testing::LogCapture& logs) {
        // Keeps the lines in log order, which the test of the reading order relies on.
        std::vector<std::string> out;
        for (const std::string& line : logs.messages()) {
            if (line.starts_with("ignoring invalid")) out.push_back(line);
        }
        return out;
    }
};

// One variable, its raw value and the outcome. The expect function edits a default QuicTuning, so
// an empty lambda means the default must survive; an empty log means that no invalid-value line
// may appear.
struct EnvCase {
    std::string_view name;
    std::string value;
    std::function<void(QuicTuning&)> expect;
    std::optional<std::string> log;
};

TEST_F(QuicEnvTest, EdgeCasesGiveTheClampedValueOrTheDefaultWithOneWarnLine) {
    // U+3000 in UTF-8, a space outside ASCII: trimming must remove it on both sides, so that
    // "1400" is left.
    const std::string ideographic_space = "\xe3\x80\x80";
    // A value that parses but is out of range is clamped silently: 800 becomes 1200 and 70000
    // becomes 65527. 18446744073709551615 is the largest 64-bit unsigned number, so it still
    // parses and is clamped to 65527, while one more fails to parse and warns. Warnings for
    // integers show the trimmed text, so " 14 00 " is logged as "14 00"; those for the capacity
    // factor leave the value out.
    const std::vector<EnvCase> cases = {
        {kEnvMaxDatagramSize, "800", [](QuicTuning& t) { t.max_datagram_size = 1200; }, std::nullopt},
        {kEnvMaxDatagramSize, "70000", [](QuicTuning& t) { t.max_datagram_size = 65527; }, std::nullopt},
        {kEnvMaxDatagramSize, "1400", [](QuicTuning& t) { t.max_datagram_size = 1400; }, std::nullopt},
        {kEnvMaxDatagramSize, " \t1400\n ", [](QuicTuning& t) { t.max_datagram_size = 1400; }, std::nullopt},
        {kEnvMaxDatagramSize, ideographic_space + "1400" + ideographic_space,
         [](QuicTuning& t) { t.max_datagram_size = 1400; }, std::nullopt},
        {kEnvMaxDatagramSize, "0", [](QuicTuning& t) { t.max_datagram_size = 1200; }, std::nullopt},
        {kEnvMaxDatagramSize, "abc", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_MAX_DATAGRAM_SIZE=abc; expected positive integer"},
        {kEnvMaxDatagramSize, " 14 00 ", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_MAX_DATAGRAM_SIZE=14 00; expected positive integer"},
        {kEnvMaxDatagramSize, "18446744073709551616", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_MAX_DATAGRAM_SIZE=18446744073709551616; expected positive integer"},
        {kEnvMaxDatagramSize, "18446744073709551615", [](QuicTuning& t) { t.max_datagram_size = 65527; },
         std::nullopt},
        {kEnvCongestionControl, "cubic", [](QuicTuning& t) { t.congestion_control = CongestionControl::Cubic; },
         std::nullopt},
        {kEnvCongestionControl, "Cubic", [](QuicTuning& t) { t.congestion_control = CongestionControl::Cubic; },
         std::nullopt},
        {kEnvCongestionControl, "CUBIC", [](QuicTuning& t) { t.congestion_control = CongestionControl::Cubic; },
         std::nullopt},
        {kEnvCongestionControl, "Reno", [](QuicTuning& t) { t.congestion_control = CongestionControl::Reno; },
         std::nullopt},
        {kEnvCongestionControl, "reno", [](QuicTuning& t) { t.congestion_control = CongestionControl::Reno; },
         std::nullopt},
        {kEnvCongestionControl, "bbr", [](QuicTuning&) {}, std::nullopt},
        {kEnvCongestionControl, "BBR2_gcongestion", [](QuicTuning&) {}, std::nullopt},
        {kEnvCongestionControl, "vegas", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_CC=vegas; expected bbr2, cubic, or reno"},
        {kEnvInitialRttMs, "0", [](QuicTuning& t) { t.initial_rtt_ms = 1; }, std::nullopt},
        {kEnvInitialRttMs, "+20", [](QuicTuning& t) { t.initial_rtt_ms = 20; }, std::nullopt},
        {kEnvInitialRttMs, "-5", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_INITIAL_RTT_MS=-5; expected positive integer"},
        {kEnvInitialRttMs, "+", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_INITIAL_RTT_MS=+; expected positive integer"},
        {kEnvInitialRttMs, "-", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_INITIAL_RTT_MS=-; expected positive integer"},
        {kEnvInitialRttMs, "++3", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_INITIAL_RTT_MS=++3; expected positive integer"},
        {kEnvInitialCwndPackets, "0", [](QuicTuning& t) { t.initial_cwnd_packets = 1; }, std::nullopt},
        {kEnvInitialCwndPackets, "32", [](QuicTuning& t) { t.initial_cwnd_packets = 32; }, std::nullopt},
        {kEnvInitialCwndPackets, "1.5", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_INITIAL_CWND_PACKETS=1.5; expected positive integer"},
        {kEnvPacing, "off", [](QuicTuning& t) { t.pacing = false; }, std::nullopt},
        {kEnvPacing, "OFF", [](QuicTuning& t) { t.pacing = false; }, std::nullopt},
        {kEnvPacing, "No", [](QuicTuning& t) { t.pacing = false; }, std::nullopt},
        {kEnvPacing, "0", [](QuicTuning& t) { t.pacing = false; }, std::nullopt},
        {kEnvPacing, "TRUE", [](QuicTuning&) {}, std::nullopt},
        {kEnvPacing, "2", [](QuicTuning&) {}, "ignoring invalid HYSTERIA2_QUIC_PACING=2; expected boolean"},
        {kEnvMaxPacingRateMbps, "0", [](QuicTuning&) {}, std::nullopt},
        {kEnvMaxPacingRateMbps, "100", [](QuicTuning& t) { t.max_pacing_rate_mbps = 100; }, std::nullopt},
        {kEnvMaxPacingRateMbps, "fast", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_MAX_PACING_RATE_MBPS=fast; expected positive integer"},
        {kEnvSendCapacityFactor, "1.5", [](QuicTuning& t) { t.send_capacity_factor = 1.5; }, std::nullopt},
        {kEnvSendCapacityFactor, "+2.5e0", [](QuicTuning& t) { t.send_capacity_factor = 2.5; }, std::nullopt},
        {kEnvSendCapacityFactor, ".5", [](QuicTuning& t) { t.send_capacity_factor = 0.5; }, std::nullopt},
        {kEnvSendCapacityFactor, "0", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number"},
        {kEnvSendCapacityFactor, "-1", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number"},
        {kEnvSendCapacityFactor, "inf", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number"},
        {kEnvSendCapacityFactor, "NaN", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number"},
        {kEnvSendCapacityFactor, "1e400", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number"},
        {kEnvSendCapacityFactor, "0x10", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number"},
        {kEnvSendCapacityFactor, "1.5x", [](QuicTuning&) {},
         "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number"},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The framework calls SetUp once per test, not per case. Calling it here removes the
        // previous case's variable, which would otherwise still shape this result.
        SetUp();
        set(c.name, c.value);
        // Opened after the reset and the set, right before the read under test.
        testing::LogCapture logs;
        const QuicTuning got = read_quic_tuning();
        // Starts from the defaults, so the comparison also catches a variable that changes a field
        // other than its own.
        QuicTuning want;
        c.expect(want);
        EXPECT_EQ(got, want);
        // Filtered because a valid value can log as well: an initial window of 32 packets is
        // accepted but brings a note that it has no effect.
        const std::vector<std::string> lines = invalid_lines(logs);
        if (c.log) {
            // Comparing whole vectors demands exactly one line with exactly this text; a second
            // warning for the same value would fail.
            EXPECT_EQ(lines, std::vector<std::string>{*c.log});
            EXPECT_TRUE(logs.all_from("net::hysteria2"));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(QuicEnvTest, BlankOrUnreadableValuesCountAsUnsetAndLogNothing) {
    // The last value is not valid UTF-8 and stands for the unreadable kind. The others are empty
    // or turn empty once trimmed, the fourth being the ideographic space.
    for (const std::string value : {"", "   ", "\t\n", "\xe3\x80\x80", "\xff\xfe"}) {
        SCOPED_TRACE(value);
        // Every variable gets the value at once, and set overwrites, so no reset is needed between
        // rounds.
        for (std::string_view name : kAllVariables) set(name, value);
        testing::LogCapture logs;
        EXPECT_EQ(read_quic_tuning(), QuicTuning{});
        // Looks at the unfiltered messages, so the notes about settings without effect must stay
        // away too.
        EXPECT_TRUE(logs.messages().empty());
        EXPECT_FALSE(hysteria2_env_value(kEnvPacing).has_value());
    }
}

TEST_F(QuicEnvTest, VariablesAreReadInTheirFixedOrder) {
    // "bad" is neither a number, a boolean nor a known algorithm, so each of the seven variables
    // is rejected and leaves one line.
    for (std::string_view name : kAllVariables) set(name, "bad");
    testing::LogCapture logs;
    EXPECT_EQ(read_quic_tuning(), QuicTuning{});
    // The vector comparison is sensitive to order: the lines must follow the order of
    // kAllVariables.
    EXPECT_EQ(invalid_lines(logs), (std::vector<std::string>{
                                       "ignoring invalid HYSTERIA2_QUIC_MAX_DATAGRAM_SIZE=bad; expected positive integer",
                                       "ignoring invalid HYSTERIA2_QUIC_CC=bad; expected bbr2, cubic, or reno",
                                       "ignoring invalid HYSTERIA2_QUIC_INITIAL_RTT_MS=bad; expected positive integer",
                                       "ignoring invalid HYSTERIA2_QUIC_INITIAL_CWND_PACKETS=bad; expected positive integer",
                                       "ignoring invalid HYSTERIA2_QUIC_PACING=bad; expected boolean",
                                       "ignoring invalid HYSTERIA2_QUIC_MAX_PACING_RATE_MBPS=bad; expected positive integer",
                                       "ignoring invalid HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR; expected positive finite number",
                                   }));
}

TEST_F(QuicEnvTest, SettingsWithoutEffectAreNotedOncePerProcess) {
    set(kEnvInitialCwndPackets, "32");
    set(kEnvPacing, "off");
    set(kEnvSendCapacityFactor, "2");
    // One capture spans both reads. The second read must add nothing, so two settings without
    // effect give two lines, not four.
    testing::LogCapture logs;
    (void)read_quic_tuning();
    (void)read_quic_tuning();
    // Pacing is switched off as well but has no line here, since that setting does take effect.
    // The messages are unfiltered, so an extra line of another kind would also fail.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "HYSTERIA2_QUIC_INITIAL_CWND_PACKETS=32 has no effect: the QUIC library has no such setting",
                                   "HYSTERIA2_QUIC_SEND_CAPACITY_FACTOR=2 has no effect: the QUIC library has no such setting",
                               }));
}

TEST_F(QuicEnvTest, ConfigurationCarriesTheFixedSettingsAndTheTuning) {
    set(kEnvMaxDatagramSize, "1400");
    set(kEnvCongestionControl, "cubic");
    set(kEnvInitialRttMs, "25");
    Hysteria2Endpoint endpoint;
    endpoint.server = "192.0.2.10";
    endpoint.port = 443;
    // The tuning is not passed in: build_quic_config takes it from the environment, so the
    // variables must be set before this call.
    auto config = build_quic_config(endpoint, TrustSources{});
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->version, NGTCP2_PROTO_VER_V1);
    EXPECT_EQ(config->alpn, std::vector<std::string>{"h3"});
    EXPECT_TRUE(config->verify_peer);
    // One variable feeds two limits: 1400 bounds the datagrams this side sends and, through the
    // transport parameter below, those the peer may send.
    EXPECT_EQ(config->settings.max_tx_udp_payload_size, 1400u);
    EXPECT_EQ(config->params.max_udp_payload_size, 1400u);
    EXPECT_EQ(config->settings.cc_algo, NGTCP2_CC_ALGO_CUBIC);
    // ngtcp2 counts time in nanoseconds, so 25 ms must arrive as 25,000,000.
    EXPECT_EQ(config->settings.initial_rtt, 25 * NGTCP2_MILLISECONDS);
    EXPECT_EQ(config->settings.no_pmtud, 1);
    EXPECT_EQ(config->settings.no_tx_udp_payload_size_shaping, 1);
    // In ngtcp2 this value means that the library sets no handshake deadline of its own.
    EXPECT_EQ(config->settings.handshake_timeout, UINT64_MAX);
    // 256 MiB for the connection and 32 MiB for a stream. The initial limits below have the same
    // numbers, so the windows start at their ceiling and automatic tuning has nothing left to
    // raise.
    EXPECT_EQ(config->settings.max_window, 268'435'456u);
    EXPECT_EQ(config->settings.max_stream_window, 33'554'432u);
    EXPECT_EQ(config->params.max_idle_timeout, 30'000 * NGTCP2_MILLISECONDS);
    EXPECT_EQ(config->params.initial_max_data, 268'435'456u);
    EXPECT_EQ(config->params.initial_max_stream_data_bidi_local, 33'554'432u);
    EXPECT_EQ(config->params.initial_max_stream_data_bidi_remote, 33'554'432u);
    EXPECT_EQ(config->params.initial_max_stream_data_uni, 1'048'576u);
    EXPECT_EQ(config->params.initial_max_streams_bidi, 1024u);
    EXPECT_EQ(config->params.initial_max_streams_uni, 16u);
    EXPECT_EQ(config->params.disable_active_migration, 0);
    // Zero tells the peer that DATAGRAM frames are not accepted.
    EXPECT_EQ(config->params.max_datagram_frame_size, 0u);

    // The other two variables stay set. The second build must see the change, which shows that the
    // tuning is read anew for each configuration and that BBR2 is the default.
    unsetenv(std::string(kEnvCongestionControl).c_str());
    endpoint.skip_cert_verify = true;
    auto unverified = build_quic_config(endpoint);
    ASSERT_TRUE(unverified.has_value());
    EXPECT_FALSE(unverified->verify_peer);
    EXPECT_EQ(unverified->settings.cc_algo, NGTCP2_CC_ALGO_BBR2);
}

TEST(QuicConnectionId, IsTwentyFreshRandomBytes) {
    // Twenty bytes is the longest connection id QUIC version 1 allows. Two independent draws of
    // 160 bits practically never coincide, so equal ids would mean that the bytes are not fresh.
    auto a = random_connection_id();
    auto b = random_connection_id();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 20u);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace net::hysteria2
