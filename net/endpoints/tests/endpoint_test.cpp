/*
 * Checks the endpoint functions without any network: the first hop, the TLS settings, the
 * Hysteria2 record as a map key, the support check and the prefetched bytes of an inbound
 * connection. The builders below give each test a complete endpoint, which it then changes in the
 * one field under test. Where several inputs share a rule, a table of named cases runs through one
 * loop, and the trace names the case that failed.
 */
#include "net/endpoints/endpoint.hpp"

#include <arpa/inet.h>

#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "runtime_testing/kernel_addrs.hpp"

namespace net {
namespace {

using runtime::testing::kernel_v4;
using runtime::testing::kernel_v6;

// `sni` differs from the usual server names, so a mix-up of the two shows.
TrojanEndpoint trojan(const char* server, std::uint16_t port, const char* sni = "trojan.test") {
    return TrojanEndpoint{"secret", server, sni, port, false};
}

// The four optional fields start out absent, and certificate checking is off so that tls_config
// has a non-default flag to carry over.
Hysteria2Endpoint hysteria2() {
    return Hysteria2Endpoint{"pw", "hy2.test", 8443, "sni.test", true, {}, {}, {}, {}};
}

TEST(ConnectionParam, FirstHopByEndpointKind) {
    // Flow information and scope are nonzero, so losing either on the way would break the
    // comparison.
    const auto v6 = kernel_v6("2001:db8::5", 8080, 0x12345, 3);
    struct Case {
        std::string name;
        ProxyEndpoint endpoint;
        ProxyConnectParam target;
        ProxyConnectParam expected;
    };
    // The direct cases expect the target back unchanged, down to letter case, trailing dot and
    // empty host. The proxy cases expect the server's own host and port and nothing of the target.
    const Case cases[] = {
        {"direct keeps an IPv4 target", DirectEndpoint{}, ProxyConnectParam(kernel_v4("192.0.2.1", 80)),
         ProxyConnectParam(kernel_v4("192.0.2.1", 80))},
        {"direct keeps flow information and scope of an IPv6 target", DirectEndpoint{}, ProxyConnectParam(v6),
         ProxyConnectParam(v6)},
        {"direct keeps a domain byte for byte", DirectEndpoint{},
         ProxyConnectParam::from_domain("MiXeD.Example.", 443),
         ProxyConnectParam::from_domain("MiXeD.Example.", 443)},
        {"direct keeps an empty host empty", DirectEndpoint{}, ProxyConnectParam::from_domain("", 1),
         ProxyConnectParam::from_domain("", 1)},
        {"trojan with an address literal still yields a host name", trojan("192.0.2.7", 443),
         ProxyConnectParam::from_domain("site.test", 80), ProxyConnectParam::from_domain("192.0.2.7", 443)},
        {"shadowsocks goes to its server", ShadowsocksEndpoint{"pw", "ss.test", "", 8388},
         ProxyConnectParam(kernel_v4("198.51.100.1", 22)), ProxyConnectParam::from_domain("ss.test", 8388)},
        {"hysteria2 goes to its server", hysteria2(), ProxyConnectParam(v6),
         ProxyConnectParam::from_domain("hy2.test", 8443)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hop = proxy::connection_param(c.endpoint, c.target);
        EXPECT_EQ(hop, c.expected) << hop.to_string();
    }
}

// Looks into the value itself: the literal has to be held as a host name, with no IPv4 form beside
// it.
TEST(ConnectionParam, LiteralServerIsNeverParsed) {
    const auto hop = proxy::connection_param(trojan("192.0.2.7", 443), ProxyConnectParam::from_domain("x", 1));
    ASSERT_NE(hop.domain(), nullptr);
    EXPECT_EQ(hop.v4(), nullptr);
    EXPECT_EQ(hop.domain()->host.view(), "192.0.2.7");
    EXPECT_EQ(hop.port(), 443);
}

TEST(ConnectionParam, ProxyHopSharesTheServerText) {
    const auto endpoint = trojan("proxy.test", 443);
    const auto hop = proxy::connection_param(endpoint, ProxyConnectParam::from_domain("x", 1));
    // Tests for shared storage and not just equal text, so building a hop doesn't copy the server
    // name.
    EXPECT_TRUE(hop.domain()->host.shares_with(endpoint.server));
}

TEST(TlsConfig, TrojanUsesSniAndOffersH2ThenHttp11) {
    // Server and SNI differ here, so taking the server name from the wrong field would fail.
    auto endpoint = trojan("server.test", 443, "other.test");
    endpoint.skip_cert_verify = true;
    const auto tls = endpoint.tls_config();
    EXPECT_EQ(tls.server_name.view(), "other.test");
    // The order is part of the check, as ALPN lists are offered by preference.
    EXPECT_EQ(tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_TRUE(tls.skip_cert_verify);
}

TEST(TlsConfig, Hysteria2OffersH3) {
    const auto tls = hysteria2().tls_config();
    EXPECT_EQ(tls.server_name.view(), "sni.test");
    EXPECT_EQ(tls.alpn, std::vector<std::string>{"h3"});
    EXPECT_TRUE(tls.skip_cert_verify);
}

TEST(Hysteria2Settings, ReplacesTheThreeOptionalTexts) {
    auto endpoint = hysteria2().with_optional_settings(SharedText("salamander"), SharedText("x"), SharedText("ab"));
    // Set after the first call, to show that the second one leaves a field outside the three
    // alone.
    endpoint.receive_bps = 1000;
    EXPECT_EQ(endpoint.obfs, SharedText("salamander"));
    EXPECT_EQ(endpoint.pin_sha256, SharedText("ab"));

    // Absent arguments must remove the earlier values, while the rate and the server survive the
    // move.
    auto cleared = std::move(endpoint).with_optional_settings({}, {}, {});
    EXPECT_FALSE(cleared.obfs);
    EXPECT_FALSE(cleared.obfs_password);
    EXPECT_FALSE(cleared.pin_sha256);
    EXPECT_EQ(cleared.receive_bps, 1000u);
    EXPECT_EQ(cleared.server.view(), "hy2.test");
}

TEST(Hysteria2Key, EveryFieldTakesPartInEqualityAndHashing) {
    const auto base = hysteria2();
    auto with_rate = base;
    // A rate of 0 is a present value and must differ from no rate; the empty pin below makes the
    // same point for a text.
    with_rate.receive_bps = 0;
    auto with_empty_pin = base;
    with_empty_pin.pin_sha256 = SharedText("");
    auto other_sni = base;
    other_sni.sni = "x.test";

    EXPECT_NE(base, with_rate);
    EXPECT_NE(base, with_empty_pin);
    EXPECT_NE(base, other_sni);
    EXPECT_EQ(base, hysteria2());

    // Four assignments leave three entries: the last key equals `base`, so it replaces the 1
    // stored there with 4.
    std::unordered_map<Hysteria2Endpoint, int> sessions;
    sessions[base] = 1;
    sessions[with_rate] = 2;
    sessions[with_empty_pin] = 3;
    sessions[hysteria2()] = 4;
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions.at(base), 4);
    // Only equal records are required to hash alike. Unequal ones may collide, so the test makes
    // no claim about their hashes.
    EXPECT_EQ(std::hash<Hysteria2Endpoint>{}(base), std::hash<Hysteria2Endpoint>{}(hysteria2()));
}

TEST(CheckSupported, RefusesWhatNoStageCanSpeak) {
    auto ss_other_cipher = ShadowsocksEndpoint{"pw", "ss.test", "", 8388};
    // The aggregate above leaves the cipher at its default, AES-128-GCM, so it is changed
    // afterwards.
    ss_other_cipher.cipher = ShadowsocksCipher::Unsupported;
    struct Case {
        std::string name;
        ProxyEndpoint endpoint;
        std::string error;  // empty: supported
    };
    const Case cases[] = {
        {"direct", DirectEndpoint{}, ""},
        {"trojan", trojan("t.test", 443), ""},
        {"shadowsocks aes-128-gcm", ShadowsocksEndpoint{"pw", "ss.test", "", 8388}, ""},
        {"shadowsocks other cipher", ss_other_cipher,
         "shadowsocks server ss.test:8388 uses a cipher other than aes-128-gcm, which is not supported"},
        {"hysteria2 without obfuscation", hysteria2(), ""},
        {"hysteria2 with an empty obfuscation type", hysteria2().with_optional_settings(SharedText(""), {}, {}), ""},
        {"hysteria2 with obfuscation", hysteria2().with_optional_settings(SharedText("salamander"), SharedText("k"), {}),
         "hysteria2 server hy2.test:8443 asks for obfuscation salamander, which is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = proxy::check_supported(c.endpoint);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            // Stops here on an unexpected success, since reading the error of a result that holds
            // a value is not allowed.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(InboundResultTest, PrefetchedBytesKeepTheirOrderAndTheEndFlagIsSet) {
    // Wraps a text as one chunk of bytes; the start offset 0 keeps it whole.
    auto chunk = [](std::string text) {
        return zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(text.begin(), text.end()), 0);
    };
    struct Case {
        std::string name;
        std::vector<std::string> more;
        bool eof;
        std::string expected;
    };
    // The second case has nothing to append, so it shows that the end flag is recorded even
    // without new bytes.
    const Case cases[] = {
        {"three more bytes go behind the five", {"678"}, false, "12345678"},
        {"an empty list still sets the flag", {}, true, "12345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two stages stay null, as the method under test touches only the bytes and the flag.
        InboundResult inbound{std::nullopt, runtime::ConnectAddr::from_domain("a.test", 80)};
        inbound.prefetched.push(chunk("12345"));
        zbytes::BytesList more;
        for (const auto& text : c.more) more.push(chunk(text));
        // Consumes `inbound`, so the checks read the returned value.
        InboundResult out = std::move(inbound).with_device_to_internet_prefetched(std::move(more), c.eof);
        std::vector<std::uint8_t> bytes;
        // Joins the chunks in list order: "12345" followed by "678" must read "12345678".
        out.prefetched.write_all_to_vec_and_clear(bytes);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
        EXPECT_EQ(out.device_to_internet_eof, c.eof);
    }
}

}  // namespace
}  // namespace net
