// The Trojan request header byte for byte, and how the stage hands header and payload to the
// TLS stage behind it.

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/trojan/trojan_header.hpp"
#include "net/trojan/trojan_stage.hpp"
#include "runtime_testing/block_on.hpp"

namespace net::trojan {
namespace {

using runtime::testing::block_on;
using runtime::testing::on_fresh_thread;

// SHA-224("abc") from FIPS 180-2.
constexpr std::string_view kAbcDigest = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `text` must be a valid dotted address, since the result of `inet_pton` is not looked at. The
// port is given in host order.
ProxyConnectParam v4(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return ProxyConnectParam(a);
}

// Flow information is set to a nonzero value and the scope id comes from the caller, so the header
// test can show that neither reaches the wire.
ProxyConnectParam v6(const char* text, std::uint16_t port, std::uint32_t scope) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_flowinfo = htonl(0xabcde);
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return ProxyConnectParam(a);
}

std::vector<std::uint8_t> header_bytes(const zbytes::Bytes& b) { return {b.as_slice().begin(), b.as_slice().end()}; }

// The expected header is the password digest as 56 hex digits, CR LF, the command byte 0x01, the
// address type with address and port, and CR LF. Ports are big-endian, so 443 is 0x01 0xBB and
// 8080 is 0x1F 0x90. A domain has a length byte in front: "MiXeD.test" gives 0x03, 10 and then its
// ten characters, with the case kept.
TEST(TrojanHeader, GoldenBytes) {
    const std::string host255(255, 'h');
    struct Case {
        std::string name;
        ProxyConnectParam target;
        std::vector<std::uint8_t> address_and_port;
    };
    const Case cases[] = {
        {"ipv4", v4("192.0.2.1", 80), {0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x50}},
        {"ipv6 sends neither flow information nor scope id", v6("2001:db8::1", 443, 7),
         {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0xBB}},
        {"domain kept as given", ProxyConnectParam::from_domain("MiXeD.test", 8080),
         concat({{0x03, 10}, bytes_of("MiXeD.test"), {0x1F, 0x90}})},
        {"empty domain", ProxyConnectParam::from_domain("", 1), {0x03, 0x00, 0x00, 0x01}},
        {"255-byte domain", ProxyConnectParam::from_domain(host255, 443),
         concat({{0x03, 0xFF}, bytes_of(host255), {0x01, 0xBB}})},
    };
    for (const Case& c : cases) {
        auto header = build_request_header("abc", c.target);
        ASSERT_TRUE(header) << c.name;
        const auto expected = concat({bytes_of(kAbcDigest), {0x0D, 0x0A, 0x01}, c.address_and_port, {0x0D, 0x0A}});
        EXPECT_EQ(header_bytes(*header), expected) << c.name;
    }
    // 56 + 2 + 1 + 7 + 2 = 68, where 7 is type, four address bytes and port. IPv6 has 19 in place
    // of 7, which gives 80. Other tests here rely on the 68.
    EXPECT_EQ(header_bytes(*build_request_header("abc", v4("192.0.2.1", 80))).size(), 68u);
    EXPECT_EQ(header_bytes(*build_request_header("abc", v6("::1", 80, 0))).size(), 80u);
}

// The length goes into one byte, so 255 is the longest domain that can be sent; 256 would wrap to
// 0. It must be refused and not cut short, as a cut name would be another host.
TEST(TrojanHeader, DomainOf256BytesIsRefused) {
    auto header = build_request_header("abc", ProxyConnectParam::from_domain(std::string(256, 'h'), 443));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind(), common::IoErrorKind::InvalidInput);
    EXPECT_EQ(header.error().to_string(), "trojan domain target too long");
}

// The digest is compared as text, so lowercase hex digits are part of what is checked. An empty
// password is hashed like any other.
TEST(TrojanHeader, DigestOfUtf8Password) {
    EXPECT_EQ(password_digest_hex("abc"), kAbcDigest);
    // SHA-224 of the empty input (FIPS 180-2 examples).
    EXPECT_EQ(password_digest_hex(""), "d1dc3ed5f1530ad89aa06a2c04209f7bf0e6bb755320e50f58352b4d");
}

// Stands for the TLS sink: takes at most `per_write` bytes per call, or fails.
class ScriptedSink final : public runtime::SinkStage {
public:
    std::vector<std::uint8_t> received;
    std::size_t per_write = SIZE_MAX;
    std::optional<common::IoError> failure;
    int writes = 0;
    int shutdowns = 0;
    std::optional<common::IoError> shutdown_error;

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode*) override {
        ++writes;
        // Fails before touching the list, so nothing is consumed. The error is copied and stays
        // set, which makes every later write fail in the same way until the test clears it.
        if (failure) co_return std::unexpected(failure->copy());
        std::size_t n = 0;
        // Takes bytes chunk by chunk until the limit or the end of the list. With `per_write` 30
        // and a 68-byte chunk in front, 30 bytes are taken and 38 stay in the list.
        while (n < per_write && !list.is_empty()) {
            auto chunk = list.front();
            const zbytes::Bytes& front = **chunk;
            const auto slice = front.as_slice().first(std::min(front.len(), per_write - n));
            received.insert(received.end(), slice.begin(), slice.end());
            // The count is kept and the hold on the front chunk released before `pop_front`
            // changes the list, because `slice` points into that chunk. `pop_front` takes a number
            // of bytes, so a chunk used in part keeps its rest.
            const std::size_t taken = slice.size();
            chunk.reset();
            list.pop_front(taken);
            n += taken;
        }
        co_return n;
    }
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, runtime::SinkNode*) override {
        ++shutdowns;
        shutdown_error = std::move(error);
        co_return common::IoResult<void>{};
    }
    // Succeeds even when `failure` is set, so an error from the chain's flush comes from writing
    // the queued header and not from here.
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode*) override { co_return common::IoResult<void>{}; }
};

// The Trojan stage with a `ScriptedSink` behind it. `prepare` queues the request header, and
// `write` and `flush` then push it to the sink.
struct Chain {
    runtime::SinkNode head;
    // Not owned: `head` owns the sink through its next node, so the pointer is valid as long as
    // this struct. It is taken before the `unique_ptr` is moved away.
    ScriptedSink* sink;

    explicit Chain(ProxyConnectParam target, std::string password = "abc")
        : head(std::make_unique<TrojanClientDeviceToInternetSinkStage>(
              TrojanEndpoint{password, "trojan.test", "trojan.test", 443, false}, std::move(target))) {
        auto owned = std::make_unique<ScriptedSink>();
        sink = owned.get();
        head.set_next(runtime::SinkNode(std::move(owned)));
    }
    void prepare() { head.prepare(runtime::ConnectAddr::from_domain("trojan.test", 443)); }
    common::IoResult<std::size_t> write(zbytes::BytesList& list) {
        return block_on(head.stage().write(list, head.next()));
    }
    common::IoResult<void> flush() { return block_on(head.stage().flush(head.next())); }
};

zbytes::BytesList list_of(std::string_view text) {
    return zbytes::BytesList(zbytes::Bytes::from_vec_with_start(bytes_of(text), 0));
}

// The sink first takes 30 of the 68 header bytes. The stage keeps the other 38, reports 0 and
// leaves the 18 payload bytes alone, as payload inside an unfinished header would corrupt the
// request. The second write sends the 38 and then the payload.
TEST(TrojanStage, HeaderGoesWholeBeforePayload) {
    on_fresh_thread([] {
        Chain chain(v4("192.0.2.1", 80));
        EXPECT_FALSE(chain.head.stage().has_pending_work());
        chain.prepare();
        EXPECT_TRUE(chain.head.stage().has_pending_work());

        chain.sink->per_write = 30;
        auto payload = list_of("GET / HTTP/1.1\r\n\r\n");
        auto first = chain.write(payload);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, 0u) << "a header the next stage took only in part lets no payload through";
        EXPECT_EQ(payload.len(), 18u);
        EXPECT_EQ(chain.sink->received.size(), 30u);

        chain.sink->per_write = SIZE_MAX;
        auto second = chain.write(payload);
        ASSERT_TRUE(second);
        // Counts payload only, though 56 bytes went to the sink in this call. Counting header
        // bytes would tell the caller that more of its data was taken than it offered.
        EXPECT_EQ(*second, 18u);
        EXPECT_FALSE(chain.head.stage().has_pending_work());
        const auto expected = concat({header_bytes(*build_request_header("abc", v4("192.0.2.1", 80))),
                                      bytes_of("GET / HTTP/1.1\r\n\r\n")});
        EXPECT_EQ(chain.sink->received, expected);
    });
}

// A second `prepare` must not add a second header, since the server would take it for payload. The
// flush also shows that the header goes out without any payload to carry it.
TEST(TrojanStage, PreparedTwiceQueuesOneHeader) {
    on_fresh_thread([] {
        Chain chain(v4("192.0.2.1", 80));
        chain.prepare();
        chain.prepare();
        ASSERT_TRUE(chain.flush());
        EXPECT_EQ(chain.sink->received.size(), 68u);
        EXPECT_FALSE(chain.head.stage().has_pending_work());
    });
}

TEST(TrojanStage, AddressPassesUnchanged) {
    TrojanClientDeviceToInternetSinkStage stage(TrojanEndpoint{"abc", "s", "s", 1, false}, v4("192.0.2.1", 80));
    const auto out = stage.convert_connect_addr(runtime::ConnectAddr::from_domain("trojan.test", 8443));
    ASSERT_NE(out.domain(), nullptr);
    EXPECT_EQ(out.domain()->host.view(), "trojan.test");
    EXPECT_EQ(out.domain()->port, 8443);
}

// `prepare` returns no error, so a header that cannot be built is kept and reported by write and
// flush. Until then it counts as pending work.
TEST(TrojanStage, HeaderErrorStaysAndNoPayloadEverMoves) {
    on_fresh_thread([] {
        Chain chain(ProxyConnectParam::from_domain(std::string(256, 'h'), 443));
        chain.prepare();
        EXPECT_TRUE(chain.head.stage().has_pending_work());
        auto payload = list_of("payload");
        // Repeated to show that the stored error is handed out as a copy: if the first call moved
        // it away, a later one could let payload through without a header.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto written = chain.write(payload);
            ASSERT_FALSE(written) << attempt;
            EXPECT_EQ(written.error().kind(), common::IoErrorKind::InvalidInput);
            EXPECT_EQ(written.error().to_string(), "trojan domain target too long");
            auto flushed = chain.flush();
            ASSERT_FALSE(flushed) << attempt;
            EXPECT_EQ(flushed.error().to_string(), "trojan domain target too long");
        }
        // The sink was never called, so not even an empty write reached it.
        EXPECT_EQ(chain.sink->writes, 0);
        EXPECT_EQ(payload.len(), 7u);
    });
}

// Errors from the sink keep their errno on the way through. The header is still queued after the
// failed write, so flush tries it again and meets the same error, and the payload byte stays with
// the caller.
TEST(TrojanStage, NextStageErrorsPassUnchanged) {
    on_fresh_thread([] {
        Chain chain(v4("192.0.2.1", 80));
        chain.prepare();
        chain.sink->failure = common::IoError::from_errno(ECONNREFUSED);
        auto payload = list_of("x");
        auto written = chain.write(payload);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().raw_os_error(), ECONNREFUSED);
        auto flushed = chain.flush();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().raw_os_error(), ECONNREFUSED);
        EXPECT_EQ(payload.len(), 1u);
    });
}

// A missing next stage matters only when there is something to send. "payload but no header" fails
// on write but not on flush, because the refused payload stays in the caller's list and leaves
// nothing queued in the stage.
TEST(TrojanStage, WithoutNextStage) {
    on_fresh_thread([] {
        struct Case {
            std::string name;
            bool prepared;
            std::string payload;
            bool write_fails;
            bool flush_fails;
        };
        const Case cases[] = {
            {"nothing queued, nothing offered", false, "", false, false},
            {"payload but no header", false, "data", true, false},
            {"header queued", true, "", true, true},
        };
        for (const Case& c : cases) {
            TrojanClientDeviceToInternetSinkStage stage(TrojanEndpoint{"abc", "s", "s", 1, false}, v4("192.0.2.1", 80));
            // Called for its side effect of queueing the header; the returned address is not
            // needed.
            if (c.prepared) stage.convert_connect_addr(runtime::ConnectAddr::from_domain("s", 1));
            auto payload = list_of(c.payload);
            auto written = block_on(stage.write(payload, nullptr));
            EXPECT_EQ(!written, c.write_fails) << c.name;
            if (!written) {
                EXPECT_EQ(written.error().to_string(), "trojan downstream sink is required") << c.name;
            } else {
                EXPECT_EQ(*written, 0u) << c.name;
            }
            auto flushed = block_on(stage.flush(nullptr));
            EXPECT_EQ(!flushed, c.flush_fails) << c.name;
            if (!flushed) {
                EXPECT_EQ(flushed.error().kind(), common::IoErrorKind::BrokenPipe) << c.name;
            }
        }
    });
}

// The error must reach the next stage as given, because the TLS stage chooses between an orderly
// and an abortive end by it. The header is still queued at this point, and shutdown is passed on
// exactly once all the same.
TEST(TrojanStage, ShutdownPassesOn) {
    on_fresh_thread([] {
        Chain chain(v4("192.0.2.1", 80));
        chain.prepare();
        auto done = block_on(chain.head.stage().shutdown(common::IoError(common::IoErrorKind::ConnectionReset, "gone"),
                                                         chain.head.next()));
        ASSERT_TRUE(done);
        EXPECT_EQ(chain.sink->shutdowns, 1);
        ASSERT_TRUE(chain.sink->shutdown_error);
        EXPECT_EQ(chain.sink->shutdown_error->to_string(), "gone");
    });
}

}  // namespace
}  // namespace net::trojan
