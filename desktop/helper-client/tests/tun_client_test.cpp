/*
 * Drives TunHelperClient against a fake helper listening on a socket in a temporary directory, and
 * checks both what the client returns and which frames reached the helper. The client under test
 * is not given a connection: it goes through a shared helper client that the fixture replaces
 * before and after each test. Tests that need answers from the helper call install_helper first,
 * since until then the shell replies by itself. The version handshake is observed through the
 * lines it writes to standard error, and the last test calls the bridge functions directly.
 */
#include "desktop/helper_client/tun_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/helper_client/reply_channel.hpp"
#include "desktop/services/request_json.hpp"
#include "desktop_config_service/handle_request.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "shell/fake_helper/fake_helper.hpp"
#include "shell/fake_helper/fixed_service_manager.hpp"
#include "shell/host_bridge/shared_client.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using shell::fake_helper::FakeHelper;
using shell::fake_helper::FixedServiceManager;
using shell::fake_helper::Frame;
using shell::fake_helper::Reply;

// The "[helper-update]" lines among what was written to standard error.
std::vector<std::string> handshake_lines(const std::string& captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        // With position 0, rfind can match only at the start of the line, so output that mentions
        // the tag further in is left out.
        if (line.rfind("[helper-update]", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// Each test gets its own configuration directory, socket directory and fake helper, so frames and
// connection numbers start afresh every time.
class TunClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = FakeHelper::start(sockets_.path() / "helper.sock");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // fake_.
        ASSERT_TRUE(started) << started.error().what();
        fake_ = std::move(*started);
        use_client(fake_->socket_path(), shell::ServiceStatus::Enabled);
    }

    // Runs while fake_ and the directories still exist. Without it the shared client would keep
    // the socket path of a fixture that is about to be destroyed.
    void TearDown() override { shell::replace_shared_helper_client(shell::HelperClientOptions{}); }

    // May be called again inside a test to override what SetUp chose. The expected server user is
    // the test's own effective user, because the test itself starts the listener; the service
    // status is fixed, so no real system service is consulted.
    static void use_client(const std::filesystem::path& socket, shell::ServiceStatus status) {
        shell::HelperClientOptions options;
        options.socket_path = socket;
        options.server_uid = ::geteuid();
        options.service_manager = std::make_shared<FixedServiceManager>(status);
        shell::replace_shared_helper_client(std::move(options));
    }

    // Compares the whole JSON text, so an extra member or a space in the encoded command would
    // make the count drop to zero.
    std::vector<Frame> protocol_version_frames() {
        std::vector<Frame> found;
        for (auto& frame : fake_->frames()) {
            if (frame.json == R"({"command":"protocol_version"})") found.push_back(frame);
        }
        return found;
    }

    testing_support::TempDir config_;
    testing_support::TempDir sockets_;
    // Declared last and so destroyed first: the fake helper is gone before the directory holding
    // its socket is removed.
    std::unique_ptr<FakeHelper> fake_;
};

TEST_F(TunClientTest, InstallAgainstAVersion2HelperIsQuiet) {
    TunHelperClient client(config_.path());
    ::testing::internal::CaptureStderr();
    auto installed = client.install_helper();
    auto lines = handshake_lines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(installed) << installed.error().what();
    EXPECT_TRUE(lines.empty());
    // One query is enough when the versions match; a second one would mean that the client had
    // polled or recycled.
    EXPECT_EQ(protocol_version_frames().size(), 1u);
    EXPECT_EQ(fake_->frames()[0].config_dir, config_.path().string());
}

TEST_F(TunClientTest, Version1HelperIsRecycledAndTheNewHelperAnswersVersion2) {
    // The first helper process speaks version 1, the one after the recycle version 2.
    fake_->set_handler([](const Frame& frame) {
        // Connections are numbered from 1, so version 2 is seen only if the client really drops
        // its first connection and opens another.
        return Reply{shell::fake_helper::contract_reply(frame, frame.connection == 1 ? 1 : 2)};
    });
    TunHelperClient client(config_.path());
    ::testing::internal::CaptureStderr();
    auto installed = client.install_helper();
    auto lines = handshake_lines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(installed) << installed.error().what();
    // The first query after the recycle already succeeds, which is why the reported wait is a
    // single step of 100 ms.
    EXPECT_EQ(lines, (std::vector<std::string>{"[helper-update] protocol mismatch (helper=Some(1), app=2); recycling",
                                               "[helper-update] new helper online after 100 ms"}));
    auto frames = protocol_version_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].connection, 1);
    EXPECT_EQ(frames[1].connection, 2);
    // The order matters: the old connection is closed before the new one opens. No "disconnect 2"
    // follows, so the second connection outlives the install.
    EXPECT_EQ(fake_->events(), (std::vector<std::string>{"connect 1", "disconnect 1", "connect 2"}));
}

TEST_F(TunClientTest, HelperThatNeverReachesVersion2FailsTheInstall) {
    // Applies to every connection, so recycling does not help and the client has to use up its
    // attempts.
    fake_->set_protocol_version(1);
    TunHelperClient client(config_.path());
    ::testing::internal::CaptureStderr();
    auto installed = client.install_helper();
    auto lines = handshake_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().what(), "helper did not return IPC version 2 after recycle");
    EXPECT_EQ(lines, (std::vector<std::string>{"[helper-update] protocol mismatch (helper=Some(1), app=2); recycling",
                                               "[helper-update] helper did not return IPC version 2 after recycle"}));
    // Tied to the client's default retry settings, since this test passes none of its own.
    EXPECT_EQ(protocol_version_frames().size(), 26u);  // one before the recycle, 25 after
}

TEST_F(TunClientTest, UnreachableHelperCountsAsUnknownVersion) {
    // The directory exists but nothing listens at this path, so connecting fails at once.
    use_client(sockets_.path() / "missing.sock", shell::ServiceStatus::Enabled);
    // Two attempts 10 ms apart keep the test short, as each one is bound to fail.
    TunHelperClient client(config_.path(), {.attempts = 2, .pause = 10ms});
    ::testing::internal::CaptureStderr();
    auto installed = client.install_helper();
    auto lines = handshake_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(installed);
    ASSERT_FALSE(lines.empty());
    // A helper that cannot be asked is logged as None and still takes the recycling path, just
    // like one with a wrong version. Only this first line is pinned.
    EXPECT_EQ(lines[0], "[helper-update] protocol mismatch (helper=None, app=2); recycling");
}

TEST_F(TunClientTest, InstallReplyWithOkFalseIsTheError) {
    // The socket still works here, so the service status alone must stop the install.
    use_client(fake_->socket_path(), shell::ServiceStatus::RequiresApproval);
    TunHelperClient client(config_.path());
    auto installed = client.install_helper();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().what(), shell::kApprovalNeeded);
    // Not even the version query may be sent while approval is outstanding.
    EXPECT_TRUE(fake_->frames().empty());
}

TEST_F(TunClientTest, ConfigurationCommandsStayInProcessAndHelperCommandsGoToTheHelper) {
    // A temporary client does the install and a second one sends the requests below, which shows
    // that the installed state lives in the shared client and not in TunHelperClient.
    ASSERT_TRUE(TunHelperClient(config_.path()).install_helper());
    std::size_t handshake_frames = fake_->frames().size();
    TunHelperClient client(config_.path());
    using R = HelperRequest;
    // Unknown ids and missing files are fine in this list: the loop asserts that a reply came
    // back, not that its "ok" is true.
    const HelperRequest local[] = {
        {R::AddRuleset{"Streaming"}},
        {R::Snapshot{}},
        {R::ImportProfile{"p", "file:///nonexistent/profile.conf"}},
        {R::RefreshProfiles{}},
        {R::RefreshRuleSets{}},
        {R::DeleteProfile{12345}},
        {R::AssignRulesetProxy{1, 1}},
        {R::ImportRuleset{"r", "file:///nonexistent/rules.list"}},
        {R::AddCustomRule{1, vpn_config::RuleType::Domain, "example.org", std::nullopt}},
        {R::DeleteCustomRule{12345}},
        {R::SetNoProxyEntries{{"localhost"}}},
    };
    for (const auto& request : local) {
        SCOPED_TRACE(desktop_helper_ipc::command_name(request));
        auto reply = client.request(request);
        ASSERT_TRUE(reply) << reply.error().what();
    }
    // The count is unchanged since the handshake, so none of the local commands reached the
    // helper.
    EXPECT_EQ(fake_->frames().size(), handshake_frames);
    // The changes are in the store of the configuration directory.
    auto snapshot = desktop_config_service::handle_request(config_.path(), {R::Snapshot{}});
    // Read back through the service directly, bypassing the client. The assertion also guards the
    // optional members dereferenced below.
    ASSERT_TRUE(snapshot && snapshot->ok && snapshot->rulesets && snapshot->no_proxy_entries);
    EXPECT_TRUE(std::ranges::any_of(*snapshot->rulesets, [](const auto& set) { return set.name == "Streaming"; }));
    ASSERT_EQ(snapshot->no_proxy_entries->size(), 1u);
    EXPECT_EQ(snapshot->no_proxy_entries->front().value, "localhost");

    const HelperRequest remote[] = {
        {R::Ping{}},         {R::ProtocolVersion{}},  {R::TestProxyLatencies{}}, {R::SetSystemProxy{true}},
        {R::StartTun{}},     {R::StopTun{}},          {R::Status{}},             {R::NetworkChanged{}},
        {R::ReloadConfig{}}, {R::TrafficStats{}},     {R::Connections{}},        {R::FakeDnsCount{}},
        {R::FakeDns{}},      {R::DnsServers{}},
    };
    for (const auto& request : remote) {
        SCOPED_TRACE(desktop_helper_ipc::command_name(request));
        std::size_t before = fake_->frames().size();
        ASSERT_TRUE(client.request(request));
        auto frames = fake_->frames();
        // Exactly one frame per request: the client neither repeats the handshake nor splits a
        // command.
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back().json, encode_request(request));
        EXPECT_EQ(frames.back().config_dir, config_.path().string());
    }
}

TEST_F(TunClientTest, TypedOperationsNameTheMissingField) {
    // The handshake must finish before the handler is swapped, because the bare reply below
    // carries no protocol version.
    ASSERT_TRUE(TunHelperClient(config_.path()).install_helper());
    // From here on every reply is "ok" with nothing else.
    fake_->set_handler([](const Frame&) { return Reply{R"({"ok":true,"message":"bare"})"}; });
    TunHelperClient client(config_.path());
    // An unexpected success turns into "<ok>", so a failed comparison shows it instead of reading
    // an error that is not there.
    auto error_of = [](const auto& result) { return result ? std::string("<ok>") : result.error().what(); };
    EXPECT_EQ(error_of(client.start_tun()), "helper did not return TUN status");
    EXPECT_EQ(error_of(client.stop_tun()), "helper did not return TUN status");
    EXPECT_EQ(error_of(client.status()), "helper did not return TUN status");
    EXPECT_EQ(error_of(client.traffic_stats()), "helper did not return traffic stats");
    EXPECT_EQ(error_of(client.connections()), "helper did not return connections");
    EXPECT_EQ(error_of(client.fake_dns_count()), "helper did not return Fake DNS count");
    EXPECT_EQ(error_of(client.fake_dns()), "helper did not return Fake DNS entries");
    // These two need nothing beyond "ok", so the bare reply counts as success.
    EXPECT_TRUE(client.start_helper());
    EXPECT_TRUE(client.reload_config());
    auto servers = client.dns_servers();
    ASSERT_TRUE(servers);
    // Unlike the operations above, a missing server list is read as an empty one and not as an
    // error.
    EXPECT_TRUE(servers->empty());

    fake_->set_handler([](const Frame&) { return Reply{R"({"ok":false,"message":"TUN routes are not installed"})"}; });
    // The reply lacks a TUN status too, yet the helper's message wins: "ok" is checked before the
    // missing field.
    EXPECT_EQ(error_of(client.stop_tun()), "TUN routes are not installed");
    EXPECT_EQ(error_of(client.dns_servers()), "TUN routes are not installed");
    auto raw = client.request({HelperRequest::StopTun{}});
    ASSERT_TRUE(raw);  // the plain request hands "ok" false back as it came
    EXPECT_FALSE(raw->ok);
}

TEST_F(TunClientTest, BridgeFailuresBecomeTexts) {
    // Before any install the shell answers for the helper.
    EXPECT_EQ(send_bridge_request(config_.path(), {HelperRequest::Status{}})->message,
              "privileged helper is not connected");
    // The explicit length of 8 keeps the NUL inside the string; without it the literal would end
    // after the 6 characters of "/tmp/a".
    auto nul = send_bridge_request(std::string("/tmp/a\0b", 8), {HelperRequest::Status{}});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().what(), "host bridge config dir contains NUL");

    // Valid JSON, but without the message, so it is the typed decoding that fails. Only the prefix
    // is compared, leaving the detail free to change.
    auto garbage = decode_bridge_response("{\"ok\":true}");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().what().rfind("failed to decode host bridge response: ", 0), 0u);
    // A complete response followed by further text is refused as well.
    EXPECT_FALSE(decode_bridge_response("{\"ok\":true,\"message\":\"m\"} x"));

    {
        auto [sender, receiver] = make_reply_channel();
        // After release() this scope no longer owns the sender, so the answer can come only from
        // bridge_completion.
        bridge_completion(nullptr, sender.release());
        auto value = recv_pumping_run_loop(receiver);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().what(), "host bridge returned a null response");
    }
    {
        auto [sender, receiver] = make_reply_channel();
        bridge_completion("{\"a\":\"\xff\"}", sender.release());
        // The byte FF cannot occur in UTF-8 and arrives as U+FFFD, whose encoding is EF BF BD.
        EXPECT_EQ(*recv_pumping_run_loop(receiver), "{\"a\":\"\xef\xbf\xbd\"}");
    }
    {
        auto [sender, receiver] = make_reply_channel();
        // Destroying an unanswered sender must wake the receiver with an error, or the wait below
        // would not end.
        sender.reset();
        auto value = recv_pumping_run_loop(receiver);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().what(), "host bridge dropped the async response");
    }
    bridge_completion("{}", nullptr);  // no context: nothing to answer
}

}  // namespace
}  // namespace desktop
