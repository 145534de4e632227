// The helper daemon end to end (helper_rig.hpp): system-proxy mode, diagnostics, latency
// tests, TUN mode and the clean-up after the client. Real peers answer: an HTTP origin,
// dnsmasq, ss-server and a trojan server.

#include "helper_rig.hpp"

#include "desktop/diagnostics/diagnostics.hpp"

namespace helper_service {
namespace {

// Three scenarios drive a real helper process over its socket and check each reply against what
// the machine shows: GSettings, sockets, routes, links and resolv.conf. The fixture carries the
// shared state: write_store fills ids_ with the proxy ids that later checks look up, and
// start_helper opens the client connection that ask and command write to. The order is therefore
// namespace, peers, store, helper, commands. Each scenario ends in expect_clean_exit, which drops
// the connection, waits for exit status 0 and requires that no journal file is left.
constexpr const char* kNoUpstream =
    "Failed to configure TUN routes: no upstream interface (the machine has no usable IPv4 default route)";

TEST_F(HelperEndToEnd, SystemProxyServesTheLocalProxyAndTheEnginesDiagnostics) {
    auto netns = NetNamespace::create("helper");
    ASSERT_TRUE(netns) << netns.error().what();
    // Peers, sockets and commands of this thread live in the helper's namespace.
    auto inside = netns->enter();
    ASSERT_TRUE(inside) << inside.error().what();
    // Declared after netns and inside, so the peers are destroyed first, while this thread is
    // still in the namespace.
    EnginePeers peers;
    // An ASSERT inside a constructor or a called function returns only from that function. Without
    // this check the test would go on with peers that are not running; the same goes for
    // write_store and start_helper.
    ASSERT_FALSE(HasFatalFailure());
    write_store(peers, "ss.test", "trojan.route.test");
    ASSERT_FALSE(HasFatalFailure());
    const std::string hello = fmt::format("http://127.0.0.1:{}/hello", peers.origin_port);
    // launch_helper adds its own settings with map insert, which keeps existing keys, so the
    // entries given here win.
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", fmt::format("127.0.0.1:{}", peers.dns_port)},
                          {"VPN_STACK_URL_TEST_URL", hello},
                          {"SSL_CERT_FILE", peers.ca_file.string()}});
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(command("status").status, kIdle);
    // command() can only send a bare name. This request carries a second field, so its JSON is
    // written out for ask().
    auto on = ask(R"({"command":"set_system_proxy","enabled":true})");
    ASSERT_TRUE(on.ok) << on.message << helper_output();
    EXPECT_EQ(on.message, "System proxy set to 127.0.0.1:1289");
    EXPECT_EQ(on.status, kLocalProxy);
    // gsettings prints values as GVariant text with a newline: strings keep their single quotes,
    // numbers stand bare. The expected texts here and below include both.
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'\n");
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        EXPECT_EQ(gsetting(schema, "host"), "'127.0.0.1'\n") << schema;
        EXPECT_EQ(gsetting(schema, "port"), "1289\n") << schema;
    }
    // write_store saved only localhost and *.lan. The two loopback entries between them come from
    // the helper, and localhost must not appear twice.
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1', '*.lan']\n");

    auto curl = vpn_stack::engine_test::curl_through_proxy(kLocalProxyPort, hello);
    EXPECT_EQ(curl.output, "hello /hello") << helper_output();

    // A tunnel held open while the counters are read: its bytes are the active traffic.
    std::uint16_t sink_port = 0;
    // The port goes in as 0 and comes back as the one the listener got; the CONNECT request and
    // the row lookup below both use it.
    const int sink = testing_support::listen_on_loopback(sink_port);
    const int tunnel = testing_support::connect_to_loopback(kLocalProxyPort);
    ASSERT_GE(sink, 0);
    ASSERT_GE(tunnel, 0);
    ASSERT_TRUE(send_all(tunnel, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", sink_port)));
    // read_header takes one byte at a time and stops at the blank line, so no tunnel payload is
    // swallowed. The 200 can arrive before accept4 runs, because the kernel completes connections
    // to a listening socket by itself.
    EXPECT_TRUE(read_header(tunnel).starts_with("HTTP/1.1 200"));
    const int far = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(far, 0);
    // The two sizes differ, so swapped directions show up: the tunnel's row must read 3000 sent
    // and 5000 received, not the reverse.
    const std::string up(3000, 'u');
    const std::string down(5000, 'd');
    ASSERT_TRUE(send_all(tunnel, up));
    EXPECT_EQ(read_exactly(far, up.size()), up);
    ASSERT_TRUE(send_all(far, down));
    EXPECT_EQ(read_exactly(tunnel, down.size()), down);

    // The engine counts a chunk just after writing it: the last one may be a moment behind.
    desktop::TrafficCounters counters;
    // The result of the wait is not used. If the counters never catch up, the expectations after
    // it fail and print the last values read.
    eventually([&] {
        auto traffic = command("traffic_stats");
        EXPECT_TRUE(traffic.ok && traffic.traffic_stats) << traffic.message;
        if (traffic.traffic_stats) counters = desktop::decode_traffic_stats(*traffic.traffic_stats);
        return counters.tx_bytes >= up.size() && counters.rx_bytes >= down.size();
    });
    EXPECT_GE(counters.active_connections, 1u);
    // These totals cover the whole engine, including the earlier curl request, so they are lower
    // bounds. The exact figures are checked on the tunnel's own row.
    EXPECT_GE(counters.tx_bytes, up.size());
    EXPECT_GE(counters.rx_bytes, down.size());

    auto connections = command("connections");
    ASSERT_TRUE(connections.ok && connections.connections) << connections.message;
    const auto rows = desktop::decode_connections(*connections.connections, {}, desktop::wall_clock_ms());
    auto row_to = [&](std::uint16_t port) {
        return std::find_if(rows.begin(), rows.end(), [&](const desktop::ConnectionRow& row) {
            // The colon makes the whole port match: without it, looking for 5353 would also accept
            // a target ending in :15353.
            return row.target_socket && row.target_socket->ends_with(fmt::format(":{}", port));
        });
    };
    // row_to searches again on each call and may return end(), so the lookup is asserted before it
    // is dereferenced.
    ASSERT_NE(row_to(sink_port), rows.end()) << rows.size() << " rows";
    // Exact equality means that only payload is counted: the CONNECT request and its 200 reply
    // must not be part of the row's bytes.
    EXPECT_EQ(row_to(sink_port)->tx_bytes, up.size());
    EXPECT_EQ(row_to(sink_port)->rx_bytes, down.size());
    // curl has already finished here, so the list has to keep a connection after it ends.
    ASSERT_NE(row_to(peers.origin_port), rows.end());
    EXPECT_GT(row_to(peers.origin_port)->rx_bytes, 0u);
    ::close(tunnel);
    ::close(far);
    ::close(sink);

    // Fake DNS belongs to the TUN engine, which does not run.
    EXPECT_EQ(command("fake_dns_count").fake_dns_count, 0u);
    auto fake = command("fake_dns");
    ASSERT_TRUE(fake.ok && fake.fake_dns) << fake.message;
    EXPECT_EQ(fake.fake_dns_count, 0u);
    EXPECT_TRUE(desktop::decode_fake_dns(*fake.fake_dns).empty());
    auto dns = command("dns_servers");
    ASSERT_TRUE(dns.ok && dns.dns_servers) << dns.message;
    EXPECT_NE(std::find_if(dns.dns_servers->begin(), dns.dns_servers->end(),
                           [&](const std::string& s) { return contains(s, std::to_string(peers.dns_port)); }),
              dns.dns_servers->end());
    EXPECT_EQ(command("reload_config").message, "Config reloaded");

    auto latencies = command("test_proxy_latencies");
    ASSERT_TRUE(latencies.ok && latencies.proxy_latencies) << latencies.message;
    std::map<std::int64_t, desktop::LatencyRow> by_id;
    for (const auto& row : desktop::decode_url_tests(*latencies.proxy_latencies)) by_id[row.proxy_id] = row;
    for (const char* name : {"ss", "trojan"}) {
        // Checked before by_id is indexed, since operator[] would insert an empty row for a
        // missing id and hide that the helper never reported it.
        ASSERT_TRUE(by_id.contains(ids_[name])) << name;
        EXPECT_TRUE(by_id[ids_[name]].has_latency) << name << ": " << by_id[ids_[name]].error.value_or("");
    }
    ASSERT_TRUE(by_id.contains(ids_["dead"]));
    // The dead proxy is the ss link with its port replaced by 9, where nothing listens. It must
    // still get a row, with an error in place of a latency.
    EXPECT_FALSE(by_id[ids_["dead"]].has_latency);
    EXPECT_TRUE(by_id[ids_["dead"]].error);

    // Off frees the port and clears the settings; on again starts a new engine on it.
    auto off = ask(R"({"command":"set_system_proxy","enabled":false})");
    EXPECT_TRUE(off.ok) << off.message;
    EXPECT_EQ(off.message, "System proxy cleared");
    EXPECT_EQ(off.status, kIdle);
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'none'\n");
    // port_is_free binds with SO_REUSEADDR, so connections lingering in TIME_WAIT do not matter,
    // but a socket still listening makes it fail. It tests the calling thread's namespace, which
    // here is the helper's.
    EXPECT_TRUE(port_is_free(kLocalProxyPort));
    auto again = ask(R"({"command":"set_system_proxy","enabled":true})");
    EXPECT_EQ(again.message, "System proxy set to 127.0.0.1:1289");
    EXPECT_EQ(vpn_stack::engine_test::curl_through_proxy(kLocalProxyPort, hello).output, "hello /hello");

    // The proxy is on at this point, so the cleared mode and the free port below are the work of
    // the exit itself, not of a command.
    expect_clean_exit();
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_TRUE(port_is_free(kLocalProxyPort));
}

TEST_F(HelperEndToEnd, ForeignListenerOnTheLocalProxyPortAndNoUpstreamChangeNothing) {
    auto netns = NetNamespace::create("helper");
    ASSERT_TRUE(netns) << netns.error().what();
    auto inside = netns->enter();
    ASSERT_TRUE(inside) << inside.error().what();
    {
        // The inner scope closes the store before the helper starts. It gets no proxies or rules,
        // as no peers run in this scenario.
        auto store = vpn_config::ConfigManager::open(config_);
        ASSERT_TRUE(store) << store.error().message;
    }
    const std::string settings_before = gsetting("org.gnome.system.proxy", "mode");
    // The helper's /etc is an overlay on top of this one, so as long as the helper writes nothing
    // both read the same bytes.
    const std::string resolv_before = testing_support::read_file("/etc/resolv.conf").value_or("");
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
    ASSERT_FALSE(HasFatalFailure());

    {
        // Another program holds the port.
        int foreign = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kLocalProxyPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This thread has entered the helper's namespace, so the socket takes the very address the
        // helper needs. In another namespace the two would not collide.
        ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(foreign, 1), 0);
        auto refused = ask(R"({"command":"set_system_proxy","enabled":true})");
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.message.starts_with("local proxy port 1289 is unavailable: ")) << refused.message;
        EXPECT_TRUE(contains(refused.message, "Address already in use")) << refused.message;
        // A refusal carries no status, so the unchanged state is asked for separately below.
        EXPECT_FALSE(refused.status);
        ::close(foreign);
    }
    EXPECT_EQ(command("status").status, kIdle);
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), settings_before);

    // Only the loopback here: no upstream, so TUN mode installs nothing at all.
    auto tun = command("start_tun");
    EXPECT_FALSE(tun.ok);
    EXPECT_EQ(tun.message, kNoUpstream);
    EXPECT_EQ(command("status").status, kIdle);
    auto links = netns->run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links);
    // With -o, ip prints one line per link, so the newline count is the number of links: 1 is the
    // loopback alone, with no TUN device left behind.
    EXPECT_EQ(std::count(links->begin(), links->end(), '\n'), 1) << *links;
    EXPECT_EQ(in_helper({"cat", "/etc/resolv.conf"}).output, resolv_before);
    EXPECT_EQ(command("stop_tun").message, "TUN routes are not installed");

    expect_clean_exit();
}

// TUN mode in the engine namespace of an uplink rig: the peers answer in the server
// namespace, reached through up-a (the preferred default route) or up-b.
TEST_F(HelperEndToEnd, TunModeInstallsRoutesAndDnsAndRoutesNamesByTheStoreRules) {
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().what();
    const std::string server = testing_support::UplinkRig::kTarget;
    std::optional<EnginePeers> peers;
    // The place points into rig, which is declared earlier and so outlives the peers.
    peers.emplace(vpn_stack::engine_test::PeerPlace{&rig->server, server});
    ASSERT_FALSE(HasFatalFailure());
    // ss.test is a suffix rule and via-trojan.test an exact domain rule. direct.test matches
    // neither and falls to the Final set, which write_store points at the direct proxy.
    write_store(*peers, "ss.test", "via-trojan.test");
    ASSERT_FALSE(HasFatalFailure());
    // This thread never enters the engine namespace. The helper's socket is a filesystem path and
    // can be reached from here, but commands that need its network must go through rig->engine or
    // in_helper.
    start_helper(rig->engine, {{"VPN_STACK_DNS_SERVERS", fmt::format("{}:{}", server, peers->dns_port)},
                               {"VPN_STACK_URL_TEST_URL", fmt::format("http://{}:{}/hello", server, peers->origin_port)},
                               {"SSL_CERT_FILE", peers->ca_file.string()}});
    ASSERT_FALSE(HasFatalFailure());
    const std::string resolv_before = in_helper({"cat", "/etc/resolv.conf"}).output;

    auto started = command("start_tun");
    ASSERT_TRUE(started.ok) << started.message << "\n" << helper_output();
    ASSERT_TRUE(started.status && started.status->device_name) << started.message;
    const std::string device = *started.status->device_name;
    EXPECT_EQ(started.message, "TUN routes and DNS installed on " + device);
    EXPECT_EQ(started.status, (HelperStatus{true, false, false, device}));
    auto routes = [&] { return rig->engine.run({"ip", "-4", "route", "show"}).value_or(""); };
    // The two /1 routes together cover all of IPv4 and win over a default route by longest prefix,
    // so the uplinks' own default routes can stay in place.
    EXPECT_TRUE(contains(routes(), "0.0.0.0/1 dev " + device)) << routes();
    EXPECT_TRUE(contains(routes(), "128.0.0.0/1 dev " + device)) << routes();
    EXPECT_TRUE(contains(in_helper({"cat", "/etc/resolv.conf"}).output, "nameserver 198.18.0.2"));
    EXPECT_EQ(command("start_tun").message, "TUN routes are already installed");

    // Names resolve through the tunnel DNS; the store's rules choose direct, ss-server or trojan.
    auto curl = [&](const std::string& name) {
        // Runs in the helper's mount namespace too, so that curl reads the resolv.conf that TUN
        // mode wrote. The --noproxy option keeps proxy variables in the environment from bypassing
        // the tunnel.
        return in_helper({"curl", "-4", "-sS", "--noproxy", "*", "--max-time", "20",
                          fmt::format("http://{}:{}/hello", name, peers->origin_port)})
            .output;
    };
    for (const char* name : {"direct.test", "ss.test", "via-trojan.test"}) {
        // All three names reach the same origin and give the same answer, so this proves only that
        // they connect. Which proxy carried each one is read from the connection rows below.
        EXPECT_EQ(curl(name), "hello /hello") << name << "\n" << helper_output();
    }
    auto connections = command("connections");
    ASSERT_TRUE(connections.ok && connections.connections);
    std::map<std::string, std::int64_t> exit_of;
    for (const auto& row : desktop::decode_connections(*connections.connections, {}, desktop::wall_clock_ms())) {
        if (row.target_domain) exit_of[*row.target_domain] = row.proxy_id;
    }
    // A name without a row reads as 0 from the map, which differs from the direct id 1, so a
    // missing connection fails here as well.
    EXPECT_EQ(exit_of["direct.test"], kDirectProxyId);
    EXPECT_EQ(exit_of["ss.test"], ids_["ss"]);
    EXPECT_EQ(exit_of["via-trojan.test"], ids_["trojan"]);
    auto fake = command("fake_dns");
    ASSERT_TRUE(fake.ok && fake.fake_dns);
    std::vector<std::string> domains;
    for (const auto& row : desktop::decode_fake_dns(*fake.fake_dns)) domains.push_back(row.domain);
    for (const char* name : {"direct.test", "ss.test", "via-trojan.test"}) {
        EXPECT_NE(std::find(domains.begin(), domains.end(), name), domains.end()) << name;
    }
    EXPECT_EQ(command("fake_dns_count").fake_dns_count, fake.fake_dns_count);
    // Latency tests go through the TUN engine's own loopback listener.
    auto latencies = command("test_proxy_latencies");
    ASSERT_TRUE(latencies.ok && latencies.proxy_latencies) << latencies.message;
    std::map<std::int64_t, bool> measured;
    for (const auto& row : desktop::decode_url_tests(*latencies.proxy_latencies)) measured[row.proxy_id] = row.has_latency;
    EXPECT_TRUE(measured[ids_["ss"]]);
    EXPECT_TRUE(measured[ids_["trojan"]]);
    EXPECT_FALSE(measured[ids_["dead"]]);

    // The same upstream, then another one: up-a's default route goes away.
    EXPECT_EQ(command("network_changed").message, "Network environment refreshed");
    ASSERT_TRUE(rig->engine.run({"ip", "route", "del", "default", "dev", "up-a"}));
    auto changed = command("network_changed");
    EXPECT_TRUE(changed.ok) << changed.message;
    // Waits for this exact text in the helper's log, so rewording that log line breaks the test.
    EXPECT_TRUE(eventually([&] { return contains(helper_output(), "interface=Some(\"up-b\")"); })) << helper_output();
    EXPECT_EQ(curl("direct.test"), "hello /hello");
    // The change of uplink must leave the tunnel installed under the same device name.
    EXPECT_TRUE(contains(routes(), "0.0.0.0/1 dev " + device)) << routes();

    auto stopped = command("stop_tun");
    EXPECT_EQ(stopped.message, "TUN routes and DNS restored");
    EXPECT_EQ(stopped.status, kIdle);
    EXPECT_FALSE(contains(routes(), device)) << routes();
    EXPECT_EQ(in_helper({"cat", "/etc/resolv.conf"}).output, resolv_before);
    EXPECT_FALSE(contains(rig->engine.run({"ip", "-o", "link", "show"}).value_or(""), device));

    // Installed again, then the client leaves: nothing of ours stays.
    ASSERT_TRUE(command("start_tun").ok);
    // Once the helper has exited, in_helper has no process whose namespaces it could enter. The
    // checks after this use rig->engine and the overlay's upper directory instead.
    expect_clean_exit();
    EXPECT_FALSE(contains(routes(), "0.0.0.0/1")) << routes();
    EXPECT_FALSE(contains(rig->engine.run({"ip", "-o", "link", "show"}).value_or(""), device));
    // The helper's resolv.conf lived in the overlay: written back with the original bytes.
    if (fs::exists(etc_upper_ / "resolv.conf")) {
        // The upper directory holds resolv.conf only if something wrote to it through the overlay;
        // the untouched file below it is the reference.
        EXPECT_EQ(testing_support::read_file(etc_upper_ / "resolv.conf"), testing_support::read_file("/etc/resolv.conf"));
    }
}

}  // namespace
}  // namespace helper_service
