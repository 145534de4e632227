// The TLS sink stage seals several chunks per write and sends their records together, against
// a TLS server in this process.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "net/tls/tls_stages.hpp"
#include "runtime_testing/block_on.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "trojan_chain.hpp"
#include "trojan_peer_rig.hpp"

namespace net {
namespace {

using runtime::testing::block_on;
using runtime::testing::on_fresh_thread;

constexpr const char* kServerName = "batch.test";

zbytes::BytesList list_of(std::string_view text) {
    return zbytes::BytesList(zbytes::Bytes::from_vec_with_start({text.begin(), text.end()}, 0));
}

// An upload is sealed up to the batch per write; records the socket does not take at once
// leave before anything later, the close notification included, so the server reads the
// upload whole and in order.
TEST(TlsSinkBatch, UploadSealsSeveralChunksPerWrite) {
    if (!testing_support::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    constexpr std::size_t kBatch = tls::TlsClientDeviceToInternetSinkStage::kWriteBatchBytes;
    constexpr std::size_t kChunk = 8192;
    testing_support::TempDir dir;
    auto certs = testing::make_test_certificates(dir.path(), kServerName);
    ASSERT_TRUE(certs) << certs.error().what();
    testing::TlsOneShotServer server(certs->server_cert, certs->server_key, "", testing::TlsServerEnd::AwaitClient);
    std::string sent;
    on_fresh_thread([&] {
        auto chain = testing::build_tls_chain(TlsClientConfig{{}, kServerName, true}, server.port());
        ASSERT_TRUE(chain) << chain.error().to_string();
        zbytes::BytesList upload;
        for (std::size_t i = 0; i < 256; ++i) {
            const std::string chunk(kChunk, static_cast<char>('a' + i % 26));
            sent += chunk;
            upload.append(list_of(chunk));
        }
        std::size_t largest = 0;
        while (!upload.is_empty()) {
            auto written = block_on(chain->sink.stage().write(upload, chain->sink.next()));
            ASSERT_TRUE(written) << written.error().to_string();
            largest = std::max(largest, *written);
        }
        EXPECT_EQ(largest, kBatch);
        ASSERT_TRUE(block_on(chain->sink.stage().flush(chain->sink.next())));
        EXPECT_FALSE(chain->sink.stage().has_pending_work());
        EXPECT_TRUE(block_on(chain->sink.stage().shutdown(std::nullopt, chain->sink.next())));
    });
    EXPECT_EQ(server.wait_done(), "close_notify");
    EXPECT_TRUE(server.received() == sent) << server.received().size() << " of " << sent.size() << " bytes";
}

}  // namespace
}  // namespace net
