/*
 * Drives the C bridge against a fake helper on a socket in a temporary directory. The fixture
 * swaps in a shared client that points at the fake, and `record` collects what the callbacks
 * deliver into an inbox the tests wait on. Requests reach the fake only after `install`, so tests
 * that look at frames install first.
 */
#include "shell/host_bridge/host_bridge.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/fake_helper/fake_helper.hpp"
#include "shell/host_bridge/shared_client.hpp"
#include "testing_support/temp_dir.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using fake_helper::FakeHelper;
using fake_helper::Frame;
using fake_helper::Reply;

// What the callback saw: each reply with the context it came with.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<void*, std::string>> replies;

    // Returns a copy of the replies even when the 10 s run out, so callers must check the size. A
    // count of 0 is met at once and gives a snapshot.
    std::vector<std::pair<void*, std::string>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return replies.size() >= count; });
        return replies;
    }
};

// The callback is a plain function that can't capture, and the context is itself under test, so
// `record` finds the current test's inbox here.
Inbox* inbox = nullptr;

void record(const char* reply_json, void* context) {
    std::lock_guard lock(inbox->mutex);
    // The text is copied into a string now, because the pointer is dead once the callback returns.
    inbox->replies.emplace_back(context, reply_json);
    inbox->changed.notify_all();
}

class CountingServiceManager final : public ServiceManager {
public:
    ServiceStatus status() override {
        ++calls;
        return ServiceStatus::Enabled;
    }
    common::Result<void> register_service() override { return {}; }
    // Atomic, so a test can read the count while another thread is in `status`.
    std::atomic<int> calls = 0;
};

class HostBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        inbox = &inbox_;
        auto started = FakeHelper::start(dir_.path() / "helper.sock");
        ASSERT_TRUE(started) << started.error().what();
        fake_ = std::move(*started);
        HelperClientOptions options;
        options.socket_path = fake_->socket_path();
        // The fake runs as the user of the test, while the default options expect a root server.
        options.server_uid = ::geteuid();
        options.service_manager = manager_;
        replace_shared_helper_client(std::move(options));
    }

    void TearDown() override {
        // The next test gets a fresh client; this one's threads end here.
        replace_shared_helper_client(HelperClientOptions{});
        // Cleared after the client is replaced: its destruction may still answer outstanding
        // requests through `record`, which dereferences this pointer.
        inbox = nullptr;
    }

    void install() {
        // Counting from the replies already there lets the helper be used repeatedly in one test:
        // with 2 present it waits for the third.
        std::size_t before = inbox_.wait_for(0).size();
        host_bridge_install(nullptr, record);
        auto got = inbox_.wait_for(before + 1);
        ASSERT_EQ(got.size(), before + 1);
        ASSERT_EQ(nlohmann::json::parse(got.back().second)["ok"], true);
    }

    std::string request(const char* config_dir, const char* json) {
        std::size_t before = inbox_.wait_for(0).size();
        host_bridge_request(config_dir, json, this, record);
        auto got = inbox_.wait_for(before + 1);
        EXPECT_EQ(got.size(), before + 1);
        // Without this return a timeout would read the back of a list that may be empty, or take
        // an older reply for the new one.
        if (got.size() != before + 1) return {};
        EXPECT_EQ(got.back().first, this);  // the context comes back unchanged
        return got.back().second;
    }

    Inbox inbox_;
    testing_support::TempDir dir_;
    std::unique_ptr<FakeHelper> fake_;
    std::shared_ptr<CountingServiceManager> manager_ = std::make_shared<CountingServiceManager>();
};

// The fixture does not install by itself, so the client is still unconnected here, and the empty
// event list shows that the answer came from the client and not from the fake.
TEST_F(HostBridgeTest, BeforeInstallEveryRequestIsNotConnectedWithoutSocketTraffic) {
    auto reply = nlohmann::json::parse(request("/home/u/.config/zev", R"({"command":"status"})"));
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":false,"message":"privileged helper is not connected"})"));
    EXPECT_TRUE(fake_->events().empty());
}

TEST_F(HostBridgeTest, NullCallbacksDoNothing) {
    host_bridge_install(this, nullptr);
    install();
    EXPECT_EQ(manager_->calls, 1);  // only the install with a callback asked
    host_bridge_request("/d", R"({"command":"ping"})", this, nullptr);
    request("/d", R"({"command":"status"})");
    // Requests are sent in order, so a frame of the first would have come before this one.
    auto frames = fake_->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].json, R"({"command":"status"})");
    // One reply comes from the install and one from the status request; the two calls with a null
    // callback add none.
    EXPECT_EQ(inbox_.wait_for(0).size(), 2u);
}

TEST_F(HostBridgeTest, BadTextsAreReplacedAndTheHelpersErrorComesBack) {
    install();
    struct Case {
        const char* name;
        const char* config_dir;
        const char* json;
        std::string sent_dir;
        std::string sent_json;
        std::string message_start;
    };
    // The byte \xff never occurs in UTF-8, and \xc3 opens a two-byte sequence that is cut off
    // here. The directory "/d\xc3" is therefore sent as "", not as "/d".
    const Case cases[] = {
        {"invalid UTF-8 request", "/d", "{\"command\":\"st\xff\"}", "/d", "{}", "failed to decode helper request: "},
        {"null request", "/d", nullptr, "/d", "{}", "failed to decode helper request: "},
        {"null directory", nullptr, R"({"command":"status"})", "", R"({"command":"status"})", "config_dir is empty"},
        {"invalid UTF-8 directory", "/d\xc3", R"({"command":"status"})", "", R"({"command":"status"})",
         "config_dir is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = nlohmann::json::parse(request(c.config_dir, c.json));
        EXPECT_EQ(reply["ok"], false);
        // `rfind` from position 0 can match only at the start, so this tests a prefix and leaves
        // the decoder's own wording after it open.
        EXPECT_EQ(reply["message"].get<std::string>().rfind(c.message_start, 0), 0u) << reply;
        auto frames = fake_->frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().config_dir, c.sent_dir);
        EXPECT_EQ(frames.back().json, c.sent_json);
    }
}

TEST_F(HostBridgeTest, NonAsciiReplyArrivesByteIdentical) {
    const std::string text = R"({"ok":false,"message":"请在系统的身份验证对话框中允许 Zev 的后台服务，然后重试 ✓"})";
    fake_->set_handler([&](const Frame&) { return Reply{text}; });
    install();
    EXPECT_EQ(request("/d", R"({"command":"status"})"), text);
}

}  // namespace
}  // namespace shell
