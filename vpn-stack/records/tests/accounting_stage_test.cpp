/*
 * Checks the accounting stage by itself, with a fake downstream stage whose appetite and failures
 * the test controls. The stage must credit its record with what the rest of the chain accepted, in
 * the chosen direction, and leave it alone when a write fails. Further tests cover the timestamps,
 * the release of the record at shutdown and the stage's neutral answers to chain setup. The log
 * and the record are shared with the chain and are read after each call has finished.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime_testing/block_on.hpp"
#include "socket_addr_text.hpp"
#include "vpn_stack/records/accounting_stage.hpp"

namespace vpn_stack {
namespace {

using common::IoError;
using common::IoErrorKind;
using connection_table::ConnectionRecord;
using runtime::testing::block_on;
using testing::socket_addr;

// The rest of a chain: takes at most `accept` bytes per write, or fails.
class DownstreamStage final : public runtime::SinkStage {
public:
    // Lives outside the stage because the node owns the stage; the test reads results here without
    // reaching into the chain.
    struct Log {
        std::size_t consumed = 0;
        // The outer optional tells whether shutdown was called, the inner one whether it came with
        // an error, so a clean shutdown differs from none at all.
        std::optional<std::optional<IoError>> shutdown_with;
    };
    DownstreamStage(Log& log, std::size_t accept, std::optional<IoError> failure)
        : log_(log), accept_(accept), failure_(std::move(failure)) {}

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode*) override {
        // Fails before taking anything, so the list stays whole and consumed stays 0.
        if (failure_) co_return std::unexpected(*failure_);
        const std::size_t n = std::min(accept_, list.len());
        list.pop_front(n);
        log_.consumed += n;
        co_return n;
    }
    runtime::Task<common::IoResult<void>> shutdown(std::optional<IoError> error, runtime::SinkNode*) override {
        log_.shutdown_with = std::move(error);
        co_return common::IoResult<void>{};
    }
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode*) override { co_return common::IoResult<void>{}; }

private:
    Log& log_;
    std::size_t accept_;
    std::optional<IoError> failure_;
};

std::shared_ptr<ConnectionRecord> make_record() {
    connection_table::ConnectionRecordInit init;
    init.source = socket_addr("127.0.0.1:50000");
    init.id = connection_table::make_connection_id(0, 1);
    // The fixed 1000 is far below the present time in milliseconds, which makes an untouched
    // activity time easy to recognise.
    return std::make_shared<ConnectionRecord>(std::move(init), 1000);
}

zbytes::BytesList bytes(std::size_t n) {
    return zbytes::BytesList(zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(n, 0x5A), 0));
}

TEST(AccountingStageTest, CountsWhatTheRestOfTheChainAccepted) {
    // accept limits the fake stage, and want is both the expected return value and, on success,
    // the expected count. In the row without a next stage, accept is unused and the accounting
    // stage has to consume the list itself.
    struct Case {
        const char* name;
        bool receive;
        bool has_next;
        std::size_t accept;
        std::optional<IoError> failure;
        common::IoResult<std::size_t> want;
    };
    const Case cases[] = {
        {"upload taken whole", false, true, 10000, std::nullopt, 10000},
        {"download taken whole", true, true, 10000, std::nullopt, 10000},
        {"partial write", false, true, 3, std::nullopt, 3},
        {"nothing taken", true, true, 0, std::nullopt, 0},
        {"failed write", false, true, 0, IoError::from_errno(EPIPE), std::unexpected(IoError::from_errno(EPIPE))},
        {"failed download write", true, true, 0, IoError(IoErrorKind::InvalidData, "bad record mac"),
         std::unexpected(IoError(IoErrorKind::InvalidData, "bad record mac"))},
        {"end of the chain", true, false, 0, std::nullopt, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = make_record();
        DownstreamStage::Log log;
        runtime::SinkNode head(std::make_unique<ConnectionAccountingSinkStage>(record, c.receive));
        if (c.has_next) head.set_next(runtime::SinkNode(std::make_unique<DownstreamStage>(log, c.accept, c.failure)));
        zbytes::BytesList list = bytes(10000);
        // Taken before the write, so that a fresh timestamp can be told from an old one without
        // knowing its exact value.
        const std::uint64_t before = connection_table::now_millis();
        const auto written = block_on(head.stage().write(list, head.next()));
        EXPECT_EQ(written, c.want);
        const std::uint64_t counted = written ? *written : 0;
        // After a partial write of 3, 9997 bytes must remain; after a failure all 10000; with no
        // next stage none.
        EXPECT_EQ(list.len(), 10000 - (c.has_next ? log.consumed : 10000));
        EXPECT_EQ(c.receive ? record->rx_bytes() : record->tx_bytes(), counted);
        EXPECT_EQ(c.receive ? record->tx_bytes() : record->rx_bytes(), 0u);
        const std::uint64_t last = c.receive ? record->last_rx_at_ms() : record->last_tx_at_ms();
        // This tests for success, not for a non-zero count, so accepting 0 bytes must still stamp
        // the time.
        if (written) {
            EXPECT_GE(last, before);
            // A single write makes first and last receive times equal; an upload must leave the
            // first receive time at 0.
            EXPECT_EQ(record->first_rx_at_ms(), c.receive ? last : 0);
        } else {
            EXPECT_EQ(last, 0u);
            // A failed write is not activity: the time given at creation has to remain.
            EXPECT_EQ(record->last_activity_at_ms(), 1000u);
        }
    }
}

TEST(AccountingStageTest, FirstReceiveTimeIsSetOnce) {
    auto record = make_record();
    DownstreamStage::Log log;
    runtime::SinkNode head(std::make_unique<ConnectionAccountingSinkStage>(record, true));
    // The limit of 100 is above both 10-byte writes, so each is taken whole and the total comes to
    // 20.
    head.set_next(runtime::SinkNode(std::make_unique<DownstreamStage>(log, 100, std::nullopt)));
    zbytes::BytesList first = bytes(10);
    block_on(head.stage().write(first, head.next()));
    const std::uint64_t first_rx = record->first_rx_at_ms();
    ASSERT_NE(first_rx, 0u);
    // The clock counts milliseconds, so without a pause both writes could share one and the strict
    // comparison of the last receive time would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zbytes::BytesList second = bytes(10);
    block_on(head.stage().write(second, head.next()));
    EXPECT_EQ(record->first_rx_at_ms(), first_rx);
    EXPECT_GT(record->last_rx_at_ms(), first_rx);
    EXPECT_EQ(record->rx_bytes(), 20u);
}

TEST(AccountingStageTest, ShutdownPassesOnAndLetsGoOfTheRecord) {
    auto record = make_record();
    DownstreamStage::Log log;
    runtime::SinkNode head(std::make_unique<ConnectionAccountingSinkStage>(record, false));
    head.set_next(runtime::SinkNode(std::make_unique<DownstreamStage>(log, 100, std::nullopt)));
    // One owner is this test and the other is the stage inside head.
    EXPECT_EQ(record.use_count(), 2);

    const IoError reset(IoErrorKind::ConnectionReset, "bidirectional pump cancelled");
    EXPECT_TRUE(block_on(head.stage().shutdown(reset, head.next())));
    // Must hold before the dereference below; it shows that shutdown reached the downstream stage.
    ASSERT_TRUE(log.shutdown_with);
    EXPECT_EQ(*log.shutdown_with, reset);
    // head is still alive here, so the stage must drop its reference during shutdown and not wait
    // for its destructor.
    EXPECT_EQ(record.use_count(), 1);
    // Flushing after shutdown must still succeed although the stage no longer holds a record.
    EXPECT_TRUE(block_on(head.stage().flush(head.next())));
}

TEST(AccountingStageTest, LeavesTheChainGeometryAlone) {
    ConnectionAccountingSinkStage stage(make_record(), false);
    // A default probe means the stage asks nothing of the chain during setup, and the connect
    // address below must come back unchanged.
    EXPECT_EQ(stage.prepare(), runtime::StageProbe{});
    EXPECT_FALSE(stage.has_pending_work());
    const auto addr = stage.convert_connect_addr(runtime::ConnectAddr::from_domain("example.test", 443));
    EXPECT_EQ(addr.to_string(), "example.test:443");
}

}  // namespace
}  // namespace vpn_stack
