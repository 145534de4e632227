/*
 * Runs the refresh functions against an in-process client that answers from a table, then compares
 * the resulting model, the diagnose lines on stderr and the exact order of requests. The fixture
 * prepares a snapshot, a traffic payload and a connection list whose ids refer to each other, so a
 * wrong lookup shows up as a wrong label. Tests usually call `answer_everything` first and then
 * replace or erase single answers to provoke a failure. One test fills a real store in the
 * temporary directory, because labels of stored rules are read from there and not from the helper.
 * The plain tests at the end check the helpers that need no client.
 */
#include "desktop/model/model.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <diagnose_schema/diagnose.capnp.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "desktop_config_service/handle_request.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records every request by its command name and answers from a table; a command without an
// answer fails with "no answer".
class FakeTunClient final : public TunClient {
public:
    // The name is noted before the lookup, so requests that fail appear in `sent` too. Answers
    // depend on the command name alone: a command sent twice gets the same reply twice.
    common::Result<HelperResponse> request(const HelperRequest& request) override {
        std::string name(desktop_helper_ipc::command_name(request));
        sent.push_back(name);
        auto found = answers.find(name);
        if (found == answers.end()) return common::fail("no answer");
        return found->second;
    }
    common::Result<void> install_helper() override { return {}; }

    // Erasing an entry makes that command fail from then on.
    std::map<std::string, HelperResponse> answers;
    std::vector<std::string> sent;
};

// `asBytes` gives a view into `words`, so the bytes are copied out before the array is destroyed.
Bytes to_bytes(capnp::MessageBuilder& message) {
    auto words = capnp::messageToFlatArray(message);
    auto bytes = words.asBytes();
    return Bytes(bytes.begin(), bytes.end());
}

// The device name is present only when `running` is true, which lets tests tie it to TUN mode.
HelperResponse status_reply(bool running, bool http, bool system) {
    return HelperResponse::success("status").with_status({running, http, system, running ? "tun0" : std::optional<std::string>{}});
}

// The configuration directory starts out empty: there is neither a store nor an event log until a
// test writes one. `services_` shares `client_`, so answers changed during a test reach the code
// being tested.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_shared<FakeTunClient>();
        services_.config_dir = dir_.path();
        services_.client = client_;
        // One row is enough to show that a refresh copies the shared latency results into the
        // model.
        services_.latency_results->rows = {{.proxy_id = 2, .has_latency = true, .latency_ms = 50, .error = {}}};

        capnp::MallocMessageBuilder traffic;
        auto stats = traffic.initRoot<diagnose_schema::TrafficStats>();
        stats.setActiveConnections(3);
        stats.setTxBytes(1000);
        stats.setTxBps(10);
        stats.setRxBps(20);
        traffic_ = to_bytes(traffic);

        // Rule id -7 refers to custom rule 7 and proxy id 5 to "HK 01", both defined in the
        // snapshot below.
        connections_ = connection_list({{"d.example", -7, 5}});

        // The lists are passed by position. The rule set, proxy and custom rule have the different
        // ids 4, 5 and 7, so looking one up in the wrong list cannot give the expected label by
        // chance.
        auto snapshot = HelperResponse::success("snapshot").with_snapshot(
            {}, {{.id = 4, .name = "Streaming", .rule_subscribe_url = {}, .rule_count = 1}}, {},
            {{.id = 5, .name = "HK 01", .protocol = vpn_config::ProxyProtocol::Hysteria2,
              .origin = vpn_config::ProxyOrigin::Profile, .profile_id = {}, .host = {}, .port = {}}},
            {{.id = 7, .ruleset_id = 4, .ruleset_name = "Streaming", .rule_type = vpn_config::RuleType::Domain,
              .rule = "d.example"}},
            {});
        client_->answers["snapshot"] = snapshot;
    }

    // `rule_id` keeps the helper's sign convention: positive for a stored rule, negative for a
    // custom rule, 0 for none.
    struct Entry {
        std::string domain;
        std::int64_t rule_id;
        std::int64_t proxy_id;
    };
    // The port is the same for all entries, so targets read like "d.example:443". Fields not set
    // here keep their schema defaults.
    static Bytes connection_list(const std::vector<Entry>& entries) {
        capnp::MallocMessageBuilder message;
        auto list = message.initRoot<diagnose_schema::ConnectionList>().initEntries(entries.size());
        for (unsigned i = 0; i < entries.size(); ++i) {
            list[i].setTargetDomain(entries[i].domain);
            list[i].setTargetPort(443);
            list[i].setRuleId(entries[i].rule_id);
            list[i].setProxyId(entries[i].proxy_id);
        }
        return to_bytes(message);
    }

    // Overwrites every answer except the snapshot from `SetUp`, so overrides must come after this
    // call. The HTTP proxy is reported as off; the two arguments decide whether the refreshes go
    // past the status request.
    void answer_everything(bool running, bool system) {
        client_->answers["status"] = status_reply(running, false, system);
        client_->answers["traffic_stats"] = HelperResponse::success("Traffic stats").with_traffic_stats(traffic_);
        client_->answers["connections"] = HelperResponse::success("Connections").with_connections(connections_);
        client_->answers["fake_dns"] = HelperResponse::success("Fake DNS").with_fake_dns({});
        // The count is set to 7 although the fake-DNS payload is empty, which shows that the model
        // takes it from its own request and not from the number of rows.
        auto count = HelperResponse::success("Fake DNS count");
        count.fake_dns_count = 7;
        client_->answers["fake_dns_count"] = count;
        client_->answers["dns_servers"] = HelperResponse::success("DNS servers").with_dns_servers({"192.0.2.53"});
    }

    testing_support::TempDir dir_;
    std::shared_ptr<FakeTunClient> client_;
    DesktopServices services_;
    Bytes traffic_;
    Bytes connections_;
};

// Any request beyond the status would show up in `sent`, even one that fails.
TEST_F(ModelTest, DiagnosticsOfAnIdleHelperCostOneRequest) {
    client_->answers["status"] = status_reply(false, true, false);  // the HTTP proxy alone does not count
    auto model = refresh_diagnostics(services_);
    EXPECT_EQ(client_->sent, (std::vector<std::string>{"status"}));
    EXPECT_FALSE(model.traffic);
    EXPECT_TRUE(model.connections->empty());
    EXPECT_EQ(model.fake_dns_count, 0u);
}

TEST_F(ModelTest, DiagnosticsRefreshAsksInOrderAndFillsTheModel) {
    answer_everything(false, true);
    ::testing::internal::CaptureStderr();
    auto model = refresh_diagnostics(services_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // an empty fake-DNS payload is no failure
    // The run from "snapshot" to the first "fake_dns_count" comes from the `refresh_ui_model` call
    // that collects the labels, which is why status, traffic and count appear twice.
    EXPECT_EQ(client_->sent, (std::vector<std::string>{"status", "traffic_stats", "snapshot", "status", "traffic_stats",
                                                       "fake_dns_count", "connections", "fake_dns", "fake_dns_count",
                                                       "dns_servers"}));
    ASSERT_TRUE(model.traffic);
    EXPECT_EQ(model.traffic->tx_bytes, 1000u);
    ASSERT_EQ(model.connections->size(), 1u);
    EXPECT_EQ(model.connections->front().target, "d.example:443");
    // Rule id -7 leads to custom rule 7, whose record names the rule set "Streaming"; "Custom"
    // marks that the match came from a custom rule.
    EXPECT_EQ(model.connections->front().rule_label, "Custom · Streaming");
    EXPECT_EQ(model.connections->front().exit_label, "HK 01");
    EXPECT_TRUE(model.fake_dns->empty());
    EXPECT_EQ(model.fake_dns_count, 7u);
    EXPECT_EQ(*model.dns_servers, (std::vector<std::string>{"192.0.2.53"}));
}

// The engine reports the id of the matched stored rule; the list names the rule set that rule
// belongs to, read from the store in the configuration directory.
TEST_F(ModelTest, ConnectionsMatchedByStoredRulesShowTheirRuleSet) {
    // The store assigns these ids, so they are looked up by content and not written as constants.
    // The zeros let the assertions after the block notice a proxy that was not found.
    std::int64_t hk = 0, jp = 0, d_rule = 0, k_rule = 0, custom = 0;
    {
        // The block ends the life of this writable store before the refresh opens the same
        // directory read-only.
        auto store = vpn_config::ConfigManager::open(dir_.path()).value();
        // The profile sends rules to two proxies, giving the sets "Surge: HK 01" and "Surge: JP
        // 02", so a row labelled with the wrong set is caught. The rule for "a.example" is used by
        // no row below.
        ASSERT_TRUE(store
                        .add_config("Local", "[Proxy]\nHK 01 = trojan, h.example, 443, password=x\n"
                                             "JP 02 = trojan, j.example, 443, password=x\n\n"
                                             "[Rule]\nDOMAIN,a.example,JP 02\nDOMAIN-KEYWORD,k,JP 02\n"
                                             "DOMAIN-SUFFIX,d.example,HK 01\nFINAL,DIRECT\n")
                        .has_value());
        const auto proxies = store.list_proxies().value();
        for (const auto& proxy : proxies) {
            if (proxy.name == "HK 01") hk = proxy.id;
            if (proxy.name == "JP 02") jp = proxy.id;
        }
        // `ASSERT_` macros need a function returning void, so the lambda uses `EXPECT_TRUE`. The
        // statement has to step onto a row before its column is read.
        auto rule_id = [&](const char* text) {
            auto statement = vpn_config::sqlite::Statement::prepare(store.connection(),
                                                                    "SELECT id FROM rules WHERE rule = ?1").value();
            statement.bind(1, std::string_view(text));
            EXPECT_TRUE(statement.step().value_or(false)) << text;
            return statement.column_int64(0);
        };
        d_rule = rule_id("d.example");
        k_rule = rule_id("k");
        const auto rulesets = store.list_rulesets().value();
        const auto hk_set = std::ranges::find(rulesets, "Surge: HK 01", &vpn_config::RulesetRecord::name);
        // Stops the test before an end iterator would be dereferenced on the next line.
        ASSERT_NE(hk_set, rulesets.end());
        custom = store.add_custom_rule(hk_set->id, vpn_config::RuleType::Domain, "c.example").value();
    }
    ASSERT_NE(hk, 0);
    ASSERT_NE(jp, 0);
    answer_everything(true, false);
    // The real request handler builds this snapshot from the same directory, so its ids agree with
    // the store. It has to run after the custom rule is added, or the row for "c.example" would
    // find no record.
    client_->answers["snapshot"] =
        desktop_config_service::handle_request(dir_.path(), HelperRequest{HelperRequest::Snapshot{}}).value();
    // Stands for a rule that was removed while a connection still carries its id. The lookup
    // succeeds without an owner for it, so the row keeps "Rule #999" and no diagnose line is
    // written.
    const std::int64_t deleted_rule = 999;
    // The rules are numbered apart from the rule sets, so a rule id read as a rule set id would
    // name another set. Rows repeat a rule: each distinct rule is read once.
    client_->answers["connections"] = HelperResponse::success("Connections").with_connections(connection_list({
        {"d.example", d_rule, hk},
        {"k.example", k_rule, jp},
        {"www.d.example", d_rule, hk},
        {"c.example", -custom, hk},
        {"gone.example", deleted_rule, 1},
        {"other.example", 0, 1},
    }));

    ::testing::internal::CaptureStderr();
    auto model = refresh_diagnostics(services_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<std::pair<std::string, std::string>> labels;
    // Rows keep the order in which the helper sent them, so the pairs can be compared by position.
    for (const auto& row : *model.connections) labels.emplace_back(row.rule_label, row.exit_label);
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                          {"Surge: HK 01", "HK 01"},
                          {"Surge: JP 02", "JP 02"},
                          {"Surge: HK 01", "HK 01"},
                          {"Custom · Surge: HK 01", "HK 01"},
                          {"Rule #999", "Direct"},
                          {"Final", "Direct"},
                      }));
    EXPECT_EQ(model.connections->front().rule_id, d_rule);  // the record keeps the rule's own id
}

// The directory holds no store, so the lookup fails as a whole. The rows decoded from the helper's
// reply must still reach the model.
TEST_F(ModelTest, StoredRulesWithoutAReadableStoreKeepTheirRuleId) {
    answer_everything(true, false);
    // Rule id 4 is chosen to equal the id of the snapshot's rule set "Streaming", so mixing up the
    // two kinds of id would show that name.
    client_->answers["connections"] =
        HelperResponse::success("Connections").with_connections(connection_list({{"d.example", 4, 5}}));
    ::testing::internal::CaptureStderr();
    auto model = refresh_diagnostics(services_);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // Only the start is compared, because the rest is the store's own error text.
    EXPECT_TRUE(lines.starts_with("[diagnose_capnp] rule lookup failed: ")) << lines;
    ASSERT_EQ(model.connections->size(), 1u);
    EXPECT_EQ(model.connections->front().rule_label, "Rule #4");  // not rule set 4 of the snapshot
}

// Covers a missing answer and a successful reply without its payload. Each failure stays within
// its own part: the fake-DNS count is still 7 although the requests before it failed.
TEST_F(ModelTest, DiagnosticsFailuresWriteTheirLinesAndLeaveTheirPartEmpty) {
    answer_everything(true, false);
    client_->answers.erase("traffic_stats");
    client_->answers["connections"] = HelperResponse::success("Connections");  // payload missing
    client_->answers.erase("fake_dns");
    client_->answers.erase("dns_servers");
    ::testing::internal::CaptureStderr();
    auto model = refresh_diagnostics(services_);
    // Traffic is asked for twice but logged once, since the nested `refresh_ui_model` writes no
    // line for it. The failed DNS server request is silent as well and only leaves an empty list.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[diagnose_capnp] traffic_stats helper call failed: no answer\n"
              "[diagnose_capnp] connections helper call failed: helper did not return connections\n"
              "[diagnose_capnp] fake_dns helper call failed: no answer\n");
    EXPECT_FALSE(model.traffic);
    EXPECT_TRUE(model.connections->empty());
    EXPECT_TRUE(model.dns_servers->empty());
    EXPECT_EQ(model.fake_dns_count, 7u);
}

TEST_F(ModelTest, UiModelFollowsStatusAndSnapshot) {
    struct Case {
        const char* name;
        // No value removes the status answer, so the request itself fails.
        std::optional<HelperResponse> status;
        const char* run_mode;
        std::vector<std::string> sent;
    };
    // The last case turns on both TUN and the system proxy to show that "TUN" takes precedence.
    // The idle cases end after the status request, so their request lists are shorter.
    const Case cases[] = {
        {"status fails", std::nullopt, "IDLE", {"snapshot", "status"}},
        {"http proxy alone", status_reply(false, true, false), "IDLE", {"snapshot", "status"}},
        {"system proxy", status_reply(false, true, true), "PROXY",
         {"snapshot", "status", "traffic_stats", "fake_dns_count"}},
        {"tun", status_reply(true, false, true), "TUN", {"snapshot", "status", "traffic_stats", "fake_dns_count"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the answers for each case; the status is then erased so that the previous
        // case's reply cannot leak into one that has none.
        answer_everything(false, false);
        client_->answers.erase("status");
        if (c.status) client_->answers["status"] = *c.status;
        client_->sent.clear();
        auto model = refresh_ui_model(services_);
        EXPECT_EQ(client_->sent, c.sent);
        EXPECT_EQ(model.run_mode, c.run_mode);
        EXPECT_EQ(model.has_status, c.status.has_value());
        // The rule sets are there in all cases, because the snapshot does not depend on the
        // status.
        ASSERT_EQ(model.rulesets.size(), 1u);
        EXPECT_EQ(model.latency_results.size(), 1u);
        bool active = std::string(c.run_mode) != "IDLE";
        EXPECT_EQ(model.active_connections, active ? 3u : 0u);
        EXPECT_EQ(model.tx_bps, active ? 10u : 0u);
        EXPECT_EQ(model.rx_bps, active ? 20u : 0u);
        EXPECT_EQ(model.fake_dns_count, active ? 7u : 0u);
        EXPECT_EQ(model.device_name.has_value(), std::string(c.run_mode) == "TUN");
    }
    // This is a reply that reports failure, not a missing answer, and its message must arrive in
    // `snapshot_error` unchanged.
    client_->answers["snapshot"] = HelperResponse::failure("Failed to open config: locked");
    auto model = refresh_ui_model(services_);
    EXPECT_EQ(model.snapshot_error, "Failed to open config: locked");
    EXPECT_TRUE(model.rulesets.empty());
}

TEST_F(ModelTest, ExternalEventsAreTheLastSixTexts) {
    // A log that does not exist yet gives an empty list.
    EXPECT_TRUE(read_external_events(dir_.path()).empty());
    {
        std::ofstream log(dir_.path() / "vpn-stack-external-events.log");
        // Read from the end, the log yields "spaced  text", skips the empty line and "nospace",
        // then takes events 8 down to 4, which makes six. The carriage returns must not show up in
        // the texts.
        for (int i = 1; i <= 8; ++i) log << "t" << i << " event " << i << "\r\n";
        log << "nospace\n\n   t9   spaced  text  \n";
    }
    EXPECT_EQ(read_external_events(dir_.path()),
              (std::vector<std::string>{"event 4", "event 5", "event 6", "event 7", "event 8", "spaced  text"}));
    // Opening the stream again truncates the log. The byte 0xFF cannot occur in UTF-8, and one
    // such byte discards the whole file.
    std::ofstream(dir_.path() / "vpn-stack-external-events.log") << "t1 bad \xff\n";
    EXPECT_TRUE(read_external_events(dir_.path()).empty());
}

TEST(ConnectionHelpersTest, StateClassAndFilter) {
    ConnectionRow open{.lifecycle = 1};
    open.last_tx_at_ms = 10'000;
    open.last_rx_at_ms = 9'000;
    // The three checks lie around the limit: 4999 ms since the last send is still active, 5000 ms
    // is stalled, and a clock before the send counts as no time passed.
    EXPECT_EQ(connection_state_class(open, 14'999), ConnectionStateClass::Active);
    EXPECT_EQ(connection_state_class(open, 15'000), ConnectionStateClass::Stalled);
    EXPECT_EQ(connection_state_class(open, 1'000), ConnectionStateClass::Active);
    // With equal times nothing sent is waiting for an answer, so the connection stays active
    // however long it is quiet.
    open.last_rx_at_ms = 10'000;
    EXPECT_EQ(connection_state_class(open, 99'000), ConnectionStateClass::Active);
    // Without bytes in either direction an ended connection counts as failed; one received byte
    // makes it closed. The time plays no part here, hence the 0.
    ConnectionRow closed{.lifecycle = 2};
    EXPECT_EQ(connection_state_class(closed, 0), ConnectionStateClass::Failed);
    closed.rx_bytes = 1;
    EXPECT_EQ(connection_state_class(closed, 0), ConnectionStateClass::Closed);

    std::vector<ConnectionRow> rows = {closed, open, closed};
    rows[0].exit_label = "DIRECT";
    rows[2].exit_label = "HK";
    // Row 0 fails on its exit and row 1 on its state, so the first match is row 2 and `position`
    // ends at 3.
    ConnectionFilter filter{.states = {ConnectionStateClass::Closed}, .rules = {}, .exits = {"HK"}};
    std::size_t position = 0;
    auto first = next_filtered_connection(rows, position, filter, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->exit_label, "HK");
    EXPECT_EQ(position, 3u);
    EXPECT_FALSE(next_filtered_connection(rows, position, filter, 0));
    // An empty filter has no group that could reject a row, so starting over returns all three.
    position = 0;
    int all = 0;
    while (next_filtered_connection(rows, position, {}, 0)) ++all;
    EXPECT_EQ(all, 3);
}

TEST(ConnectionHelpersTest, NormaliseRuleValue) {
    using C = RuleChipType;
    const std::tuple<const char*, C, const char*> cases[] = {
        {" www.a.b.com ", C::DomainSuffix, "a.b.com"}, {"www.a.b.com", C::Domain, "www.a.b.com"},
        {"www.a.b.com", C::DomainKeyword, "a.b"},      {"www.a.b.com", C::IpCidr, "www.a.b.com/32"},
        {"WWW.a.com", C::DomainSuffix, "WWW.a.com"},   {".com", C::DomainKeyword, ".com"},
        {"fd00::1", C::IpCidr, "fd00::1/128"},         {"10.0.0.0/8", C::IpCidr, "10.0.0.0/8"},
        {"", C::IpCidr, "/32"},                        {"", C::Domain, ""},
        {"a", static_cast<C>(7), "a/32"},
    };
    for (const auto& [text, chip, expected] : cases) {
        EXPECT_EQ(normalise_rule_value(text, chip), expected) << text;
    }
}

}  // namespace
}  // namespace desktop
