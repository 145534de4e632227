// Server-name rules, the ALPN wire list and the client context's settings.

#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/tls/tls_context.hpp"

namespace net::tls {
namespace {

// Each name goes through check_server_name on its own. A case without an error text must pass; a
// case with one must fail with InvalidInput and exactly that text.
TEST(TlsServerName, Rules) {
    struct Case {
        std::string name;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"example.test", std::nullopt},
        {"xn--bcher-kva.test", std::nullopt},
        {"", "tls server name must not be empty"},
        {"192.0.2.1", "tls server name must be a dns name"},
        {"::1", "tls server name must be a dns name"},
        {"2001:db8::1", "tls server name must be a dns name"},
        {"[::1]", std::nullopt},  // brackets are not an address form, and nothing else is checked
        {"exa mple.test", "invalid tls server name"},
        {"example.test\t", "invalid tls server name"},
        {"example\xc2\xa0test", "invalid tls server name"},      // U+00A0
        {"example\xe3\x80\x80test", "invalid tls server name"},  // U+3000
        {"example\xc2\x85test", "invalid tls server name"},      // U+0085
    };
    for (const Case& c : cases) {
        auto checked = check_server_name(c.name);
        if (!c.error) {
            EXPECT_TRUE(checked) << c.name;
            continue;
        }
        // ASSERT leaves the test at once here, because the two lines below read error(), which a
        // successful result does not hold.
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().kind(), common::IoErrorKind::InvalidInput) << c.name;
        EXPECT_EQ(checked.error().to_string(), *c.error) << c.name;
    }
}

TEST(TlsAlpn, WireListAndEntryLimit) {
    auto wire = alpn_wire_list({"h2", "http/1.1"});
    ASSERT_TRUE(wire);
    // Each entry is one length byte and then the name: 2 before h2 and 8 before http/1.1, so the
    // list is 1 + 2 + 1 + 8 = 12 bytes.
    const std::vector<std::uint8_t> expected = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    EXPECT_EQ(*wire, expected);

    // 255 is the largest length one byte can hold. The entry takes 1 + 255 = 256 bytes and starts
    // with the value 255.
    auto longest = alpn_wire_list({std::string(255, 'a')});
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 256u);
    EXPECT_EQ(longest->front(), 255);

    // The valid h2 in front does not help: one oversized entry fails the whole list.
    auto too_long = alpn_wire_list({"h2", std::string(256, 'a')});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), common::IoErrorKind::InvalidInput);
    EXPECT_EQ(too_long.error().to_string(), "alpn protocol exceeds 255 bytes");

    // The context builder must pass the same error on, not drop the entry and carry on.
    auto refused = new_client_context(false, {std::string(256, 'a')});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "alpn protocol exceeds 255 bytes");
}

TEST(TlsContext, ClientSettings) {
    for (const bool skip : {false, true}) {
        auto context = new_client_context(skip, {"h2", "http/1.1"});
        ASSERT_TRUE(context) << context.error().to_string();
        SSL_CTX* ctx = context->get();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        // Skipping verification must turn the peer check off, and not skipping must turn it on, so
        // both values of the loop are needed.
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), skip ? SSL_VERIFY_NONE : SSL_VERIFY_PEER);
        // The mode is a bit mask, so each flag is tested alone. Partial writes let SSL_write
        // return after some records are out, and the moving buffer lets a retry pass the same
        // bytes from another address.
        EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_ENABLE_PARTIAL_WRITE);
        EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
}

// Worker threads create contexts at the same time; they share the loaded trust store.
TEST(TlsContext, CreatedOnSeveralThreadsAtOnce) {
    // The workers only count failures; the assertion runs on the main thread after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&failures] {
            for (int i = 0; i < 10; ++i) {
                auto context = new_client_context(false, {"h2"});
                // A failed result ends the condition early, so get() is not reached on it.
                if (!context || SSL_CTX_get_cert_store(context->get()) == nullptr) ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace net::tls
