/*
 * Checks what a default Config holds, how effective_settings() reduces a Config to the parts that
 * will be used, and which upstream a routing mode fixes. The last two run as tables of cases. A
 * RecordingReader placed in the TUN settings reports through a flag owned by the test, so the
 * table can check the release of a reader as well as the resulting values.
 */
#include "vpn_stack/routing/config.hpp"

#include <gtest/gtest.h>

namespace vpn_stack {
namespace {

// A device reader that records whether the engine still holds it.
class RecordingReader : public TunReadLoop {
public:
    explicit RecordingReader(bool& alive) : alive_(alive) { alive_ = true; }
    ~RecordingReader() override { alive_ = false; }
    common::IoResult<void> run(const std::function<TunReadControl(zbytes::Bytes)>&) override { return {}; }
    void stop() override {}

private:
    // Held by reference, so the flag must outlive the reader: the destructor still writes to it.
    bool& alive_;
};

TunSettings tun_with_reader(bool& alive) {
    TunSettings tun;
    tun.readers.push_back(std::make_unique<RecordingReader>(alive));
    return tun;
}

TEST(EngineConfig, DefaultsListenOnLoopbackOnly) {
    const Config config;
    EXPECT_TRUE(config.routing.is_database());
    EXPECT_FALSE(config.config_dir);
    EXPECT_FALSE(config.tun);
    EXPECT_FALSE(config.tun_enabled);
    EXPECT_TRUE(config.http_proxy_enabled);
    EXPECT_EQ(config.http_proxy_listen.to_string(), "127.0.0.1:8080");
    EXPECT_FALSE(config.fake_dns);
}

// An absent fake DNS setting differs from one that is present with every address empty. The first
// stays absent without a TUN side and gets a default address with one; the second must come back
// as given, which the last case checks.
TEST(EngineConfig, EffectiveSettings) {
    const FakeDnsSettings none_given{};
    const FakeDnsSettings udp_only{SocketAddr::v4({127, 0, 0, 1}, 5353), std::nullopt, std::nullopt};
    const FakeDnsSettings tun_default{std::nullopt, std::nullopt, SocketAddr::v4({198, 18, 0, 2}, 53)};
    struct Case {
        std::string name;
        bool with_tun;
        bool tun_enabled;
        std::optional<FakeDnsSettings> fake_dns;
        bool http_proxy_enabled;
        bool expect_tun;
        std::optional<FakeDnsSettings> expect_fake_dns;
    };
    // With a TUN side in use and no fake DNS given, the third address is filled in. If the caller
    // gave settings, they pass unchanged: udp_only gains no TUN address.
    const Case cases[] = {
        {"TUN given but disabled is dropped", true, false, std::nullopt, true, false, std::nullopt},
        {"enabled without TUN settings", false, true, std::nullopt, true, false, std::nullopt},
        {"TUN side gets the TUN DNS address", true, true, std::nullopt, true, true, tun_default},
        {"given fake DNS is kept with a TUN side", true, true, udp_only, true, true, udp_only},
        {"fake DNS with nothing given stays present", false, false, none_given, false, false, none_given},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before config and settings, so it is destroyed after both and outlives the
        // reader.
        bool reader_alive = false;
        Config config;
        if (c.with_tun) config.tun = tun_with_reader(reader_alive);
        config.tun_enabled = c.tun_enabled;
        config.fake_dns = c.fake_dns;
        config.http_proxy_enabled = c.http_proxy_enabled;
        config.http_proxy_listen = SocketAddr::v4({127, 0, 0, 1}, 0);

        auto settings = effective_settings(std::move(config));
        EXPECT_EQ(settings.tun.has_value(), c.expect_tun);
        // Read while settings is still alive: true means the reader lives on inside it, false
        // means the reader has been destroyed.
        EXPECT_EQ(reader_alive, c.expect_tun) << "an unused TUN side is released with its readers";
        EXPECT_EQ(settings.fake_dns, c.expect_fake_dns);
        EXPECT_EQ(settings.http_proxy_listen.has_value(), c.http_proxy_enabled);
    }
}

TEST(EngineConfig, FixedRoutingKindsNameTheirUpstream) {
    using Mode = RoutingMode;
    struct Case {
        std::string name;
        RoutingMode mode;
        std::optional<net::ProxyEndpoint> expected;
    };
    const Case cases[] = {
        {"direct", {Mode::Direct{}}, net::DirectEndpoint{}},
        {"database", {Mode::Database{}}, std::nullopt},
        {"trojan", {Mode::Trojan{"t.test", 443, "pw", "sni.test", true}},
         net::TrojanEndpoint{"pw", "t.test", "sni.test", 443, true}},
        {"shadowsocks without obfuscation host", {Mode::Shadowsocks{"s.test", 8388, "pw", std::nullopt, true}},
         net::ShadowsocksEndpoint{"pw", "s.test", "", 8388, false, true, false}},
        {"shadowsocks with obfuscation host", {Mode::Shadowsocks{"s.test", 8388, "pw", "cdn.test", false}},
         net::ShadowsocksEndpoint{"pw", "s.test", "cdn.test", 8388, false, false, false}},
        {"hysteria2", {Mode::Hysteria2{"h.test", 443, "pw", "sni.test", false}},
         net::Hysteria2Endpoint{"pw", "h.test", 443, "sni.test", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.mode.fixed_endpoint(), c.expected);
    }
}

}  // namespace
}  // namespace vpn_stack
