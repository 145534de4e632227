// The diagnostics messages as the desktop application reads them: decoded by Debian's capnp
// tool against diagnose.capnp and by the generated reader, from hand-made exports and from a
// running engine.
#include <gtest/gtest.h>

#include <capnp/serialize.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_stack/diagnostics/diagnose_capnp.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack::diagnose_capnp {
namespace {

using connection_table::ConnectionExport;
using connection_table::ExportedConnection;
using connection_table::ExportedString;

// The message's words, aligned for the reader.
kj::Array<capnp::word> aligned(const Bytes& bytes) {
    // A byte vector doesn't promise the 8-byte alignment the reader needs, hence the copy. The
    // division drops a partial last word, which is why read_back checks the size first.
    auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
    return words;
}

// Passes the message's root to `check`. The reader looks into a local word array, so nothing taken
// from it may be kept after the check returns. A failed size check leaves this function without
// calling `check`, but the calling test goes on.
template <class Root, class Check>
void read_back(const Bytes& bytes, Check check) {
    ASSERT_EQ(bytes.size() % 8, 0u);
    auto words = aligned(bytes);
    capnp::FlatArrayMessageReader reader(words);
    check(reader.getRoot<Root>());
}

std::string capnp_decode(const Bytes& bytes, const std::string& root) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "message.bin";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the tool opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The arguments after the script become $0 to $4: the tool, the include directory, the schema,
    // the root type and the message file. Quoting them keeps paths with spaces whole, and exec
    // makes the exit code the tool's own.
    auto decoded = testing_support::run_command(
        {"/bin/sh", "-c", "exec \"$0\" decode --short -I\"$1\" \"$2\" \"$3\" < \"$4\"", CAPNP_EXECUTABLE,
         CAPNP_INCLUDE_DIRECTORY, DIAGNOSE_SCHEMA, root, path.string()});
    // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
    // and an empty text is returned by hand.
    EXPECT_TRUE(decoded.has_value());
    if (!decoded) return {};
    EXPECT_EQ(decoded->exit_code, 0) << decoded->output;
    return decoded->output;
}

// `index` counts 32-bit units, not bytes. The loop starts at the highest byte, so 10 27 00 00 in
// hex gives 10000.
std::uint32_t word32(const Bytes& bytes, std::size_t index) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[index * 4 + static_cast<std::size_t>(i)];
    return value;
}

// Appends a text to the export's pool and returns its reference.
ExportedString pool(ConnectionExport& exported, std::string_view text) {
    // Read the size before appending: it is where the new text starts.
    ExportedString ref{static_cast<std::uint32_t>(exported.strings.size()), static_cast<std::uint32_t>(text.size())};
    exported.strings += text;
    return ref;
}

TEST(DiagnoseFraming, OneSegmentIsEightHeaderBytesAndTheWordsAsTheLibraryWritesThem) {
    const connection_table::ConnectionTrafficStats stats{3, 1000, 2000, 30, 40};
    const Bytes bytes = encode_traffic_stats(stats);

    // The same values written by the library's own serialiser. Comparing whole buffers checks the
    // header and the body together.
    capnp::MallocMessageBuilder reference;
    auto root = reference.initRoot<diagnose_schema::TrafficStats>();
    root.setActiveConnections(3);
    root.setTxBytes(1000);
    root.setRxBytes(2000);
    root.setTxBps(30);
    root.setRxBps(40);
    const auto flat = capnp::messageToFlatArray(reference);
    const auto flat_bytes = flat.asBytes();
    EXPECT_EQ(Bytes(flat_bytes.begin(), flat_bytes.end()), bytes);

    // Unit 0 is the segment count minus one and unit 1 the segment's size in words. Two such
    // numbers fill the 8 header bytes, so no padding is expected.
    const std::uint32_t n = word32(bytes, 1);
    EXPECT_EQ(word32(bytes, 0), 0u);
    EXPECT_EQ(bytes.size(), 8u + 8u * n);
    EXPECT_EQ(capnp_decode(bytes, "TrafficStats"),
              "(activeConnections = 3, txBytes = 1000, rxBytes = 2000, txBps = 30, rxBps = 40)\n");
}

TEST(DiagnoseConnections, FieldsEndpointsAndTextsAsTheSchemaNumbersThem) {
    ConnectionExport exported;
    ExportedConnection domain;
    // Bits above the low 32 are set to show that the id isn't cut short: 7 * 4294967296 + 1 =
    // 30064771073, the number in the decoded text.
    domain.id = (std::uint64_t{7} << 32) | 1;
    domain.snapshot_id = 2;
    domain.protocol = 1;
    domain.endpoint_protocol = 2;
    domain.lifecycle = 2;
    domain.phase = 6;
    domain.error_code = 104;
    domain.error_source = 2;
    domain.source = runtime::SocketAddr::v4({10, 0, 0, 1}, 51000);
    domain.connector_local_addr =
        runtime::SocketAddr::v6({0xfd, 0x00, 0xfa, 0x4e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40000);
    // The port is set while target_socket stays empty, which shows that the two are written
    // independently.
    domain.target_port = 443;
    domain.target_domain = pool(exported, "example.test");
    // Not UTF-8: written empty.
    domain.sniffed_target_domain = pool(exported, "bad\xff");
    domain.error_message = pool(exported, "Connection reset by peer (os error 104)");
    domain.created_at_ms = 1000;
    domain.last_activity_at_ms = 2000;
    domain.last_tx_at_ms = 3000;
    domain.last_rx_at_ms = 4000;
    domain.closed_at_ms = 5000;
    domain.connected_at_ms = 6000;
    domain.first_rx_at_ms = 7000;
    domain.dns_wait_us = 8000;
    domain.tx_bytes = 9000;
    domain.rx_bytes = 10000;
    domain.tx_bps = 11000;
    domain.rx_bps = 12000;
    domain.proxy_id = 3;
    // A negative value shows that the rule id keeps its sign.
    domain.rule_id = -2;
    exported.records.push_back(domain);

    // The second record sets few fields, so the expected text also pins what untouched ones
    // become: numbers 0, texts empty, endpoints unset.
    ExportedConnection address;
    address.id = 2;
    address.source = runtime::SocketAddr::v4({127, 0, 0, 1}, 1);
    address.target_socket = runtime::SocketAddr::v4({192, 168, 0, 1}, 80);
    address.target_port = 80;
    exported.records.push_back(address);

    const Bytes bytes = encode_connection_list(exported);
    EXPECT_EQ(capnp_decode(bytes, "ConnectionList"),
              "(entries = [(connectionId = 30064771073, snapshotId = 2, protocol = 1, endpointProtocol = 2, "
              "lifecycle = 2, phase = 6, errorCode = 104, errorSource = 2, "
              "source = (ip = (v4 = 167772161), port = 51000), "
              "connectorLocal = (ip = (v6 = \"\\375\\000\\372N\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000"
              "\\001\"), port = 40000), "
              "targetSocket = (ip = (unset = void), port = 0), targetPort = 443, "
              "targetDomain = \"example.test\", sniffedTargetDomain = \"\", "
              "createdAtMs = 1000, lastActivityAtMs = 2000, lastTxAtMs = 3000, lastRxAtMs = 4000, "
              "closedAtMs = 5000, connectedAtMs = 6000, firstRxAtMs = 7000, dnsWaitUs = 8000, "
              "txBytes = 9000, rxBytes = 10000, txBps = 11000, rxBps = 12000, proxyId = 3, ruleId = -2, "
              "errorMessage = \"Connection reset by peer (os error 104)\"), "
              "(connectionId = 2, snapshotId = 0, protocol = 0, endpointProtocol = 0, lifecycle = 0, phase = 0, "
              "errorCode = 0, errorSource = 0, source = (ip = (v4 = 2130706433), port = 1), "
              "connectorLocal = (ip = (unset = void), port = 0), "
              "targetSocket = (ip = (v4 = 3232235521), port = 80), targetPort = 80, "
              "targetDomain = \"\", sniffedTargetDomain = \"\", createdAtMs = 0, lastActivityAtMs = 0, "
              "lastTxAtMs = 0, lastRxAtMs = 0, closedAtMs = 0, connectedAtMs = 0, firstRxAtMs = 0, dnsWaitUs = 0, "
              "txBytes = 0, rxBytes = 0, txBps = 0, rxBps = 0, proxyId = 0, ruleId = 0, errorMessage = \"\")])\n");

    read_back<diagnose_schema::ConnectionList>(bytes, [](diagnose_schema::ConnectionList::Reader list) {
        ASSERT_EQ(list.getEntries().size(), 2u);
        const auto first = list.getEntries()[0];
        EXPECT_EQ(first.getSource().getIp().getV4(), 0x0A000001u);
        // The IPv6 bytes may be read only when that member of the union is set, so a wrong member
        // has to stop the check here.
        ASSERT_TRUE(first.getConnectorLocal().getIp().isV6());
        const auto v6 = first.getConnectorLocal().getIp().getV6();
        const std::uint8_t expected[16] = {0xfd, 0x00, 0xfa, 0x4e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        ASSERT_EQ(v6.size(), 16u);
        EXPECT_EQ(std::memcmp(v6.begin(), expected, 16), 0);
        // Every endpoint is present, even an unset one.
        EXPECT_TRUE(first.hasTargetSocket());
        EXPECT_TRUE(first.getTargetSocket().getIp().isUnset());
        EXPECT_EQ(first.getTargetPort(), 443);
        EXPECT_EQ(std::string(first.getSniffedTargetDomain().cStr()), "");
        EXPECT_TRUE(list.getEntries()[1].hasConnectorLocal());
    });
}

TEST(DiagnoseConnections, AnEmptyExportHasAnEmptyEntriesList) {
    const Bytes bytes = encode_connection_list(ConnectionExport{});
    read_back<diagnose_schema::ConnectionList>(bytes, [](diagnose_schema::ConnectionList::Reader list) {
        // An empty list and an absent one both read as size 0. This shows that the encoder
        // initialises the list even for no records.
        EXPECT_TRUE(list.hasEntries());
        EXPECT_EQ(list.getEntries().size(), 0u);
    });
    EXPECT_EQ(capnp_decode(bytes, "ConnectionList"), "(entries = [])\n");
}

TEST(DiagnoseConnections, ManyRecordsSpanSeveralSegmentsAndReadBack) {
    ConnectionExport exported;
    for (std::uint32_t i = 0; i < 10000; ++i) {
        ExportedConnection record;
        record.id = i;
        // The low 16 bits of i fill the last two address bytes, so 9999, hex 270F, gives
        // 10.0.39.15.
        record.source = runtime::SocketAddr::v4({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                                static_cast<std::uint16_t>(i));
        record.target_domain = pool(exported, fmt::format("host{}.example.test", i));
        exported.records.push_back(record);
    }
    const Bytes bytes = encode_connection_list(exported);
    const std::uint32_t segments = word32(bytes, 0) + 1;
    // With a single segment the rest of the test would say nothing about longer headers.
    ASSERT_GT(segments, 1u);
    std::size_t words = 0;
    for (std::uint32_t s = 0; s < segments; ++s) words += word32(bytes, 1 + s);
    // Counts the header in 32-bit units: the count, one size per segment, and padding when that
    // makes an odd number. Four segments give 1 + 4 + 1 = 6 units, 24 bytes.
    const std::size_t header_words32 = 1 + segments + ((1 + segments) % 2);
    EXPECT_EQ(bytes.size(), header_words32 * 4 + words * 8);

    auto aligned_words = aligned(bytes);
    capnp::ReaderOptions options;
    // The reader limits how many words may be visited in one message. Raising the limit to 2^30
    // words keeps a large list from failing for that reason.
    options.traversalLimitInWords = 1ull << 30;
    capnp::FlatArrayMessageReader reader(aligned_words, options);
    const auto entries = reader.getRoot<diagnose_schema::ConnectionList>().getEntries();
    ASSERT_EQ(entries.size(), 10000u);
    // The last entry is the one that shows whether offsets still hold after the message has
    // crossed into later segments.
    EXPECT_EQ(std::string(entries[9999].getTargetDomain().cStr()), "host9999.example.test");
    EXPECT_EQ(entries[9999].getSource().getPort(), 9999);
}

TEST(DiagnoseFakeDns, FakeThenRealThenDomain) {
    std::vector<fake_dns::FakeDnsSnapshotItem> items;
    // Items are initialised as domain, fake, real, while the decoded text shows fake, real,
    // domain. Both addresses have the same type, so swapping them would compile.
    items.push_back({std::make_shared<const std::string>("a.test"), dns::IpAddress(dns::Ipv4Bytes{198, 18, 1, 1}),
                     dns::IpAddress(dns::Ipv4Bytes{10, 0, 0, 1})});
    items.push_back({std::make_shared<const std::string>("b.test"),
                     dns::IpAddress(dns::Ipv6Bytes{0xfd, 0x00, 0xfa, 0x4e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                     std::nullopt});
    EXPECT_EQ(capnp_decode(encode_fake_dns_list_from_entries(items), "FakeDnsList"),
              "(entries = [(fakeIp = (v4 = 3323068673), realIp = (v4 = 167772161), domain = \"a.test\"), "
              "(fakeIp = (v6 = \"\\375\\000\\372N\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\001\"), "
              "realIp = (unset = void), domain = \"b.test\")])\n");
}

TEST(DiagnoseUrlTests, LatencyOrErrorPerProxy) {
    // Both results start with neither latency nor error, and each then gets one of the two. The
    // other is expected as 0 with hasLatency false, or as an empty text.
    std::vector<url_test::UrlTestResult> results(2);
    results[0].proxy.id = 1;
    results[0].latency_ms = 13;
    results[1].proxy.id = 5;
    results[1].error = "request failed: [7] Could not connect to server";
    const Bytes bytes = encode_url_test_list_from_entries(results);
    EXPECT_EQ(capnp_decode(bytes, "UrlTestList"),
              "(entries = [(proxyId = 1, latencyMs = 13, hasLatency = true, error = \"\"), "
              "(proxyId = 5, latencyMs = 0, hasLatency = false, "
              "error = \"request failed: [7] Could not connect to server\")])\n");
    read_back<diagnose_schema::UrlTestList>(bytes, [](diagnose_schema::UrlTestList::Reader list) {
        ASSERT_EQ(list.getEntries().size(), 2u);
        EXPECT_FALSE(list.getEntries()[1].getHasLatency());
        EXPECT_EQ(list.getEntries()[1].getLatencyMs(), 0u);
    });
}

// A running engine with a fixed direct upstream and an (empty) fake-DNS table: one real
// connection through its local proxy shows up in the connection list and the totals.
TEST(DiagnoseEngine, LiveStateOfARunningEngine) {
    engine_test::ScopedEnv workers("VPN_STACK_WORKER_THREADS", "2");
    engine_test::ScopedEnv dns("VPN_STACK_DNS_SERVERS", "127.0.0.1:9");
    const std::uint16_t origin_port = testing_support::free_tcp_port();
    auto origin = testing_support::start_listening(
        {"python3", engine_test::origin_script(), "--port", std::to_string(origin_port), "--host", "127.0.0.1"},
        origin_port);
    ASSERT_TRUE(origin) << origin.error().message;

    Config config;
    config.routing.kind = RoutingMode::Direct{};
    // Port 0 lets the system pick a free port, so the request below takes the real one from the
    // running engine.
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
    config.fake_dns = FakeDnsSettings{};
    auto stack = vpn_start(std::move(config));
    ASSERT_TRUE(stack) << stack.error().message;
    stack->fake_dns_map->insert("live.test", dns::IpAddress(dns::Ipv4Bytes{198, 18, 1, 9}));

    const auto reply = engine_test::curl_through_proxy(stack->http_proxy_addr->port,
                                                       fmt::format("http://127.0.0.1:{}/hello", origin_port));
    EXPECT_EQ(reply.output, "hello /hello");

    // The reply can arrive before the engine has recorded the connection as closed, so the list is
    // exported and decoded again until the entry appears or the wait gives up.
    bool closed = engine_test::wait_until([&] {
        bool found = false;
        read_back<diagnose_schema::ConnectionList>(
            diagnose_connections_bytes(*stack), [&](diagnose_schema::ConnectionList::Reader list) {
                for (auto entry : list.getEntries()) {
                    // The origin's port picks out this test's connection, and lifecycle 2 is
                    // awaited together with a close time, so an entry still in progress doesn't
                    // end the wait.
                    if (entry.getTargetPort() == origin_port && entry.getLifecycle() == 2) {
                        found = entry.getTargetSocket().getIp().getV4() == 0x7F000001 && entry.getRxBytes() > 0 &&
                                entry.getSource().getIp().getV4() == 0x7F000001 && entry.getClosedAtMs() >= 1;
                    }
                }
            });
        return found;
    });
    EXPECT_TRUE(closed);
    // The text form holds times and ids that differ between runs, so one stable field is looked
    // for instead of comparing it whole.
    EXPECT_NE(capnp_decode(diagnose_connections_bytes(*stack), "ConnectionList")
                  .find(fmt::format("targetPort = {}", origin_port)),
              std::string::npos);
    // This has to follow the wait above. The closed connection had received bytes, yet zeros are
    // expected here: once closed, it no longer counts in these totals.
    EXPECT_EQ(capnp_decode(diagnose_traffic_stats_bytes(*stack), "TrafficStats"),
              "(activeConnections = 0, txBytes = 0, rxBytes = 0, txBps = 0, rxBps = 0)\n");
    EXPECT_EQ(capnp_decode(diagnose_fake_dns_bytes(*stack), "FakeDnsList"),
              "(entries = [(fakeIp = (v4 = 3323068681), realIp = (unset = void), domain = \"live.test\")])\n");
}

}  // namespace
}  // namespace vpn_stack::diagnose_capnp
