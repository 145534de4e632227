// Messages built with the generated code must read back with the reference decoder, and
// readers must cope with entries written by older (smaller) and newer (larger) writers.

#include <diagnose_schema/diagnose.capnp.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/array.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace diagnose_schema {
namespace {

void fill_entry(ConnectionEntry::Builder entry) {
    entry.setConnectionId(0x0000000700000001ULL);
    entry.setSnapshotId(42);
    entry.setProtocol(1);
    entry.setEndpointProtocol(2);
    entry.setLifecycle(2);
    entry.setPhase(6);
    entry.setErrorCode(104);
    entry.setErrorSource(2);
    auto source = entry.initSource();
    source.setPort(51000);
    source.initIp().setV4(0x0A000001);  // 10.0.0.1
    auto local = entry.initConnectorLocal();
    local.setPort(40000);
    auto v6 = local.initIp().initV6(16);
    for (size_t i = 0; i < 16; ++i) {
        v6[i] = static_cast<uint8_t>(i == 0 ? 0xfd : (i == 15 ? 1 : 0));
    }
    entry.initTargetSocket().setPort(443);  // address left unset
    entry.setTargetPort(443);
    entry.setTargetDomain("example.test");
    entry.setSniffedTargetDomain("www.example.test");
    entry.setCreatedAtMs(1000);
    entry.setLastActivityAtMs(2000);
    entry.setLastTxAtMs(3000);
    entry.setLastRxAtMs(4000);
    entry.setClosedAtMs(5000);
    entry.setConnectedAtMs(6000);
    entry.setFirstRxAtMs(7000);
    entry.setDnsWaitUs(8000);
    entry.setTxBytes(9000);
    entry.setRxBytes(10000);
    entry.setTxBps(11000);
    entry.setRxBps(12000);
    entry.setProxyId(-1);
    entry.setRuleId(-2);
    entry.setErrorMessage("Connection reset by peer (os error 104)");
}

TEST(DiagnoseMessages, BuiltConnectionEntryReadsBackWithTheReferenceDecoder) {
    capnp::MallocMessageBuilder message;
    fill_entry(message.initRoot<ConnectionList>().initEntries(1)[0]);
    auto words = capnp::messageToFlatArray(message);
    auto bytes = words.asBytes();

    testing_support::TempDir dir;
    auto message_path = dir.path() / "connections.bin";
    std::ofstream(message_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.begin()), static_cast<std::streamsize>(bytes.size()));

    // The decoder reads standard input only; the shell just redirects it, the path is an argument.
    auto decoded = testing_support::run_command(
        {"/bin/sh", "-c", "exec \"$0\" decode --short -I\"$1\" \"$2\" ConnectionList < \"$3\"", CAPNP_EXECUTABLE,
         CAPNP_INCLUDE_DIRECTORY, TARVO_TEST_DATA_DIR "/schema/diagnose.capnp", message_path.string()});
    ASSERT_TRUE(decoded.has_value()) << decoded.error().what();
    ASSERT_EQ(decoded->exit_code, 0) << decoded->output;
    EXPECT_EQ(decoded->output,
              "(entries = [(connectionId = 30064771073, snapshotId = 42, protocol = 1, "
              "endpointProtocol = 2, lifecycle = 2, phase = 6, errorCode = 104, errorSource = 2, "
              "source = (ip = (v4 = 167772161), port = 51000), "
              "connectorLocal = (ip = (v6 = \"\\375\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\001\"), "
              "port = 40000), "
              // An unset address is the union's default, which the text form leaves out.
              "targetSocket = (port = 443), targetPort = 443, "
              "targetDomain = \"example.test\", sniffedTargetDomain = \"www.example.test\", "
              "createdAtMs = 1000, lastActivityAtMs = 2000, lastTxAtMs = 3000, lastRxAtMs = 4000, "
              "closedAtMs = 5000, connectedAtMs = 6000, firstRxAtMs = 7000, dnsWaitUs = 8000, "
              "txBytes = 9000, rxBytes = 10000, txBps = 11000, rxBps = 12000, proxyId = -1, ruleId = -2, "
              "errorMessage = \"Connection reset by peer (os error 104)\")])\n");
}

// The one segment of a ConnectionList message whose single entry has the given section
// sizes, written word by word (little-endian host) so that entries of other writers' sizes
// can be fed to the reader.
std::vector<uint64_t> connection_list_with_entry(uint16_t data_words, uint16_t pointers,
                                                 const std::vector<std::pair<size_t, uint64_t>>& data) {
    const uint64_t entry_words = uint64_t{data_words} + pointers;
    std::vector<uint64_t> segment = {
        uint64_t{1} << 48,                                   // root: struct, 0 data words, 1 pointer
        1 | (uint64_t{7} << 32) | (entry_words << 35),       // entries: inline-composite list
        (uint64_t{1} << 2) | (uint64_t{data_words} << 32) | (uint64_t{pointers} << 48),  // tag: 1 element
    };
    segment.resize(3 + entry_words);
    for (auto [index, value] : data) {
        segment[3 + index] = value;
    }
    return segment;
}

TEST(DiagnoseMessages, EntriesOfOtherSizesReadByTheSameRules) {
    struct Case {
        const char* name;
        uint16_t data_words;
        uint16_t pointers;
        std::vector<std::pair<size_t, uint64_t>> data;
        uint64_t connection_id;
        uint16_t target_port;
        int64_t rule_id;
    };
    const Case cases[] = {
        // An older writer: one data word, no pointers. Everything beyond reads as zero or null.
        {"fewer words", 1, 0, {{0, 7}}, 7, 0, 0},
        // The current size.
        {"same size", 18, 6, {{0, 8}, {3, uint64_t{443} << 16}, {17, uint64_t(-5)}}, 8, 443, -5},
        // A newer writer with two more data words and two more pointers: extra words ignored.
        {"more words", 20, 8, {{0, 9}, {3, uint64_t{80} << 16}, {17, 3}, {18, ~0ULL}, {19, ~0ULL}}, 9, 80, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto segment = connection_list_with_entry(c.data_words, c.pointers, c.data);
        kj::ArrayPtr<const capnp::word> segments[] = {
            kj::arrayPtr(reinterpret_cast<const capnp::word*>(segment.data()), segment.size())};
        capnp::SegmentArrayMessageReader reader(kj::arrayPtr(segments, 1));
        auto entries = reader.getRoot<ConnectionList>().getEntries();
        ASSERT_EQ(entries.size(), 1u);
        auto entry = entries[0];
        EXPECT_EQ(entry.getConnectionId(), c.connection_id);
        EXPECT_EQ(entry.getTargetPort(), c.target_port);
        EXPECT_EQ(entry.getRuleId(), c.rule_id);
        // Null endpoint pointers read as port 0 with an unset address.
        EXPECT_FALSE(entry.hasSource());
        EXPECT_EQ(entry.getSource().getPort(), 0);
        EXPECT_TRUE(entry.getSource().getIp().isUnset());
        EXPECT_EQ(entry.getErrorMessage().size(), 0u);
    }
}

TEST(DiagnoseMessages, NullEntriesPointerReadsAsAnEmptyList) {
    capnp::MallocMessageBuilder message;
    message.initRoot<ConnectionList>();
    auto words = capnp::messageToFlatArray(message);
    capnp::FlatArrayMessageReader reader(words);
    EXPECT_EQ(reader.getRoot<ConnectionList>().getEntries().size(), 0u);
}

}  // namespace
}  // namespace diagnose_schema
