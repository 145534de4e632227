// The connector stage's timing line on standard error. The variable is set before the
// program starts: the connector reads it once per process.

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/tcp/tcp_literal_resolver.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/block_on.hpp"
#include "tcp_test_support.hpp"

namespace net::tcp {
namespace {

using namespace std::chrono_literals;

// An empty value counts: only the presence of the variable matters.
const int kTimingOn = ::setenv("TCP_CONNECTOR_TIMING_LOG", "", 1);

// Captures standard error while a connector stage makes 25 writes of 100 bytes, 100 ms apart, then
// parses the timing lines it printed. The variable is set by a static initializer, before the test
// body runs, because the connector reads it once per process. The run lasts at least 2.5 s, long
// enough for a line to appear, and the parsed counters are checked against the known writes and
// the single connect.
TEST(TimingLog, AtMostOneLinePerSecondAndOnlyAfterAWrite) {
    ASSERT_EQ(kTimingOn, 0);
    ASSERT_TRUE(tcp_connector_timing_log_enabled());
    runtime::testing::on_fresh_thread([] {
        testing::Listener listener;
        auto connector = std::make_shared<TcpConnector>(std::make_shared<LiteralResolver>());
        runtime::SinkNode chain(std::make_unique<TcpConnectorWriteSinkStage>(connector));
        chain.prepare(listener.address());
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        // The node is passed by reference, which is sound because the call blocks until the
        // coroutine has finished and the chain outlives it.
        runtime::testing::block_on([](runtime::SinkNode& node) -> runtime::Task<void> {
            for (int i = 0; i < 25; ++i) {
                zbytes::BytesList list(zbytes::Bytes::with_size(100));
                auto written = co_await node.stage().write(list, node.next());
                EXPECT_TRUE(written);
                co_await runtime::sleep(100ms);
            }
        }(chain));
        // The cast drops the fraction, so a run of 2.6 s allows two lines at most.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        std::istringstream output(::testing::internal::GetCapturedStderr());

        // The leading colons are needed because net::tcp::testing hides the GoogleTest namespace
        // here. The flush fields are fixed at zero since this test never flushes.
        const auto line_format = ::testing::MatchesRegex(
            R"(tcp connector timing interval_ms=[0-9]+ connect_calls=[0-9]+ connect_avg_us=[0-9]+\.[0-9]{3} )"
            R"(write_calls=[0-9]+ write_bytes=[0-9]+ write_avg_us=[0-9]+\.[0-9]{3} flush_calls=0 flush_avg_us=0\.000)");
        std::vector<std::string> texts;
        for (std::string line; std::getline(output, line);) {
            if (line.starts_with("tcp connector timing")) texts.push_back(line);
        }
        ASSERT_GE(texts.size(), 1u);
        EXPECT_LE(texts.size(), static_cast<std::size_t>(seconds.count()));
        std::uint64_t writes = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_THAT(texts[i], line_format);
            unsigned long long interval_ms = 0, connects = 0, write_calls = 0, write_bytes = 0;
            // The average is read with %*f, which skips the value without counting it, so a full
            // match returns 4.
            ASSERT_EQ(std::sscanf(texts[i].c_str(),
                                  "tcp connector timing interval_ms=%llu connect_calls=%llu connect_avg_us=%*f "
                                  "write_calls=%llu write_bytes=%llu",
                                  &interval_ms, &connects, &write_calls, &write_bytes),
                      4)
                << texts[i];
            EXPECT_GE(interval_ms, 1000u);
            EXPECT_EQ(connects, i == 0 ? 1u : 0u) << "the connect is counted once, in the first line";
            EXPECT_EQ(write_bytes, write_calls * 100);
            writes += write_calls;
        }
        // Writes made after the last line are never printed, so the sum may fall short of 25 but
        // must not exceed it.
        EXPECT_LE(writes, 25u);
    });
}

}  // namespace
}  // namespace net::tcp
