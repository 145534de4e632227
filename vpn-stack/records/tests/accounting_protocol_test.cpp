// The accounting stage in front of real protocol stages: it counts what the client sent or
// what the server's stream delivered, never what a protocol adds on top.
#include <gtest/gtest.h>

#include "net/shadowsocks/shadowsocks_stages.hpp"
#include "net/trojan/trojan_stage.hpp"
#include "runtime/runtime.hpp"
#include "runtime_testing/block_on.hpp"
#include "socket_addr_text.hpp"
#include "vpn_stack/records/accounting_stage.hpp"

namespace vpn_stack {
namespace {

using connection_table::ConnectionRecord;
using runtime::testing::block_on_fresh_thread;
using testing::socket_addr;

// The end of a chain: takes everything it is given and keeps it.
class CaptureStage final : public runtime::SinkStage {
public:
    // The stage keeps a reference, so the vector must outlive the chain; the tests declare theirs
    // outside the coroutine and read them after it ends.
    explicit CaptureStage(std::vector<std::uint8_t>& out) : out_(out) {}
    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode*) override {
        const std::size_t n = list.len();
        // The list is emptied as it is copied, so the length has to be taken beforehand.
        list.write_all_to_vec_and_clear(out_);
        co_return n;
    }
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError>, runtime::SinkNode*) override {
        co_return common::IoResult<void>{};
    }
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode*) override { co_return common::IoResult<void>{}; }

private:
    std::vector<std::uint8_t>& out_;
};

// Both byte counters are expected to start at zero, so the totals checked later come from the
// stage under test alone.
std::shared_ptr<ConnectionRecord> fresh_record() {
    connection_table::ConnectionRecordInit init;
    init.source = socket_addr("127.0.0.1:50000");
    init.id = connection_table::make_connection_id(0, 1);
    return std::make_shared<ConnectionRecord>(std::move(init));
}

zbytes::BytesList payload(std::size_t n) {
    return zbytes::BytesList(zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(n, 'Z'), 0));
}

// Writes the whole list through the chain as the pump does: write, flush after a partial write.
runtime::Task<common::IoResult<void>> write_all(runtime::SinkNode& head, zbytes::BytesList& list) {
    // Progress is judged by the list and not by the returned count, so a stage that reports
    // success must also take bytes out of the list, or this loop would not end.
    while (!list.is_empty()) {
        auto written = co_await head.stage().write(list, head.next());
        if (!written) co_return std::unexpected(written.error());
        auto flushed = co_await head.flush_chain();
        if (!flushed) co_return flushed;
    }
    // The last flush also covers an empty list, for which the loop body does not run.
    co_return co_await head.flush_chain();
}

const net::ProxyConnectParam kTarget = net::ProxyConnectParam::from_domain("example.test", 443);

// Accounting sits ahead of the Trojan stage, so it sees the 10000 payload bytes before the request
// header is added.
TEST(AccountingProtocolTest, TrojanUploadCountsThePayloadWithoutTheHeader) {
    auto record = fresh_record();
    std::vector<std::uint8_t> sent;
    block_on_fresh_thread([&]() -> runtime::Task<void> {
        runtime::SinkNode head(std::make_unique<ConnectionAccountingSinkStage>(record, false));
        runtime::SinkNode trojan(std::make_unique<net::trojan::TrojanClientDeviceToInternetSinkStage>(
            net::TrojanEndpoint{"secret", "trojan.test", "trojan.test", 443, false}, kTarget));
        // The chain is built from its far end: trojan needs its successor before it is moved into
        // head, since the local variable is not usable as a node afterwards.
        trojan.set_next(runtime::SinkNode(std::make_unique<CaptureStage>(sent)));
        head.set_next(std::move(trojan));
        // prepare runs after the chain is complete and before the first write, and it is given the
        // address of the proxy, not of the target.
        head.prepare(runtime::ConnectAddr::from_domain("trojan.test", 443));
        zbytes::BytesList upload = payload(10000);
        EXPECT_TRUE(co_await write_all(head, upload));
    });
    EXPECT_EQ(record->tx_bytes(), 10000u);
    EXPECT_GT(sent.size(), 10000u);  // the request header went first
    // The stage was built with false, the upload direction, so the receive counter must stay
    // untouched.
    EXPECT_EQ(record->rx_bytes(), 0u);
}

// In a download, accounting comes before decryption, so it must count the sealed bytes as they
// arrive. The test first seals a payload with the upload stage and then feeds the result through
// the download chain.
TEST(AccountingProtocolTest, ShadowsocksDownloadCountsTheEncryptedStream) {
    // Sealer and opener are built from the same endpoint, so the second can decrypt what the first
    // produced.
    const net::ShadowsocksEndpoint endpoint{"barfoo!", "ss.test", "", 8388, false, false};
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> opened;
    auto record = fresh_record();
    block_on_fresh_thread([&]() -> runtime::Task<void> {
        // A sealed stream (salt, length records, tags) made by the upstream stage.
        auto sealer = net::shadowsocks::ShadowsocksClientDeviceToInternetSinkStage::create(endpoint, kTarget);
        EXPECT_TRUE(sealer);
        // A gtest ASSERT contains a plain return, which a coroutine does not allow, so the check
        // is an EXPECT followed by co_return.
        if (!sealer) co_return;
        runtime::SinkNode up(std::move(*sealer));
        up.set_next(runtime::SinkNode(std::make_unique<CaptureStage>(sealed)));
        up.prepare(runtime::ConnectAddr::from_domain("ss.test", 8388));
        zbytes::BytesList plain = payload(10000);
        EXPECT_TRUE(co_await write_all(up, plain));

        auto opener = net::shadowsocks::ShadowsocksClientInternetToDeviceSinkStage::create(endpoint);
        EXPECT_TRUE(opener);
        if (!opener) co_return;
        // Passing true selects the receive side, which feeds rx_bytes and the first receive time
        // checked at the end.
        runtime::SinkNode down(std::make_unique<ConnectionAccountingSinkStage>(record, true));
        runtime::SinkNode open_stage(std::move(*opener));
        open_stage.set_next(runtime::SinkNode(std::make_unique<CaptureStage>(opened)));
        down.set_next(std::move(open_stage));
        down.prepare(runtime::ConnectAddr(socket_addr("127.0.0.1:50000")));
        zbytes::BytesList received(zbytes::Bytes::from_vec_with_start(sealed, 0));
        EXPECT_TRUE(co_await write_all(down, received));
    });
    // The sum is 10034. Sealed data must be clearly longer than the payload, or the equality below
    // could not tell counting ciphertext from counting plaintext.
    ASSERT_GT(sealed.size(), 10000u + 16 + 2 + 16);
    EXPECT_EQ(record->rx_bytes(), sealed.size());
    EXPECT_GE(opened.size(), 10000u);  // the target address, then the payload
    EXPECT_GT(record->first_rx_at_ms(), 0u);
}

}  // namespace
}  // namespace vpn_stack
