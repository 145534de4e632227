// A provider response's diagnostics fields decoded into snapshots: messages written by the
// engine's own encoder and by libcapnp, the fallbacks below the root, and the log lines of
// messages that can't be read, captured from the sink.

#include <gtest/gtest.h>

#include <diagnose_schema/diagnose.capnp.h>

#include <memory>
#include <string>
#include <vector>

#include "capnp_fixtures.hpp"
#include "shell/diagnostics/snapshot_model.hpp"
#include "vpn_stack/diagnostics/diagnose_capnp.hpp"

namespace shell {
namespace {

using namespace capnp_fixtures;
namespace engine = vpn_stack::diagnose_capnp;

// Collects what a decoder reports, so a test can check both the wording and the number of lines.
// An empty vector after a read means that nothing was logged.
struct CapturedLog {
    std::vector<std::string> lines;
    // The lambda holds a pointer to this object, so the CapturedLog has to outlive every sink
    // taken from it and stay in place. Each view is copied into an owned string, because the text
    // behind it need not survive the call.
    SnapshotLogSink sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

runtime::SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return runtime::SocketAddr::v4({a, b, c, d}, port);
}

// Gives nearly every field its own value, so that two swapped fields in the encoder or decoder
// show up as a mismatch. The second record covers the fallbacks.
TEST(ShellSnapshotDecoding, ConnectionsWrittenByTheEngine) {
    vpn_stack::connection_table::ConnectionExport exported;
    // One shared buffer for all texts; the records point into it with offset and length pairs. The
    // parts are 12, 16 and 39 characters long, so they start at 0, 12 and 28. Changing a text here
    // means recomputing the pairs below.
    exported.strings = "example.testwww.example.testConnection reset by peer (os error 104)";
    vpn_stack::connection_table::ExportedConnection hysteria;
    hysteria.source = v4(192, 0, 2, 10, 51000);
    hysteria.connector_local_addr = runtime::SocketAddr::v6(
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 40000);
    hysteria.target_socket = v4(203, 0, 113, 7, 443);
    hysteria.target_port = 8443;  // not read: the port is the target socket's
    hysteria.id = 0x0000000700000001ULL;
    hysteria.snapshot_id = 42;
    // The raw numbers from here to error_source have to match the enum members expected below:
    // protocol 2 reads as udp, endpoint protocol 3 as hysteria2, lifecycle 2 as closed, phase 6 as
    // failed and error source 2 as remote.
    hysteria.protocol = 2;
    hysteria.endpoint_protocol = 3;
    hysteria.lifecycle = 2;
    hysteria.phase = 6;
    hysteria.error_code = 104;
    hysteria.error_source = 2;
    hysteria.target_domain = {0, 12};
    hysteria.sniffed_target_domain = {12, 16};
    hysteria.error_message = {28, 39};
    hysteria.created_at_ms = 1000;
    hysteria.last_activity_at_ms = 2000;
    hysteria.last_tx_at_ms = 3000;
    hysteria.last_rx_at_ms = 4000;
    hysteria.closed_at_ms = 5000;
    hysteria.connected_at_ms = 6000;
    hysteria.first_rx_at_ms = 7000;
    hysteria.dns_wait_us = 8000;
    hysteria.tx_bytes = 9000;
    hysteria.rx_bytes = 10000;
    hysteria.tx_bps = 11000;
    hysteria.rx_bps = 12000;
    hysteria.proxy_id = 5;
    hysteria.rule_id = -2;
    // Values without a member fall back; empty texts and endpoints without an address are absent.
    vpn_stack::connection_table::ExportedConnection unknown;
    unknown.source = v4(127, 0, 0, 1, 0);
    unknown.protocol = 0;
    unknown.endpoint_protocol = 9;
    unknown.lifecycle = 0;
    unknown.phase = 0;
    unknown.error_source = 9;
    exported.records = {hysteria, unknown};

    ProviderCommandResponse response;
    response.connectionsCapnp = engine::encode_connection_list(exported);
    CapturedLog log;
    // IPv6 addresses are expected as eight groups without leading zeros, without "::" shortening
    // and without brackets around them, so the port simply follows the last colon. Members left
    // out of an initializer keep the snapshot's defaults, which is how the second entry states
    // that its texts and remaining endpoints are absent.
    const std::vector<ConnectionSnapshot> expected = {
        {
            .id = 0x0000000700000001ULL,
            .snapshotId = 42,
            .transport = ConnectionSnapshotTransport::udp,
            .lifecycle = ConnectionSnapshotLifecycle::closed,
            .phase = ConnectionSnapshotPhase::failed,
            .errorCode = 104,
            .errorSource = ConnectionSnapshotErrorSource::remote,
            .errorMessage = "Connection reset by peer (os error 104)",
            .sourceAddress = "192.0.2.10:51000",
            .targetAddress = "203.0.113.7:443",
            .targetDomain = "example.test",
            .sniffedTargetDomain = "www.example.test",
            .connectorLocalAddress = "2001:db8:0:0:0:0:0:1:40000",
            .createdAtMs = 1000,
            .lastActivityAtMs = 2000,
            .lastTxAtMs = 3000,
            .lastRxAtMs = 4000,
            .closedAtMs = 5000,
            .txBytes = 9000,
            .rxBytes = 10000,
            .txBps = 11000,
            .rxBps = 12000,
            .proxyId = 5,
            .ruleId = -2,
            .endpointProtocol = ConnectionSnapshotEndpointProtocol::hysteria2,
            .connectedAtMs = 6000,
            .firstRxAtMs = 7000,
            .dnsWaitUs = 8000,
        },
        {
            .transport = ConnectionSnapshotTransport::tcp,
            .lifecycle = ConnectionSnapshotLifecycle::active,
            .phase = ConnectionSnapshotPhase::accepted,
            .errorSource = ConnectionSnapshotErrorSource::none,
            .sourceAddress = "127.0.0.1:0",
            .endpointProtocol = ConnectionSnapshotEndpointProtocol::direct,
        },
    };
    EXPECT_EQ(response.connections(log.sink()), expected);
    EXPECT_TRUE(log.lines.empty());
}

TEST(ShellSnapshotDecoding, FakeDnsUrlTestsAndTrafficWrittenByTheEngine) {
    // The second item has neither a domain nor a real address. The two are expected to differ
    // after decoding: the missing domain becomes an empty string, the missing real address becomes
    // nullopt.
    std::vector<fake_dns::FakeDnsSnapshotItem> items(2);
    items[0].domain = std::make_shared<const std::string>("example.test");
    items[0].fake = dns::IpAddress(dns::Ipv4Bytes{198, 18, 0, 5});
    items[0].real = dns::IpAddress(dns::Ipv4Bytes{203, 0, 113, 7});
    items[1].fake = dns::IpAddress(dns::Ipv6Bytes{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd});

    std::vector<vpn_stack::url_test::UrlTestResult> results(3);
    results[0].proxy.id = 3;
    results[0].latency_ms = 120;
    results[1].proxy.id = -4;
    results[1].error = "timed out";
    results[2].proxy.id = 5;  // neither: an empty error text

    ProviderCommandResponse response;
    response.fakeDnsCapnp = engine::encode_fake_dns_list_from_entries(items);
    response.urlTestCapnp = engine::encode_url_test_list_from_entries(results);
    // The largest 64-bit value in tx_bytes would expose a counter that passes through a signed or
    // floating-point type on its way; the small distinct numbers expose swapped fields.
    response.trafficCapnp = engine::encode_traffic_stats({.active_connections = 2,
                                                          .tx_bytes = std::numeric_limits<std::uint64_t>::max(),
                                                          .rx_bytes = 3,
                                                          .tx_bps = 4,
                                                          .rx_bps = 5});
    CapturedLog log;
    EXPECT_EQ(response.fakeDns(log.sink()),
              (std::vector<FakeDnsSnapshot>{FakeDnsSnapshot("198.18.0.5", "203.0.113.7", "example.test"),
                                            FakeDnsSnapshot("fc00:0:0:0:0:0:0:abcd", std::nullopt, "")}));
    EXPECT_EQ(response.proxyLatencies(log.sink()),
              (std::vector<ProxyLatencyResult>{{3, 120, std::nullopt}, {-4, std::nullopt, "timed out"},
                                               {5, std::nullopt, std::nullopt}}));
    EXPECT_EQ(response.traffic(log.sink()), (TrafficSummary{2, std::numeric_limits<std::uint64_t>::max(), 3, 4, 5}));
    EXPECT_TRUE(log.lines.empty());
}

// The id is the entry's index, local address and remote address joined by dashes. The first two
// entries share both addresses, so the index is what keeps their ids apart. The third has no
// addresses, which leaves "2--".
TEST(ShellSnapshotDecoding, SocketsGetTheirPositionInTheirId) {
    Built built(false);
    auto entries = built.builder.initRoot<diagnose_schema::SocketList>().initEntries(3);
    for (unsigned i = 0; i < 2; ++i) {
        // Protocol 2 reads as udp; 0 here and 1 in the last entry both read as tcp.
        entries[i].setProtocol(i == 0 ? 2 : 0);
        entries[i].setLocalAddress("127.0.0.1:1289");
        entries[i].setRemoteAddress("127.0.0.1:50000");
    }
    entries[0].setState("ESTABLISHED");
    // An empty state and one that was never set, as in the last entry, both decode to nullopt.
    entries[1].setState("");
    entries[2].setProtocol(1);
    ProviderCommandResponse response;
    response.socketsCapnp = built.bytes();
    EXPECT_EQ(response.sockets(),
              (std::vector<SocketSnapshot>{
                  {"0-127.0.0.1:1289-127.0.0.1:50000", SocketSnapshotProtocol::udp, "127.0.0.1:1289", "127.0.0.1:50000",
                   "ESTABLISHED"},
                  {"1-127.0.0.1:1289-127.0.0.1:50000", SocketSnapshotProtocol::tcp, "127.0.0.1:1289", "127.0.0.1:50000",
                   std::nullopt},
                  {"2--", SocketSnapshotProtocol::tcp, "", "", std::nullopt},
              }));
}

// Damage or gaps below the root cost the affected field and not the entry around it, and they are
// not logged. The first half leaves fields unset through the libcapnp builder; the second builds
// by hand a message with pointers of the wrong kind.
TEST(ShellSnapshotDecoding, FieldsBelowTheRootFallBackWithoutDroppingTheEntry) {
    Built connections(false);
    {
        auto entry = connections.builder.initRoot<diagnose_schema::ConnectionList>().initEntries(1)[0];
        entry.setConnectionId(7);
        entry.setTargetDomain("");
        // The port alone does not make an endpoint: with no address chosen, sourceAddress is
        // expected to be nullopt, not ":80".
        entry.initSource().setPort(80);  // IpAddr left unset (discriminant 0)
    }
    Built fakeDns(false);
    {
        auto entry = fakeDns.builder.initRoot<diagnose_schema::FakeDnsList>().initEntries(1)[0];
        // The address is packed with its first octet in the highest byte, so 0x7f000001 reads as
        // 127.0.0.1.
        entry.initRealIp().setV4(0x7f000001);  // fakeIp missing
        entry.setDomain("example.test");
    }
    Built urlTests(false);
    {
        auto entry = urlTests.builder.initRoot<diagnose_schema::UrlTestList>().initEntries(1)[0];
        entry.setProxyId(9);
        // The flag decides, not the number: 120 is stored, yet the latency is expected to be
        // absent.
        entry.setLatencyMs(120);  // without hasLatency
        entry.setError("");
    }
    ProviderCommandResponse response;
    response.connectionsCapnp = connections.bytes();
    response.fakeDnsCapnp = fakeDns.bytes();
    response.urlTestCapnp = urlTests.bytes();
    const auto connection = response.connections();
    ASSERT_EQ(connection.size(), 1u);
    EXPECT_EQ(connection[0].id, 7u);
    EXPECT_EQ(connection[0].targetDomain, std::nullopt);
    EXPECT_EQ(connection[0].sourceAddress, std::nullopt);
    EXPECT_EQ(response.fakeDns(), (std::vector<FakeDnsSnapshot>{FakeDnsSnapshot("", "127.0.0.1", "example.test")}));
    // The id is empty along with the fake address, so entries without one can't be told apart by
    // id.
    EXPECT_EQ(response.fakeDns()->at(0).id, "");
    EXPECT_EQ(response.proxyLatencies(), (std::vector<ProxyLatencyResult>{{9, std::nullopt, std::nullopt}}));

    // A ConnectionList entry whose texts are pointers of kind 3 and whose endpoints are lists.
    const std::uint64_t tag = structPointer(1, 18, 6);
    // Word 0 is the root pointer, word 1 its entries pointer, word 2 the tag and word 3 the
    // entry's first data word, the connection id 11.
    Words segment{structPointer(0, 0, 1), listPointer(0, Size::composite, 24), tag, 11};
    // Zero-fills the data section up to word 20, so the six pointers pushed next land on words 21
    // to 26, where the tag says they are. With a wrong size here the decoder would read other
    // words as pointers.
    segment.resize(3 + 18, 0);
    for (std::uint64_t pointer : {listPointer(0, Size::byte, 0), listPointer(0, Size::byte, 0),
                                  listPointer(0, Size::byte, 0), kOtherPointer, kOtherPointer, kOtherPointer}) {
        segment.push_back(pointer);
    }
    ProviderCommandResponse broken;
    broken.connectionsCapnp = frame({segment});
    CapturedLog log;
    const auto read = broken.connections(log.sink());
    ASSERT_EQ(read.size(), 1u);
    // Apart from the id the entry has to equal a default snapshot, so zeroed enum fields must
    // decode to the same members as the struct's defaults.
    ConnectionSnapshot expected;
    expected.id = 11;
    EXPECT_EQ(read[0], expected);
    EXPECT_TRUE(log.lines.empty());
}

TEST(ShellSnapshotDecoding, ListsThatCannotBeReadAreEmptyNotAbsent) {
    ProviderCommandResponse response;
    // A root whose entries pointer is null, one whose entries are not composite, and one
    // without pointers.
    response.urlTestCapnp = frame({{structPointer(0, 0, 1), 0}});
    response.fakeDnsCapnp = frame({{structPointer(0, 0, 1), listPointer(0, Size::eightBytes, 1), 5}});
    // The offset of -1 keeps the word from being zero. With offset 0 and no sections it would be a
    // null pointer, which counts as a failed root and writes a log line.
    response.connectionsCapnp = frame({{structPointer(-1, 0, 0)}});  // an empty struct, not a null pointer
    CapturedLog log;
    // The result is an optional, so comparing it with an empty vector also fails on nullopt; that
    // is the difference this test is about.
    EXPECT_EQ(response.proxyLatencies(log.sink()), std::vector<ProxyLatencyResult>{});
    EXPECT_EQ(response.fakeDns(log.sink()), std::vector<FakeDnsSnapshot>{});
    // Connections come back as a plain vector, which is empty after a failed read too. Here the
    // check for an empty log below is what tells the two apart.
    EXPECT_TRUE(response.connections(log.sink()).empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST(ShellSnapshotDecoding, TrafficFieldsOutsideTheDataSectionAreZero) {
    ProviderCommandResponse response;
    // The data section holds two words, so the first two fields get 3 and 4, and the three that
    // lie past its end read as zero instead of failing the message.
    response.trafficCapnp = frame({{structPointer(0, 2, 0), 3, 4}});
    EXPECT_EQ(response.traffic(), (TrafficSummary{3, 4, 0, 0, 0}));
}

// Builds the same two entries twice, once with the fragmented flag, and expects equal snapshots.
// The bool doubles as the index into decoded.
TEST(ShellSnapshotDecoding, ManySegmentsDecodeLikeOne) {
    std::vector<ConnectionSnapshot> decoded[2];
    for (bool fragmented : {false, true}) {
        Built built(fragmented);
        auto entries = built.builder.initRoot<diagnose_schema::ConnectionList>().initEntries(2);
        for (unsigned i = 0; i < 2; ++i) {
            entries[i].setConnectionId(i + 1);
            entries[i].setEndpointProtocol(static_cast<std::uint8_t>(i + 2));
            entries[i].setTargetDomain("example.test");
            auto target = entries[i].initTargetSocket();
            target.setPort(443);
            target.initIp().setV4(0xCB007107);
        }
        ProviderCommandResponse response;
        response.connectionsCapnp = built.bytes();
        decoded[fragmented] = response.connections();
    }
    // Checks the unfragmented result on its own first; otherwise two reads that both came back
    // empty would pass the comparison at the end.
    ASSERT_EQ(decoded[0].size(), 2u);
    EXPECT_EQ(decoded[0][1].targetAddress, "203.0.113.7:443");
    EXPECT_EQ(decoded[0][1].endpointProtocol, ConnectionSnapshotEndpointProtocol::hysteria2);
    EXPECT_EQ(decoded[1], decoded[0]);
}

TEST(ShellSnapshotDecoding, MessagesWithoutARootWriteOneLogLinePerRead) {
    const Bytes threeBytes{0, 0, 0};
    // A single segment with one word: 8 bytes of segment table plus 8 of content give the 16 bytes
    // in the log lines. A zero word is a null root, while the list pointer below is a valid
    // pointer of the wrong kind, so the two report different reasons.
    const Bytes nullRoot = frame({{0}});
    const Bytes listRoot = frame({{listPointer(0, Size::byte, 0)}});
    struct Case {
        const char* name;
        std::optional<Bytes> ProviderCommandResponse::*field;
        // Hides the difference in return types: a failed read gives an empty vector for
        // connections and sockets, but nullopt for the other three.
        std::function<bool(const ProviderCommandResponse&, const SnapshotLogSink&)> readsEmpty;
        // Kept apart from the name because they can differ: proxyLatencies reports its failures as
        // "urlTest".
        std::string prefix;
    };
    const Case cases[] = {
        {"connections", &ProviderCommandResponse::connectionsCapnp,
         [](const auto& r, const auto& log) { return r.connections(log).empty(); }, "[Capnp] connections parse failed: "},
        {"sockets", &ProviderCommandResponse::socketsCapnp,
         [](const auto& r, const auto& log) { return r.sockets(log).empty(); }, "[Capnp] sockets parse failed: "},
        {"fakeDns", &ProviderCommandResponse::fakeDnsCapnp,
         [](const auto& r, const auto& log) { return !r.fakeDns(log); }, "[Capnp] fakeDns parse failed: "},
        {"traffic", &ProviderCommandResponse::trafficCapnp,
         [](const auto& r, const auto& log) { return !r.traffic(log); }, "[Capnp] traffic parse failed: "},
        {"proxyLatencies", &ProviderCommandResponse::urlTestCapnp,
         [](const auto& r, const auto& log) { return !r.proxyLatencies(log); }, "[Capnp] urlTest parse failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderCommandResponse response;
        CapturedLog log;
        EXPECT_TRUE(c.readsEmpty(response, log.sink()));
        EXPECT_TRUE(log.lines.empty()) << "an absent field is not logged";

        response.*c.field = threeBytes;
        EXPECT_TRUE(c.readsEmpty(response, log.sink()));
        response.*c.field = nullRoot;
        EXPECT_TRUE(c.readsEmpty(response, log.sink()));
        // Reads the same bytes a second time on purpose. The failure is neither remembered nor
        // suppressed, so the expected list holds this line twice.
        EXPECT_TRUE(c.readsEmpty(response, log.sink()));
        response.*c.field = listRoot;
        EXPECT_TRUE(c.readsEmpty(response, log.sink()));
        // Compares the whole list, so an extra or missing line fails as well: five reads, of which
        // the first finds an absent field and stays silent, leave four lines.
        EXPECT_EQ(log.lines, (std::vector<std::string>{c.prefix + "truncated bytes=3",
                                                       c.prefix + "invalidPointer bytes=16",
                                                       c.prefix + "invalidPointer bytes=16",
                                                       c.prefix + "unexpectedKind bytes=16"}));
        EXPECT_EQ(response.*c.field, listRoot) << "reading leaves the response as it was";
    }
}

}  // namespace
}  // namespace shell
