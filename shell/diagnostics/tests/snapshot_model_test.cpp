// The snapshot model: the stall rule, the traffic totals, the enumerations' raw values and
// the keyed JSON coding of every record.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/diagnostics/snapshot_model.hpp"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;
// The top of the u64 range. It is used to probe wrap-around in sums, and also JSON number coding,
// because this value has no exact double and would change if a coder passed it through one.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Pins both edges of the rule. Silence is counted from the last send and the threshold is
// inclusive: 10000 - 5000 = 5000 is a stall, 9999 - 5000 = 4999 is not. The last receive must also
// be strictly earlier than the last send, so equal times count as an answer.
TEST(ShellSnapshotModel, StallRule) {
    struct Case {
        std::uint64_t nowMs, lastTxAtMs, lastRxAtMs, thresholdMs;
        bool stalled;
    };
    // In the row with the early clock, a plain unsigned 4000 - 5000 would wrap to a huge silence
    // and report a stall. The all-zero row has a silence of 0 that meets a threshold of 0, yet a
    // send time of 0 means nothing was sent, so it must stay false.
    const Case cases[] = {
        {10'000, 5'000, 4'999, 5'000, true},
        {9'999, 5'000, 4'999, 5'000, false},   // not silent long enough
        {10'000, 5'000, 5'000, 5'000, false},  // answered at the moment of the send
        {10'000, 5'000, 6'000, 5'000, false},  // answered after it
        {4'000, 5'000, 0, 5'000, false},       // the clock reads before the send
        {kMax, 1, 0, kMax - 1, true},
        {0, 0, 0, 0, false},  // never sent
    };
    for (const auto& c : cases) {
        // These rows have no name, so the four inputs are printed to identify the one that failed.
        EXPECT_EQ(isConnectionStalled(c.nowMs, c.lastTxAtMs, c.lastRxAtMs, c.thresholdMs), c.stalled)
            << c.nowMs << " " << c.lastTxAtMs << " " << c.lastRxAtMs << " " << c.thresholdMs;
    }
}

// The member functions take no threshold, so the rows bracket the built-in one: a silence of 5000
// ms stalls and 4999 ms does not. `isStalled` also requires an active lifecycle, while
// `stallSilenceMs` ignores both lifecycle and threshold: the closed row still reports 100000 -
// 5000 = 95000.
TEST(ShellSnapshotModel, StalledConnectionsAndTheirSilence) {
    struct Case {
        const char* name;
        ConnectionSnapshotLifecycle lifecycle;
        std::uint64_t lastTxAtMs, lastRxAtMs, nowMs;
        bool stalled;
        std::uint64_t silenceMs;
    };
    const auto active = ConnectionSnapshotLifecycle::active;
    const auto closed = ConnectionSnapshotLifecycle::closed;
    // Silence is 0, not a wrapped difference, when the clock reads before the send, and also 0
    // when nothing was sent or the answer came at the same millisecond as the send.
    const Case cases[] = {
        {"active and silent", active, 5'000, 1'000, 10'000, true, 5'000},
        {"active, silent for less than the threshold", active, 5'000, 1'000, 9'999, false, 4'999},
        {"closed with old traffic", closed, 5'000, 1'000, 100'000, false, 95'000},
        {"clock before the last send", active, 5'000, 1'000, 4'000, false, 0},
        {"never sent", active, 0, 0, 100'000, false, 0},
        {"answered", active, 5'000, 5'000, 100'000, false, 0},
    };
    for (const auto& c : cases) {
        // Every other field keeps its default, so a row's outcome depends on these three fields
        // and the clock alone.
        ConnectionSnapshot snapshot;
        snapshot.lifecycle = c.lifecycle;
        snapshot.lastTxAtMs = c.lastTxAtMs;
        snapshot.lastRxAtMs = c.lastRxAtMs;
        EXPECT_EQ(snapshot.isStalled(c.nowMs), c.stalled) << c.name;
        EXPECT_EQ(snapshot.stallSilenceMs(c.nowMs), c.silenceMs) << c.name;
    }
}

// Lifecycle and close time are separate arguments because the totals look at both; this lets a row
// build the mixed state of an active connection that already has a close time.
ConnectionSnapshot trafficOf(ConnectionSnapshotLifecycle lifecycle, std::uint64_t closedAtMs, std::uint64_t txBytes,
                             std::uint64_t rxBytes, std::uint64_t txBps, std::uint64_t rxBps) {
    ConnectionSnapshot snapshot;
    snapshot.lifecycle = lifecycle;
    snapshot.closedAtMs = closedAtMs;
    snapshot.txBytes = txBytes;
    snapshot.rxBytes = rxBytes;
    snapshot.txBps = txBps;
    snapshot.rxBps = rxBps;
    return snapshot;
}

// The expected summary lists the connection count first, then the four sums in the order of the
// last four arguments of `trafficOf`. The distinct digits in the second row (11, 22, 33, 44) would
// expose two sums that were mixed up.
TEST(ShellSnapshotModel, TrafficTotals) {
    const auto active = ConnectionSnapshotLifecycle::active;
    const auto closed = ConnectionSnapshotLifecycle::closed;
    struct Case {
        const char* name;
        std::vector<ConnectionSnapshot> connections;
        TrafficSummary expected;
    };
    // A connection counts only if it is active and its close time is 0, so the third row keeps one
    // of three. In the last row kMax - 1 + 2 would wrap to 0 and must stop at kMax, while the
    // received bytes beside it still add up to 1 + 1 = 2: one full sum must not affect the others.
    const Case cases[] = {
        {"no connections", {}, {0, 0, 0, 0, 0}},
        {"active ones add up", {trafficOf(active, 0, 1, 2, 3, 4), trafficOf(active, 0, 10, 20, 30, 40)},
         {2, 11, 22, 33, 44}},
        {"closed ones and active ones with a close time are skipped",
         {trafficOf(active, 0, 1, 2, 3, 4), trafficOf(active, 99, 10, 20, 30, 40), trafficOf(closed, 0, 5, 5, 5, 5)},
         {1, 1, 2, 3, 4}},
        {"each sum saturates on its own",
         {trafficOf(active, 0, kMax - 1, 1, 0, kMax), trafficOf(active, 0, 2, 1, 0, 1)},
         {2, kMax, 2, 0, kMax}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrafficSummary::fromConnections(c.connections), c.expected) << c.name;
    }
}

// The raw values are what the JSON carries, so renumbering an enumerator would make existing
// records read differently. Where both ends are tested, as with phases 1 to 7, the neighbours 0
// and 8 must give no value instead of an enumerator outside the list.
TEST(ShellSnapshotModel, EnumerationRawValues) {
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotPhase>(1), ConnectionSnapshotPhase::accepted);
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotPhase>(7), ConnectionSnapshotPhase::cancelled);
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotPhase>(0), std::nullopt);
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotPhase>(8), std::nullopt);
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotErrorSource>(3), ConnectionSnapshotErrorSource::keepAliveTimeout);
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotErrorSource>(4), std::nullopt);
    // The engine numbers Hysteria2 endpoints 3.
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotEndpointProtocol>(3), ConnectionSnapshotEndpointProtocol::hysteria2);
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotEndpointProtocol>(4), std::nullopt);
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotTransport>(0), std::nullopt);
    EXPECT_EQ(enumFromRaw<SocketSnapshotProtocol>(2), SocketSnapshotProtocol::udp);
    // 256 does not fit in a byte: narrowed before the lookup, it would be looked up as 0 instead
    // of being refused for what it is.
    EXPECT_EQ(enumFromRaw<ConnectionSnapshotLifecycle>(256), std::nullopt);
    // Text values must match exactly: another letter case or a trailing space gives no value.
    EXPECT_EQ(enumFromRaw<ProviderCommand>("dumpFakeDns"), ProviderCommand::dumpFakeDns);
    EXPECT_EQ(enumFromRaw<ProviderCommand>("DumpFakeDns"), std::nullopt);
    EXPECT_EQ(enumFromRaw<ProviderResponseStatus>("error"), ProviderResponseStatus::error);
    EXPECT_EQ(enumFromRaw<ProviderResponseStatus>("ok "), std::nullopt);
}

// A connection with every optional text set. The times and counters from `createdAtMs` to `rxBps`
// run from 3 to 11 without a repeat, so two fields swapped in the coding would show, and `id`,
// `errorCode` and `proxyId` sit at the limits of their integer types.
ConnectionSnapshot fullConnection() {
    // Designated initialisers must follow the order in which the struct declares its members, so a
    // reordered struct stops this from compiling.
    return ConnectionSnapshot{
        .id = kMax,
        .snapshotId = 2,
        .transport = ConnectionSnapshotTransport::udp,
        .lifecycle = ConnectionSnapshotLifecycle::closed,
        .phase = ConnectionSnapshotPhase::failed,
        .errorCode = 0xffffffff,
        .errorSource = ConnectionSnapshotErrorSource::remote,
        .errorMessage = "reset",
        .sourceAddress = "192.0.2.1:40000",
        .targetAddress = "203.0.113.7:443",
        .targetDomain = "example.test",
        .sniffedTargetDomain = "www.example.test",
        .connectorLocalAddress = "198.51.100.2:50000",
        .createdAtMs = 3,
        .lastActivityAtMs = 4,
        .lastTxAtMs = 5,
        .lastRxAtMs = 6,
        .closedAtMs = 7,
        .txBytes = 8,
        .rxBytes = 9,
        .txBps = 10,
        .rxBps = 11,
        .proxyId = std::numeric_limits<std::int64_t>::min(),
        .ruleId = -12,
        .endpointProtocol = ConnectionSnapshotEndpointProtocol::hysteria2,
        .connectedAtMs = 13,
        .firstRxAtMs = 14,
        .dnsWaitUs = 15,
    };
}

// Returns the keys in the order they appear in the text. This relies on `Json` being the ordered
// variant: the default nlohmann object sorts its keys, and the order checks would then prove
// nothing.
std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    const Json object = Json::parse(text);
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Both the names and their order are part of the format. An optional without a value is left out
// altogether, not written as null, which is why the default connection has 22 keys and the full
// one 28.
TEST(ShellSnapshotModel, RecordsAreWrittenUnderTheirFieldNamesInOrder) {
    ProviderCommandResponse response;
    response.version = 1;
    response.status = ProviderResponseStatus::error;
    response.connectionsCapnp = std::vector<std::uint8_t>{0, 1, 0xff};
    // Present but empty, unlike the byte fields that are left unset here: its key must still be
    // written, so a reader can tell an empty result from none.
    response.trafficCapnp = std::vector<std::uint8_t>{};
    response.errorMessage = "no engine";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"connection", encodeJson(fullConnection()),
         {"id", "snapshotId", "transport", "lifecycle", "phase", "errorCode", "errorSource", "errorMessage",
          "sourceAddress", "targetAddress", "targetDomain", "sniffedTargetDomain", "connectorLocalAddress",
          "createdAtMs", "lastActivityAtMs", "lastTxAtMs", "lastRxAtMs", "closedAtMs", "txBytes", "rxBytes", "txBps",
          "rxBps", "proxyId", "ruleId", "endpointProtocol", "connectedAtMs", "firstRxAtMs", "dnsWaitUs"}},
        {"connection without its optional texts", encodeJson(ConnectionSnapshot{}),
         {"id", "snapshotId", "transport", "lifecycle", "phase", "errorCode", "errorSource", "createdAtMs",
          "lastActivityAtMs", "lastTxAtMs", "lastRxAtMs", "closedAtMs", "txBytes", "rxBytes", "txBps", "rxBps",
          "proxyId", "ruleId", "endpointProtocol", "connectedAtMs", "firstRxAtMs", "dnsWaitUs"}},
        {"socket", encodeJson(SocketSnapshot{"0-a-b", SocketSnapshotProtocol::udp, "a", "b", "LISTEN"}),
         {"id", "transport", "localAddress", "remoteAddress", "state"}},
        {"fake DNS", encodeJson(FakeDnsSnapshot("198.18.0.1", "203.0.113.1", "example.test")),
         {"id", "fakeIp", "realIp", "domain"}},
        {"traffic", encodeJson(TrafficSummary{}), {"activeConnections", "txBytes", "rxBytes", "txBps", "rxBps"}},
        {"latency without a latency", encodeJson(ProxyLatencyResult{.proxyId = 3, .latencyMs = {}, .errorMessage = "x"}),
         {"proxyId", "errorMessage"}},
        {"stop record", encodeJson(LastExtensionStopRecord{1500, -1, "stopped"}),
         {"stoppedAtMs", "reasonCode", "reasonDescription"}},
        {"request", encodeJson(ProviderCommandRequest{2, ProviderCommand::urlTest, "http://127.0.0.1/", 4}),
         {"version", "command", "urlTestURL", "urlTestProxyId"}},
        {"response", encodeJson(response),
         {"version", "status", "connectionsCapnp", "trafficCapnp", "errorMessage"}},
    };
    // The whole text is printed on failure, as a missing or misplaced key is easier to find there
    // than in two lists.
    for (const auto& c : cases) EXPECT_EQ(keysOf(c.text), c.keys) << c.name << ": " << c.text;
}

// Connection enumerations are written as numbers, while the command and the response status are
// written as text.
TEST(ShellSnapshotModel, RawValuesAreWritten) {
    const Json connection = Json::parse(encodeJson(fullConnection()));
    EXPECT_EQ(connection["transport"], 2);
    EXPECT_EQ(connection["phase"], 6);
    EXPECT_EQ(connection["endpointProtocol"], 3);
    // Read back as the exact 64-bit type, so a value that lost digits or its sign on the way
    // cannot compare equal.
    EXPECT_EQ(connection["id"].get<std::uint64_t>(), kMax);
    EXPECT_EQ(connection["proxyId"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    const Json request = Json::parse(encodeJson(ProviderCommandRequest{1, ProviderCommand::dumpSocket, {}, {}}));
    EXPECT_EQ(request["command"], "dumpSocket");
    ProviderCommandResponse response;
    response.socketsCapnp = std::vector<std::uint8_t>{0, 1, 0xff};
    // The bytes 00 01 ff split into the 6-bit groups 0, 0, 7 and 63, which base64 writes as A, A,
    // H and /. The last one also tells the standard alphabet from the URL one, which has _ in that
    // place.
    EXPECT_EQ(Json::parse(encodeJson(response))["socketsCapnp"], "AAH/");
    // The status was not set above, so this also fixes `ok` as the default of a new response.
    EXPECT_EQ(Json::parse(encodeJson(response))["status"], "ok");
}

// Encoding and decoding must be exact inverses, including for default records and unset optionals.
// The first records are compared whole; the stop record, the request and the response are compared
// field by field.
TEST(ShellSnapshotModel, RecordsReadBackAsWritten) {
    const ConnectionSnapshot connection = fullConnection();
    EXPECT_EQ(decodeJson<ConnectionSnapshot>(encodeJson(connection)), connection);
    EXPECT_EQ(decodeJson<ConnectionSnapshot>(encodeJson(ConnectionSnapshot{})), ConnectionSnapshot{});

    const SocketSnapshot socket{"0-a-b", SocketSnapshotProtocol::udp, "a", "b", std::nullopt};
    EXPECT_EQ(decodeJson<SocketSnapshot>(encodeJson(socket)), socket);

    // The stored id is read back, not made from the fake address again.
    FakeDnsSnapshot mapping("198.18.0.1", std::nullopt, "example.test");
    EXPECT_EQ(mapping.id, "198.18.0.1");
    mapping.id = "stored";
    EXPECT_EQ(decodeJson<FakeDnsSnapshot>(encodeJson(mapping)), mapping);

    // The negative id and the largest 32-bit latency check that neither field is narrowed or read
    // with the wrong sign.
    const ProxyLatencyResult latency{.proxyId = -3, .latencyMs = 0xffffffff, .errorMessage = std::nullopt};
    EXPECT_EQ(decodeJson<ProxyLatencyResult>(encodeJson(latency)), latency);
    EXPECT_EQ(latency.id(), -3);

    const TrafficSummary traffic{1, 2, 3, 4, kMax};
    EXPECT_EQ(decodeJson<TrafficSummary>(encodeJson(traffic)), traffic);

    const LastExtensionStopRecord stop{1500, -7, "stopped"};
    auto stopRead = decodeJson<LastExtensionStopRecord>(encodeJson(stop));
    // An assertion and not an expectation, since the lines below dereference the result, which
    // holds no record after a failed decode. The decoder's message is printed to show why.
    ASSERT_TRUE(stopRead) << stopRead.error().what();
    EXPECT_EQ(stopRead->stoppedAtMs, 1500u);
    EXPECT_EQ(stopRead->reasonCode, -7);
    EXPECT_EQ(stopRead->reasonDescription, "stopped");
    // The record stores milliseconds, but the time point counts seconds in floating point, so 1500
    // becomes 1.5 and the half second is kept.
    EXPECT_DOUBLE_EQ(stop.stoppedAt().time_since_epoch().count(), 1.5);

    const ProviderCommandRequest request{2, ProviderCommand::urlTest, "http://127.0.0.1/", -4};
    auto requestRead = decodeJson<ProviderCommandRequest>(encodeJson(request));
    ASSERT_TRUE(requestRead) << requestRead.error().what();
    EXPECT_EQ(requestRead->command, ProviderCommand::urlTest);
    EXPECT_EQ(requestRead->urlTestURL, "http://127.0.0.1/");
    EXPECT_EQ(requestRead->urlTestProxyId, -4);

    ProviderCommandResponse response;
    response.status = ProviderResponseStatus::error;
    // Five bytes are not a multiple of three, so the shorter last group of base64 is decoded too,
    // which the three bytes used in the other tests do not reach.
    response.urlTestCapnp = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
    response.fakeDnsCapnp = std::vector<std::uint8_t>{};
    response.dnsServers = "127.0.0.1:53";
    auto responseRead = decodeJson<ProviderCommandResponse>(encodeJson(response));
    ASSERT_TRUE(responseRead) << responseRead.error().what();
    EXPECT_EQ(responseRead->status, ProviderResponseStatus::error);
    EXPECT_EQ(responseRead->urlTestCapnp, response.urlTestCapnp);
    // An empty byte field must come back as empty and an unset one as unset; the next line checks
    // the second half with `connectionsCapnp`.
    EXPECT_EQ(responseRead->fakeDnsCapnp, response.fakeDnsCapnp);
    EXPECT_EQ(responseRead->connectionsCapnp, std::nullopt);
    EXPECT_EQ(responseRead->dnsServers, "127.0.0.1:53");
}

// The connection record's JSON with one key replaced (or removed, for a null `value`).
std::string connectionWith(const std::string& key, const Json& value) {
    // Starting from a full, valid record means that a decode failure can only come from the one
    // key changed here.
    Json object = Json::parse(encodeJson(fullConnection()));
    // As null stands for removal, this helper cannot produce a key whose value is null; that case
    // is written out as text in the test of optional keys.
    if (value.is_null()) {
        object.erase(key);
    } else {
        object[key] = value;
    }
    return object.dump();
}

TEST(ShellSnapshotModel, EveryRequiredKeyOfAConnectionMustBePresent) {
    const std::vector<std::string> optionalKeys = {"errorMessage", "sourceAddress", "targetAddress",
                                                   "targetDomain", "sniffedTargetDomain", "connectorLocalAddress"};
    // The keys come from the encoder, so a field added to the record is checked without touching
    // this loop. If the new field is optional it must be added to the list above, or the test will
    // expect an error for it.
    for (const auto& key : keysOf(encodeJson(fullConnection()))) {
        auto read = decodeJson<ConnectionSnapshot>(connectionWith(key, nullptr));
        const bool optional = std::find(optionalKeys.begin(), optionalKeys.end(), key) != optionalKeys.end();
        if (optional) {
            EXPECT_TRUE(read) << key;
        } else {
            // The error is read on the next line and exists only after a failed decode, so the
            // test has to stop here if the decode succeeded.
            ASSERT_FALSE(read) << key;
            EXPECT_EQ(read.error().what(), "missing field `" + key + "`");
        }
    }
}

// Integers are checked in two stages with different messages: first the width of the type, then
// the enumeration. Phase 8 fits in a byte and fails the second stage. Transport 258 fails the
// first; cut to a byte it would be 2, a valid transport.
TEST(ShellSnapshotModel, ValuesThatCannotBeReadFail) {
    struct Case {
        const char* name;
        common::Result<void> outcome;
        std::string error;
    };
    // Drops the decoded record and keeps only success or the error, so that results of different
    // record types fit into one table.
    const auto outcome = [](const auto& read) -> common::Result<void> {
        if (read) return {};
        return std::unexpected(read.error());
    };
    // Each number lies just outside its type or is of the wrong kind: 4294967296 is one more than
    // the largest u32, -1 is below any unsigned value, and 1.5 is refused as a type instead of
    // being rounded.
    const Case cases[] = {
        {"phase 0", outcome(decodeJson<ConnectionSnapshot>(connectionWith("phase", 0))),
         "invalid value: integer `0`, expected a ConnectionSnapshotPhase raw value"},
        {"phase 8", outcome(decodeJson<ConnectionSnapshot>(connectionWith("phase", 8))),
         "invalid value: integer `8`, expected a ConnectionSnapshotPhase raw value"},
        {"error source 4", outcome(decodeJson<ConnectionSnapshot>(connectionWith("errorSource", 4))),
         "invalid value: integer `4`, expected a ConnectionSnapshotErrorSource raw value"},
        {"endpoint protocol 4", outcome(decodeJson<ConnectionSnapshot>(connectionWith("endpointProtocol", 4))),
         "invalid value: integer `4`, expected a ConnectionSnapshotEndpointProtocol raw value"},
        {"transport 258", outcome(decodeJson<ConnectionSnapshot>(connectionWith("transport", 258))),
         "invalid value: integer `258`, expected u8"},
        {"error code past 32 bits", outcome(decodeJson<ConnectionSnapshot>(connectionWith("errorCode", 4294967296))),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative byte count", outcome(decodeJson<ConnectionSnapshot>(connectionWith("txBytes", -1))),
         "invalid value: integer `-1`, expected u64"},
        {"fractional time", outcome(decodeJson<ConnectionSnapshot>(connectionWith("createdAtMs", 1.5))),
         "invalid type: floating point `1.5`, expected u64"},
        {"proxy id past i64", outcome(decodeJson<ConnectionSnapshot>(connectionWith("proxyId", kMax))),
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"text as a number", outcome(decodeJson<ConnectionSnapshot>(connectionWith("targetDomain", 5))),
         "invalid type: integer `5`, expected a string"},
        {"latency without proxyId", outcome(decodeJson<ProxyLatencyResult>(R"({"latencyMs": 5})")),
         "missing field `proxyId`"},
        {"unknown command", outcome(decodeJson<ProviderCommandRequest>(R"({"version": 1, "command": "reboot"})")),
         "unknown variant `reboot`, expected one of `listConnections`, `reloadConfig`, `dumpSocket`, `dumpFakeDns`, "
         "`urlTest`"},
        {"bytes not base64",
         outcome(decodeJson<ProviderCommandResponse>(R"({"version": 1, "status": "ok", "trafficCapnp": "A"})")),
         ""},
        {"not an object", outcome(decodeJson<TrafficSummary>("[1, 2, 3, 4, 5]")),
         "invalid type: sequence, expected struct TrafficSummary"},
        {"not JSON", outcome(decodeJson<TrafficSummary>("{")), "invalid JSON"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome) << c.name;
        // An empty expected text means that only the failure itself is required and the wording is
        // left open, as for the base64 row.
        if (!c.error.empty()) {
            EXPECT_EQ(c.outcome.error().what(), c.error) << c.name;
        }
    }
}

// Covers three tolerances at once: `latencyMs` is null, `errorMessage` is missing, and a key the
// record does not know is ignored whatever it holds.
TEST(ShellSnapshotModel, OptionalKeysMayBeMissingOrNull) {
    auto read = decodeJson<ProxyLatencyResult>(R"({"proxyId": 4, "latencyMs": null, "unknown": [1]})");
    ASSERT_TRUE(read) << read.error().what();
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ(*read, (ProxyLatencyResult{4, std::nullopt, std::nullopt}));
}

// The sets need hash and equality to agree: the two equal full connections collapse into one
// entry, which with the default record leaves two.
TEST(ShellSnapshotModel, SnapshotsHashOverAllTheirFields) {
    std::unordered_set<ConnectionSnapshot> connections{fullConnection(), fullConnection(), ConnectionSnapshot{}};
    EXPECT_EQ(connections.size(), 2u);
    ConnectionSnapshot other = fullConnection();
    other.dnsWaitUs += 1;
    // The hashes are compared directly because a set would still keep both records apart by
    // equality if their hashes were the same, and so would not reveal a field missing from the
    // hash.
    EXPECT_NE(std::hash<ConnectionSnapshot>{}(other), std::hash<ConnectionSnapshot>{}(fullConnection()));
    std::unordered_set<ProxyLatencyResult> latencies{{1, 5, std::nullopt}, {1, 5, std::nullopt}, {1, std::nullopt, {}}};
    EXPECT_EQ(latencies.size(), 2u);
    // The two mappings share their fake address, and so their id; only the real address, absent in
    // one, tells them apart.
    std::unordered_set<FakeDnsSnapshot> mappings{FakeDnsSnapshot("a", {}, "d"), FakeDnsSnapshot("a", "r", "d")};
    EXPECT_EQ(mappings.size(), 2u);
}

}  // namespace
}  // namespace shell
