/*
 * Checks how diagnose messages become display rows: first the labels, ages and addresses, then the
 * decoders for connections, traffic, fake DNS and URL tests. Well-formed messages are built with
 * the Cap'n Proto builder and flattened by to_bytes, while malformed or older ones are written
 * word by word and wrapped by framed. A decoder that can't read its input returns an empty part
 * and writes a line naming the part and the step, so the failure tests check both. Those lines are
 * captured from standard error, except in the last test, which sets a sink and clears it again.
 */
#include "desktop/diagnostics/diagnostics.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <diagnose_schema/diagnose.capnp.h>

#include <cstring>

#include <gtest/gtest.h>

namespace desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(capnp::MessageBuilder& message) {
    auto words = capnp::messageToFlatArray(message);
    // A view into `words`, which dies with this function, so the bytes are copied out before
    // returning.
    auto bytes = words.asBytes();
    return Bytes(bytes.begin(), bytes.end());
}

// One segment in the stream framing.
Bytes framed(const std::vector<std::uint64_t>& words) {
    // The header is 8 bytes: a segment count less one, left at 0 for one segment, then the
    // segment's size in words. With one segment it already ends on a word boundary and needs no
    // padding.
    Bytes bytes(8 + words.size() * 8, 0);
    auto count = static_cast<std::uint32_t>(words.size());
    std::memcpy(bytes.data() + 4, &count, 4);
    std::memcpy(bytes.data() + 8, words.data(), words.size() * 8);
    return bytes;
}

// A ConnectionList whose single entry has `data_words` data words and no pointers, as an
// older writer with a smaller ConnectionEntry would write it.
Bytes list_with_small_entry(std::uint16_t data_words, const std::vector<std::uint64_t>& data) {
    std::vector<std::uint64_t> words;
    words.push_back(std::uint64_t{1} << 48);                                      // root: 0 data, 1 pointer
    // Low bits 1 mark a list pointer, and 7 at bit 32 marks inline structs. From bit 35 comes the
    // length in words without the tag, so a two-word entry gives 2.
    words.push_back(1 | (std::uint64_t{7} << 32) | (std::uint64_t{data_words} << 35));  // composite list
    // The tag has the shape of a struct pointer, but its offset field holds the element count: 1
    // << 2 is one element. The pointer count in the top 16 bits stays 0.
    words.push_back((1 << 2) | (std::uint64_t{data_words} << 32));                // tag: 1 element
    // Missing data is filled with zeros, so the body is as long as the list pointer announces.
    for (std::uint16_t i = 0; i < data_words; ++i) words.push_back(i < data.size() ? data[i] : 0);
    return framed(words);
}

// Captures what a call writes to standard error.
template <class F>
std::string stderr_of(F&& call) {
    ::testing::internal::CaptureStderr();
    // Must not itself capture standard error: GoogleTest allows one capture at a time.
    call();
    return ::testing::internal::GetCapturedStderr();
}

LabelContext sample_context() {
    LabelContext context;
    // Rule set 3 has a name of white space only, so its label falls back to the id. Rule set 4 has
    // a no-break space in front and a plain one behind, both trimmed to "Streaming".
    context.rulesets = {{.id = 3, .name = " \u3000 ", .rule_subscribe_url = {}, .rule_count = 0},
                        {.id = 4, .name = "\u00a0Streaming ", .rule_subscribe_url = {}, .rule_count = 0}};
    context.custom_rules = {{.id = 7, .ruleset_id = 4, .ruleset_name = "Streaming",
                             .rule_type = vpn_config::RuleType::Domain, .rule = "a.example"}};
    context.proxies = {{.id = 5, .name = " HK 01 ", .protocol = vpn_config::ProxyProtocol::Trojan,
                        .origin = vpn_config::ProxyOrigin::Profile, .profile_id = {}, .host = {}, .port = {}}};
    // Proxy 42 is missing from the proxies above, so its name can come only from a selection. Two
    // selections name it differently, and the first one, "JP 02", is expected to win.
    context.selections = {{.ruleset_id = 4, .ruleset_name = "Streaming", .proxy_id = 42, .proxy_name = "JP 02"},
                          {.ruleset_id = 5, .ruleset_name = "Other", .proxy_id = 42, .proxy_name = "later"}};
    // Rule 41 belongs to a rule set that is not in the snapshot (added since).
    context.ruleset_of_rule = {{30, 3}, {40, 4}, {41, 6}};
    return context;
}

TEST(DiagnosticsLabelsTest, TargetRuleExitAndTime) {
    // The domain wins, then the socket address, then "?". Port 0 means unknown and is left off,
    // while a socket address is shown as it is because it already carries its port.
    EXPECT_EQ(target_label("d.example", {}, 443), "d.example:443");
    EXPECT_EQ(target_label("d.example", "10.0.0.1:80", 0), "d.example");
    EXPECT_EQ(target_label({}, "10.0.0.1:80", 80), "10.0.0.1:80");
    EXPECT_EQ(target_label({}, {}, 53), "?:53");
    EXPECT_EQ(target_label({}, {}, 0), "unknown");

    const auto context = sample_context();
    const LabelContext empty;
    struct RuleCase {
        std::int64_t id;
        const char* with_context;
        const char* without;
    };
    // The sign picks the kind of rule: 0 is the final rule, a negative id is the custom rule of
    // that magnitude, and a positive one is a stored rule. So -7 finds custom rule 7, whose rule
    // set 4 gives "Streaming". The magnitude of INT64_MIN doesn't fit in a signed 64-bit integer,
    // so it must be formed unsigned.
    const RuleCase rules[] = {
        {0, "Final", "Final"},
        {-7, "Custom · Streaming", "Custom #7"},
        {-8, "Custom #8", "Custom #8"},
        // A positive id is a stored rule, named by its rule set; rule set ids are not rule ids.
        {30, "Rule set #3", "Rule #30"},
        {40, "Streaming", "Rule #40"},
        {41, "Rule set #6", "Rule #41"},
        {3, "Rule #3", "Rule #3"},
        {4, "Rule #4", "Rule #4"},
        {99, "Rule #99", "Rule #99"},
        {INT64_MIN, "Custom #9223372036854775808", "Custom #9223372036854775808"},
    };
    for (const auto& c : rules) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(rule_label(c.id, context), c.with_context);
        EXPECT_EQ(rule_label(c.id, empty), c.without);
    }
    // Ids 0 and 1 both mean a direct exit, with or without a context. Other ids look for a proxy,
    // then a selection, then fall back to the number. Unlike rule set names, the proxy name keeps
    // its outer spaces.
    const RuleCase exits[] = {
        {0, "DIRECT", "DIRECT"},
        {1, "DIRECT", "DIRECT"},
        {5, " HK 01 ", "Proxy #5"},
        {42, "JP 02", "Proxy #42"},
        {43, "Proxy #43", "Proxy #43"},
    };
    for (const auto& c : exits) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(exit_label(c.id, context), c.with_context);
        EXPECT_EQ(exit_label(c.id, empty), c.without);
    }

    const std::uint64_t now = 1'700'000'000'000;
    // A creation time of 0 means not known, not the start of 1970.
    EXPECT_EQ(time_text(0, now), "-");
    EXPECT_EQ(time_text(now - 5'000, now), "5s ago");
    // A creation ahead of the clock shows its UTC time of day: 09:05:03.
    const std::uint64_t ahead = (19'675ULL * 86'400 + 9 * 3600 + 5 * 60 + 3) * 1000 + 250;
    EXPECT_EQ(time_text(ahead, ahead - 5'000), "09:05:03");
}

TEST(DiagnosticsLabelsTest, FormatAge) {
    // Ages are cut down to whole units, never rounded up: 59,999 ms is still 59 seconds. Days are
    // the largest unit, so the greatest input gives 18446744073709551615 / 86400000 = 213503982334
    // days.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0s ago"},           {59'999, "59s ago"},       {60'000, "1m ago"},
        {3'599'999, "59m ago"},  {3'600'000, "1h ago"},     {86'399'999, "23h ago"},
        {86'400'000, "1d ago"},  {UINT64_MAX, "213503982334d ago"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_age_ms(ms), text) << ms;
}

TEST(DiagnosticsLabelsTest, AddressesFollowRfc5952) {
    // The highest byte comes first: C0 A8 01 01 is 192.168.1.1.
    EXPECT_EQ(ipv4_text(0xC0A80101), "192.168.1.1");
    // The longest run of zero groups becomes "::", and the first run wins a tie, as in
    // 2001:db8::1:0:0:1. A lone zero group is written as 0, so 1:0:2:0:3:0:4:0 has no "::". Only
    // the ::ffff: prefix brings the dotted form; ::2:3 stays in hex.
    const std::pair<std::array<std::uint8_t, 16>, const char*> cases[] = {
        {{}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fd00::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3}, "::2:3"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:1.2.3.4"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0}, "1:0:2:0:3:0:4:0"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0}, "2001:db8::abcd:0"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(ipv6_text(std::span<const std::uint8_t, 16>(bytes)), text);
    }
}

TEST(DiagnosticsMessagesTest, ConnectionsBecomeRowsWithTheirLabels) {
    capnp::MallocMessageBuilder message;
    auto entries = message.initRoot<diagnose_schema::ConnectionList>().initEntries(3);
    auto full = entries[0];
    full.setConnectionId(11);
    full.setSnapshotId(12);
    full.setProtocol(1);
    full.setEndpointProtocol(3);
    full.setLifecycle(1);
    full.setPhase(3);
    full.setErrorCode(104);
    full.setErrorSource(2);
    full.setTargetPort(443);
    full.setTargetDomain("d.example");
    full.setSniffedTargetDomain("");
    full.initSource().initIp().setV4(0xC0A80101);
    // Uses get, not init: a second init would replace the socket with a fresh one and lose the
    // address set above.
    full.getSource().setPort(51000);
    auto v6 = full.initTargetSocket().initIp().initV6(16);
    v6[0] = 0xfd;
    v6[15] = 1;
    full.getTargetSocket().setPort(443);
    // An IPv6 address needs 16 bytes. With 4 the socket must come out as absent, not as a partly
    // filled address.
    full.initConnectorLocal().initIp().initV6(4);  // not an address
    full.setCreatedAtMs(1'000);
    full.setTxBytes(100);
    full.setRxBytes(200);
    full.setRuleId(-7);
    full.setProxyId(42);
    full.setDnsWaitUs(9);
    // This entry has no domain, so its target comes from the socket. Rule 30 leads to rule set 3,
    // whose blank name gives "Rule set #3".
    auto by_socket = entries[1];
    by_socket.initTargetSocket().initIp().setV4(0x0A000001);
    by_socket.getTargetSocket().setPort(80);
    by_socket.setTargetPort(80);
    by_socket.setRuleId(30);
    by_socket.setProxyId(1);
    entries[2].setTargetPort(53);

    auto rows = decode_connections(to_bytes(message), sample_context(), 61'000);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].target, "d.example:443");
    EXPECT_EQ(rows[0].rule_label, "Custom · Streaming");
    EXPECT_EQ(rows[0].exit_label, "JP 02");
    // Created at 1,000 and read at 61,000 ms, so the age is exactly 60,000 ms, the first value
    // shown in minutes.
    EXPECT_EQ(rows[0].time_text, "1m ago");
    EXPECT_EQ(rows[0].source, "192.168.1.1:51000");
    // The IPv6 address and port are joined without brackets.
    EXPECT_EQ(rows[0].target_socket, "fd00::1:443");
    EXPECT_EQ(rows[0].connector_local, std::nullopt);
    EXPECT_EQ(rows[0].target_domain, "d.example");
    EXPECT_EQ(rows[0].sniffed_target_domain, std::nullopt);  // empty counts as absent
    EXPECT_EQ(rows[0].connection_id, 11u);
    EXPECT_EQ(rows[0].snapshot_id, 12u);
    EXPECT_EQ(rows[0].error_code, 104u);
    EXPECT_EQ(rows[0].endpoint_protocol, 3);
    EXPECT_EQ(rows[0].error_source, 2);
    EXPECT_EQ(rows[0].tx_bytes, 100u);
    EXPECT_EQ(rows[0].rx_bytes, 200u);
    EXPECT_EQ(rows[0].dns_wait_us, 9u);
    EXPECT_EQ(rows[1].target, "10.0.0.1:80");
    EXPECT_EQ(rows[1].rule_label, "Rule set #3");
    EXPECT_EQ(rows[1].exit_label, "DIRECT");
    EXPECT_EQ(rows[2].target, "?:53");
    EXPECT_EQ(rows[2].time_text, "-");
}

// Cap'n Proto reads fields beyond the end of a shorter struct as their defaults. Here the rule id,
// proxy id and port all read as 0, which gives "Final", "DIRECT" and "unknown" instead of an
// error.
TEST(DiagnosticsMessagesTest, OlderSmallerEntriesReadAsZero) {
    // Two data words: connectionId 5 and snapshotId 6, nothing after them.
    auto rows = decode_connections(list_with_small_entry(2, {5, 6}), sample_context(), 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].connection_id, 5u);
    EXPECT_EQ(rows[0].snapshot_id, 6u);
    EXPECT_EQ(rows[0].tx_bytes, 0u);
    EXPECT_EQ(rows[0].rule_label, "Final");
    EXPECT_EQ(rows[0].exit_label, "DIRECT");
    EXPECT_EQ(rows[0].target, "unknown");
    EXPECT_EQ(rows[0].source, std::nullopt);
}

TEST(DiagnosticsMessagesTest, TrafficFakeDnsAndUrlTests) {
    capnp::MallocMessageBuilder traffic;
    auto stats = traffic.initRoot<diagnose_schema::TrafficStats>();
    stats.setActiveConnections(1);
    stats.setTxBytes(2);
    stats.setRxBytes(3);
    stats.setTxBps(4);
    stats.setRxBps(5);
    // The setters above use 1 to 5 in the order of the counters, so two swapped fields would show.
    EXPECT_EQ(decode_traffic_stats(to_bytes(traffic)), (TrafficCounters{1, 2, 3, 4, 5}));

    capnp::MallocMessageBuilder dns;
    auto entries = dns.initRoot<diagnose_schema::FakeDnsList>().initEntries(2);
    entries[0].initFakeIp().setV4(0xC6120005);
    entries[0].initRealIp().setV4(0x5DB8D822);
    entries[0].setDomain("a.example");
    // The second entry has a fake address of the wrong length, no domain and no real address. The
    // row is kept, with "?" for the unreadable address, an empty domain and "-" for the absent
    // one.
    entries[1].initFakeIp().initV6(4);
    EXPECT_EQ(decode_fake_dns(to_bytes(dns)), (std::vector<FakeDnsRow>{{"198.18.0.5", "a.example", "93.184.216.34"},
                                                                       {"?", "", "-"}}));

    capnp::MallocMessageBuilder url;
    auto tests = url.initRoot<diagnose_schema::UrlTestList>().initEntries(2);
    tests[0].setProxyId(5);
    tests[0].setHasLatency(true);
    tests[0].setLatencyMs(87);
    tests[1].setProxyId(6);
    tests[1].setLatencyMs(99);  // not meaningful without hasLatency
    tests[1].setError("timed out");
    EXPECT_EQ(decode_url_tests(to_bytes(url)),
              (std::vector<LatencyRow>{{5, true, 87, std::nullopt}, {6, false, 0, "timed out"}}));
}

TEST(DiagnosticsMessagesTest, FramingFailuresWriteTheirLineAndLeaveThePartEmpty) {
    // Room for the whole segment table: 4 bytes of count, 512 sizes of 4 bytes and 4 bytes of
    // padding make 2,056. The table isn't cut short, so the count itself must be refused.
    Bytes too_many_segments(8 + 512 * 4, 0);
    std::uint32_t announced = 511;  // 512 segments
    std::memcpy(too_many_segments.data(), &announced, 4);
    // The field holds the segment count less one, so adding one to 0xffffffff in 32 bits wraps to
    // 0 segments.
    Bytes wrapped = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    // The size is little-endian 0x00800001, one more than 2^23 words.
    Bytes too_many_words = {0, 0, 0, 0, 0x01, 0x00, 0x80, 0x00};  // 8,388,609 words
    // Announces two words, but only 8 of the 16 bytes follow the header, which is one word.
    Bytes truncated = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::pair<Bytes, std::size_t> cases[] = {
        {{}, 0}, {too_many_segments, too_many_segments.size()}, {wrapped, 8}, {too_many_words, 8}, {truncated, 16}};
    for (const auto& [bytes, size] : cases) {
        std::vector<ConnectionRow> rows;
        std::string line = stderr_of([&] { rows = decode_connections(bytes, {}, 1); });
        EXPECT_TRUE(rows.empty());
        // Finding the prefix with rfind at position 0 tests that the line starts with it.
        EXPECT_EQ(line.rfind("[diagnose_capnp] connections read_message failed: ", 0), 0u) << line;
        EXPECT_NE(line.find(" (" + std::to_string(size) + " bytes)\n"), std::string::npos) << line;
    }
    std::string traffic_line = stderr_of([] { EXPECT_EQ(decode_traffic_stats({}), TrafficCounters{}); });
    EXPECT_EQ(traffic_line.rfind("[diagnose_capnp] traffic_stats read_message failed: ", 0), 0u);
    // Bytes after the last segment are ignored.
    auto bytes = list_with_small_entry(1, {5});
    // The 40-byte message grows to 43 bytes, no longer a whole number of words, and must still be
    // read.
    bytes.resize(bytes.size() + 3, 0xee);
    EXPECT_EQ(decode_connections(bytes, {}, 1).size(), 1u);
}

TEST(DiagnosticsMessagesTest, UnreadableRootAndEntriesNameTheirStep) {
    // The root pointer is a list pointer: not a struct.
    auto bad_root = framed({1 | (std::uint64_t{2} << 32)});
    std::string line = stderr_of([&] { EXPECT_TRUE(decode_connections(bad_root, {}, 1).empty()); });
    EXPECT_EQ(line.rfind("[diagnose_capnp] connections get_root failed: ", 0), 0u) << line;
    // The entries pointer points far outside the segment.
    auto bad_entries = framed({std::uint64_t{1} << 48, 1 | (std::uint64_t{1000} << 2) | (std::uint64_t{7} << 32)});
    line = stderr_of([&] { EXPECT_TRUE(decode_fake_dns(bad_entries).empty()); });
    EXPECT_EQ(line.rfind("[diagnose_capnp] fake_dns get_entries failed: ", 0), 0u) << line;
    // A million empty entries announced in three words.
    auto amplified = framed({std::uint64_t{1} << 48, 1 | (std::uint64_t{7} << 32), std::uint64_t{1'000'000} << 2});
    line = stderr_of([&] { EXPECT_TRUE(decode_url_tests(amplified).empty()); });
    EXPECT_EQ(line, "[diagnose_capnp] url_test get_entries failed: 1000000 entries in a message of 3 words\n");
}

// Messages whose entries hold pointers that can't be followed: reading the entries must end in
// the step's line and an empty part, never in an exception out of the decoder.
TEST(DiagnosticsMessagesTest, EntriesWithUnreadablePointersLeaveThePartEmpty) {
    const auto hex = [](std::string_view text) {
        Bytes bytes;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        }
        return bytes;
    };
    // Found by the fuzzer: presence checks of a connection entry follow a far pointer into a
    // segment that isn't there.
    const Bytes found = hex(
        "000000000d000000000000000800010024242424242424dcdbdbdafe01dad824242424242424242424242424242424"
        "2424242424242400002400240003000000000000242424242424240100000001000100000016000000000800010024"
        "c2c2c2c280fffffffffff7ffc2c201007f220fe550f1fe250000");
    // Stops the test if the hex text has lost or gained a byte, since the case depends on the
    // exact input.
    ASSERT_EQ(found.size(), 120u);
    std::string line = stderr_of([&] { EXPECT_TRUE(decode_connections(found, sample_context(), 1).empty()); });
    EXPECT_EQ(line.rfind("[diagnose_capnp] connections get_entries failed: ", 0), 0u) << line;

    // One entry of each list whose last pointer is a far pointer to segment 7 (of one).
    auto far_pointer_entry = [](std::uint16_t data_words, std::uint16_t pointers) {
        std::vector<std::uint64_t> words;
        const std::uint64_t entry_words = std::uint64_t{data_words} + pointers;
        words.push_back(std::uint64_t{1} << 48);
        words.push_back(1 | (std::uint64_t{7} << 32) | (entry_words << 35));
        words.push_back((1 << 2) | (std::uint64_t{data_words} << 32) | (std::uint64_t{pointers} << 48));
        for (std::uint16_t i = 0; i < data_words; ++i) words.push_back(0);
        // Starts at 1 to leave the last slot free; the pointers before it are null and read as
        // absent.
        for (std::uint16_t i = 1; i < pointers; ++i) words.push_back(0);
        words.push_back(2 | (std::uint64_t{7} << 32));  // far pointer, segment 7
        return framed(words);
    };
    line = stderr_of([&] { EXPECT_TRUE(decode_connections(far_pointer_entry(1, 1), {}, 1).empty()); });
    EXPECT_EQ(line.rfind("[diagnose_capnp] connections get_entries failed: ", 0), 0u) << line;
    line = stderr_of([&] { EXPECT_TRUE(decode_fake_dns(far_pointer_entry(0, 3)).empty()); });
    EXPECT_EQ(line.rfind("[diagnose_capnp] fake_dns get_entries failed: ", 0), 0u) << line;
    line = stderr_of([&] { EXPECT_TRUE(decode_url_tests(far_pointer_entry(2, 1)).empty()); });
    EXPECT_EQ(line.rfind("[diagnose_capnp] url_test get_entries failed: ", 0), 0u) << line;
}

TEST(DiagnosticsMessagesTest, LinesGoToTheSinkThatIsSet) {
    // Static, so the sink can reach it without a capture.
    static std::string seen;
    set_diagnose_line_sink([](std::string_view line) { seen.append(line); });
    std::string on_stderr = stderr_of([] { (void)decode_traffic_stats({}); });
    // The other tests read the lines from standard error, so the sink must not stay set after this
    // one.
    set_diagnose_line_sink(nullptr);
    EXPECT_EQ(on_stderr, "");
    EXPECT_EQ(seen.rfind("[diagnose_capnp] traffic_stats read_message failed: ", 0), 0u) << seen;
    EXPECT_EQ(seen.back(), '\n');
}

}  // namespace
}  // namespace desktop
