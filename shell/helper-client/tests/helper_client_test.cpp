/*
 * Exercises the helper client against a fake helper that listens on a Unix socket in a temporary
 * directory. The fixture starts the fake and builds options pointing at it; tests install a
 * client, send requests, and compare the replies with the frames and connection events the fake
 * recorded. Replies collects completions under a lock, and FakeServiceManager scripts the statuses
 * that install sees. Tests that hold replies back wait for the frames to arrive before they
 * release them or cut the connection. The last tests cover the one-shot completion, the reply text
 * and the check of the server's user.
 */
#include "shell/helper_client/helper_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/fake_helper/fake_helper.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using fake_helper::FakeHelper;
using fake_helper::Frame;
using fake_helper::Reply;

// Collects completions and lets the test wait for them.
class Replies {
public:
    // The key is stored beside the reply so a test can tell which request was answered, since
    // replies are kept in order of arrival. The callback holds a plain pointer to this object,
    // which must still exist when the callback runs.
    Completion completion(int key = 0) {
        return [this, key](std::string reply) {
            // Notified under the lock: the waiter may destroy this as soon as it sees the reply.
            std::lock_guard lock(mutex_);
            replies_.emplace_back(key, std::move(reply));
            changed_.notify_all();
        };
    }

    // The condition is checked under the lock before sleeping, so replies that came in earlier
    // count too. More replies than asked for also satisfy it; false means the time ran out.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return replies_.size() >= count; });
    }

    // Gives a copy, so a test can walk the list without the lock while later completions still
    // append to the original.
    std::vector<std::pair<int, std::string>> all() {
        std::lock_guard lock(mutex_);
        return replies_;
    }

    // Waits for the first reply and then checks that no second one is there at that moment; one
    // that arrives later goes unnoticed. On a timeout the test is marked failed and the result is
    // empty.
    std::string only() {
        EXPECT_TRUE(wait_for(1));
        auto got = all();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::string() : got.front().second;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> replies_;
};

// Comparing parsed values ignores key order and spacing. Text that is not JSON throws, which fails
// the test.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// Statuses handed out in order (the last one repeats) and a scripted registration.
class FakeServiceManager final : public ServiceManager {
public:
    // The list needs at least one status, because status() reads the front without checking.
    FakeServiceManager(std::deque<ServiceStatus> statuses, common::Result<void> registration = {})
        : statuses_(std::move(statuses)), registration_(std::move(registration)) {}

    ServiceStatus status() override {
        ServiceStatus next = statuses_.front();
        // With NotRegistered and Enabled, the first call gives NotRegistered and every later call
        // gives Enabled, because the last entry is never removed.
        if (statuses_.size() > 1) statuses_.pop_front();
        return next;
    }
    common::Result<void> register_service() override {
        // Counted before the scripted result is returned, so registrations scripted to fail are
        // included.
        ++registrations;
        return registration_;
    }

    std::atomic<int> registrations = 0;

private:
    std::deque<ServiceStatus> statuses_;
    common::Result<void> registration_;
};

class HelperClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = FakeHelper::start(dir_.path() / "helper.sock");
        // A fatal failure in SetUp keeps the test body from running, so no test uses fake_ while
        // it is null.
        ASSERT_TRUE(started) << started.error().what();
        fake_ = std::move(*started);
    }

    // The default limit of 300 seconds is far above the 10 seconds Replies waits, so a request
    // timeout cannot pass for the reply a test expects.
    HelperClientOptions options(std::chrono::milliseconds timeout = 300s) {
        HelperClientOptions opts;
        opts.socket_path = fake_->socket_path();
        // The fake runs as the test's user: root in CI, like the helper.
        opts.server_uid = ::geteuid();
        opts.request_timeout = timeout;
        // With Enabled as its sole status, install succeeds without a registration.
        opts.service_manager = std::make_shared<FakeServiceManager>(std::deque{ServiceStatus::Enabled});
        return opts;
    }

    // Waits for the reply before returning, because the completion points at the local Replies. A
    // failed ASSERT here leaves only this function, and the calling test carries on.
    void install(HelperClient& client) {
        Replies replies;
        client.install(replies.completion());
        ASSERT_EQ(parsed(replies.only()), parsed(R"({"ok":true,"message":"privileged helper enabled"})"));
    }

    static constexpr const char* kProtocolVersion = R"({"command":"protocol_version"})";

    // Declared before fake_ and so destroyed after it: the directory holding the socket outlasts
    // the server using it.
    testing_support::TempDir dir_;
    std::unique_ptr<FakeHelper> fake_;
};

TEST_F(HelperClientTest, RequestBeforeInstallIsAnsweredWithoutTouchingTheSocket) {
    HelperClient client(options());
    Replies replies;
    client.request(kProtocolVersion, "/home/u/.config/zev", replies.completion());
    EXPECT_EQ(parsed(replies.only()), parsed(R"({"ok":false,"message":"privileged helper is not connected"})"));
    // No events and no frames together show that the client neither connected nor sent anything.
    EXPECT_TRUE(fake_->events().empty());
    EXPECT_TRUE(fake_->frames().empty());
}

TEST_F(HelperClientTest, InstallRepliesFollowTheServiceStatus) {
    using S = ServiceStatus;
    // One scripted run of install: the statuses and registration result fed in, then the expected
    // number of registrations, the reply, and whether a connection follows.
    struct Case {
        const char* name;
        std::deque<S> statuses;
        common::Result<void> registration;
        int registrations;
        bool ok;
        std::string message;
        bool connects;
    };
    // In "registered now" the first status triggers one registration and the second read finds
    // Enabled. In "still not registered" the single status repeats, so the read after registration
    // finds no change and install fails.
    const Case cases[] = {
        {"enabled", {S::Enabled}, {}, 0, true, "privileged helper enabled", true},
        {"registered now", {S::NotRegistered, S::Enabled}, {}, 1, true, "privileged helper enabled", true},
        {"not found, then enabled", {S::NotFound, S::Enabled}, {}, 1, true, "privileged helper enabled", true},
        {"still not registered", {S::NotRegistered}, {}, 1, false, "privileged helper did not register", false},
        {"still not found", {S::NotFound}, {}, 1, false, "privileged helper did not register", false},
        {"approval", {S::RequiresApproval}, {}, 0, false, std::string(kApprovalNeeded), false},
        {"refused at registration", {S::NotRegistered, S::RequiresApproval}, {}, 1, false,
         std::string(kApprovalNeeded), false},
        {"unknown", {S::Unknown}, {}, 0, false, "unexpected privileged helper status", false},
        {"registration fails", {S::NotRegistered}, common::fail("pkexec exited with 127"), 1, false,
         "failed to register privileged helper: pkexec exited with 127", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = std::make_shared<FakeServiceManager>(c.statuses, c.registration);
        auto opts = options();
        opts.service_manager = manager;
        // All cases share one fake whose event list keeps growing, so each case counts from where
        // it started.
        std::size_t events_before = fake_->events().size();
        {
            HelperClient client(opts);
            Replies replies;
            client.install(replies.completion());
            auto reply = parsed(replies.only());
            EXPECT_EQ(reply, (nlohmann::json{{"ok", c.ok}, {"message", c.message}}));
            EXPECT_EQ(manager->registrations, c.registrations);
            if (c.connects) {
                EXPECT_TRUE(fake_->wait_for_events(events_before + 1));
            }
        }
        if (c.connects) {
            // Leaving the block destroyed the client, so a disconnect follows the connect. Without
            // waiting for it here, it could land in the next case's count.
            ASSERT_TRUE(fake_->wait_for_events(events_before + 2));
        } else {
            EXPECT_EQ(fake_->events().size(), events_before);
        }
    }
}

TEST_F(HelperClientTest, UnreachableHelperIsAnErrorReplyAndIsTriedAgain) {
    auto opts = options();
    opts.socket_path = dir_.path() / "missing.sock";
    HelperClient client(opts);
    // Install still reports success though the socket file is missing: its reply follows the
    // service status, and the missing socket shows up in the reply to the request.
    install(client);
    Replies replies;
    client.request(kProtocolVersion, "/d", replies.completion());
    auto expected = nlohmann::json{{"ok", false},
                                   {"message", "cannot reach privileged helper at " + opts.socket_path.string() +
                                                   ": No such file or directory"}};
    EXPECT_EQ(parsed(replies.only()), expected);
}

TEST_F(HelperClientTest, ReplyPassesThroughByteForByte) {
    // The escaped slash and the non-ASCII text would come out differently if the client parsed and
    // rewrote the JSON, so the reply is compared as raw text.
    const std::string reply = R"({"ok":true,"message":"已连接 — ok \/ é","protocol_version":2})";
    fake_->set_handler([&](const Frame&) { return Reply{reply}; });
    HelperClient client(options());
    install(client);
    Replies replies;
    client.request(kProtocolVersion, "/home/u/.config/zev", replies.completion());
    EXPECT_EQ(replies.only(), reply);
    auto frames = fake_->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].method, "request");
    EXPECT_EQ(frames[0].config_dir, "/home/u/.config/zev");
    EXPECT_EQ(frames[0].json, kProtocolVersion);
}

TEST_F(HelperClientTest, SilentHelperTimesOutAndTheLateReplyIsDropped) {
    // A deferred reply is held by the fake until release_deferred, so the client's 200 ms limit
    // runs out first.
    fake_->set_handler([](const Frame& frame) { return Reply{.json = frame.json, .defer = true}; });
    HelperClient client(options(200ms));
    install(client);
    Replies replies;
    client.request(kProtocolVersion, "/d", replies.completion());
    EXPECT_EQ(parsed(replies.only()), parsed(R"({"ok":false,"message":"privileged helper request timed out"})"));
    // Released after the timeout reply has been seen, so it answers a request the client has
    // already completed.
    fake_->release_deferred(false);
    // The late reply has nowhere to go; a later request still works on the same connection.
    fake_->set_handler({});
    client.request(kProtocolVersion, "/d", replies.completion(1));
    ASSERT_TRUE(replies.wait_for(2));
    EXPECT_EQ(parsed(replies.all()[1].second)["protocol_version"], 2);
    // Still two replies, so the late one did not complete anything a second time.
    EXPECT_EQ(replies.all().size(), 2u);
    // A single connect event shows that the timeout did not cost the connection.
    EXPECT_EQ(fake_->events(), (std::vector<std::string>{"connect 1"}));
}

TEST_F(HelperClientTest, ConcurrentRequestsAnsweredInReverseReachTheirOwnCompletion) {
    constexpr int kCount = 50;
    // Each reply names the directory of its request.
    fake_->set_handler([](const Frame& frame) {
        return Reply{.json = nlohmann::json{{"ok", true}, {"message", frame.config_dir}}.dump(), .defer = true};
    });
    Replies replies;  // outlives the client, whose late completions write into it
    HelperClient client(options());
    install(client);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCount; ++i) {
        callers.emplace_back([&, i] { client.request(kProtocolVersion, "dir-" + std::to_string(i), replies.completion(i)); });
    }
    for (auto& caller : callers) caller.join();
    // Every request must be held by the fake before the release, or the replies could not come
    // back in fully reversed order.
    ASSERT_TRUE(fake_->wait_for_frames(kCount));
    fake_->release_deferred(true);
    ASSERT_TRUE(replies.wait_for(kCount)) << replies.all().size() << " replies";
    std::this_thread::sleep_for(50ms);  // room for a wrong second completion
    auto got = replies.all();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    // Fifty replies with fifty distinct keys mean that no request was answered twice and none was
    // left out.
    std::map<int, int> seen;
    for (const auto& [key, reply] : got) {
        EXPECT_EQ(parsed(reply)["message"], "dir-" + std::to_string(key));
        ++seen[key];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    // The replies really came back in the other order: the first answers the last frame.
    EXPECT_EQ("dir-" + std::to_string(got.front().first), fake_->frames().back().config_dir);
}

TEST_F(HelperClientTest, HelperGoneMidRequestFailsEveryOutstandingRequestAndTheNextReconnects) {
    fake_->set_handler([](const Frame& frame) { return Reply{.json = frame.json, .defer = true}; });
    HelperClient client(options());
    install(client);
    Replies replies;
    client.request(kProtocolVersion, "/d", replies.completion(1));
    client.request(kProtocolVersion, "/d", replies.completion(2));
    // Both requests must have reached the fake before the drop, so that both are outstanding when
    // the connection closes.
    ASSERT_TRUE(fake_->wait_for_frames(2));
    fake_->drop_client();
    ASSERT_TRUE(replies.wait_for(2));
    for (const auto& [key, reply] : replies.all()) {
        auto json = parsed(reply);
        EXPECT_EQ(json["ok"], false);
        EXPECT_EQ(json["message"], "privileged helper connection interrupted: connection closed");
    }
    fake_->set_handler({});
    // Two events are the first connect and its disconnect; waiting for them keeps the third
    // request from racing with the fake's handling of the drop.
    ASSERT_TRUE(fake_->wait_for_events(2));
    client.request(kProtocolVersion, "/d", replies.completion(3));
    ASSERT_TRUE(replies.wait_for(3));
    EXPECT_EQ(parsed(replies.all()[2].second)["protocol_version"], 2);
    EXPECT_EQ(fake_->events(), (std::vector<std::string>{"connect 1", "disconnect 1", "connect 2"}));
}

// The helper's peer check closes a refused connection without reading it; the user is told
// why and what to do, not that the connection was interrupted.
TEST_F(HelperClientTest, AConnectionTheHelperRefusesSaysWhatToDo) {
    const auto path = dir_.path() / "refusing.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread refuser([listener] {
        // Two rounds allow a second connection attempt to be refused like the first. If none
        // comes, the shutdown at the end of the test makes accept4 fail and the thread returns.
        for (int i = 0; i < 2; ++i) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            // The request arrives and is never read: closing resets the client's stream.
            pollfd ready{connection, POLLIN, 0};
            ::poll(&ready, 1, 10000);
            ::close(connection);
        }
    });
    auto opts = options();
    opts.socket_path = path;
    HelperClient client(opts);
    install(client);
    Replies replies;
    client.request(kProtocolVersion, "/d", replies.completion());
    const std::string message = parsed(replies.only())["message"];
    EXPECT_EQ(message, refused_text());
    // Checked apart from refused_text(), so the test also fails if that text itself loses the
    // command the user should run.
    EXPECT_NE(message.find("sudo adduser "), std::string::npos) << message;
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown has to come before this join, since the thread may still be blocked in accept4.
    refuser.join();
    ::close(listener);
}

TEST_F(HelperClientTest, RecycleReplacesTheConnectionAndFailsWhatWasOutstanding) {
    fake_->set_handler([](const Frame& frame) { return Reply{.json = frame.json, .defer = true}; });
    HelperClient client(options());
    install(client);
    Replies replies;
    client.request(kProtocolVersion, "/d", replies.completion());
    // Makes sure the request is with the helper when recycle runs, so it counts as outstanding.
    ASSERT_TRUE(fake_->wait_for_frames(1));
    client.recycle();
    EXPECT_EQ(parsed(replies.only()), parsed(R"({"ok":false,"message":"privileged helper connection invalidated"})"));
    // No request is sent between recycle and this wait, so the third event, "connect 2", shows
    // that recycle reconnects by itself.
    ASSERT_TRUE(fake_->wait_for_events(3));
    EXPECT_EQ(fake_->events(), (std::vector<std::string>{"connect 1", "disconnect 1", "connect 2"}));
    fake_->set_handler({});
    client.request(kProtocolVersion, "/d", replies.completion(1));
    ASSERT_TRUE(replies.wait_for(2));
    EXPECT_EQ(fake_->frames().back().connection, 2);
}

TEST_F(HelperClientTest, FramesOverTheCapAreRefused) {
    auto opts = options();
    // Both 5000-character texts below exceed this cap, one in the request and one in the reply.
    opts.max_frame_bytes = 4096;
    HelperClient client(opts);
    install(client);
    Replies replies;
    // A request too large is answered here and never sent.
    client.request(R"({"command":"add_ruleset","name":")" + std::string(5000, 'x') + "\"}", "/d", replies.completion(1));
    ASSERT_TRUE(replies.wait_for(1));
    EXPECT_EQ(parsed(replies.all()[0].second)["ok"], false);
    EXPECT_TRUE(fake_->frames().empty());
    // A reply too large ends the connection.
    fake_->set_handler([](const Frame&) {
        return Reply{nlohmann::json{{"ok", true}, {"message", std::string(5000, 'y')}}.dump()};
    });
    client.request(kProtocolVersion, "/d", replies.completion(2));
    ASSERT_TRUE(replies.wait_for(2));
    auto reply = parsed(replies.all()[1].second);
    EXPECT_EQ(reply["ok"], false);
    // The reply has to name the cap, which tells this failure apart from an ordinary disconnect.
    EXPECT_NE(reply["message"].get<std::string>().find("over 4096 bytes"), std::string::npos) << reply;
    // The second event is the disconnect that follows the oversized reply.
    EXPECT_TRUE(fake_->wait_for_events(2));
}

// Eight threads complete the same object at once. The counter is atomic, so a second call would be
// counted and not lost in a race.
TEST(OneShotCompletionTest, FirstOfConcurrentValuesWins) {
    std::atomic<int> calls = 0;
    OneShotCompletion once([&](std::string) { ++calls; });
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) racers.emplace_back([&] { once.complete("x"); });
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(calls, 1);
}

TEST(ShellReplyTest, WritesOkAndMessage) {
    EXPECT_EQ(parsed(shell_reply(false, "a \"b\" / 中")), parsed(R"({"ok":false,"message":"a \"b\" / 中"})"));
    // Text that is not UTF-8 can't be written: the fixed replies stand in.
    EXPECT_EQ(shell_reply(false, "bad \xff"), R"({"ok":false,"message":"failed to encode privileged helper error"})");
    // A success whose text cannot be encoded still says ok, so a bad message does not turn it into
    // a failure.
    EXPECT_EQ(shell_reply(true, "bad \xff"), R"({"ok":true,"message":"ok"})");
}


// Installs a client against the fake helper program listening at `socket` (once it appears),
// sends one request and gives the reply's text; empty when the program never answers.
std::string ask_fake_helper_program(const std::filesystem::path& socket, std::string_view request) {
    // Polls up to 200 times at 10 ms, about two seconds, because the program creates its socket
    // some time after it is started.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(socket));
    // Unlike the fixture's options, server_uid keeps its default here, so the tests below meet the
    // client's own rule about the server's user.
    HelperClientOptions opts;
    opts.socket_path = socket;
    opts.service_manager = std::make_shared<FakeServiceManager>(std::deque{ServiceStatus::Enabled});
    HelperClient client(opts);
    Replies replies;
    client.install(replies.completion());
    if (!replies.wait_for(1)) return {};
    client.request(std::string(request), "/root", replies.completion(1));
    if (!replies.wait_for(2)) return {};
    // Index 0 holds the reply to install, so the reply to the request is at index 1.
    return replies.all()[1].second;
}

// A server that is not root never sees a request, however it took the socket path.
TEST(HelperPeerCheckTest, ServerThatIsNotRootIsRefused) {
    // Only root can start a program under another user's id, which setpriv does below.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the fake helper as another user";
    if (!testing_support::have_program("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // The directory is opened to all users below, because the server runs as nobody and has to
    // create its socket in it.
    testing_support::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    auto socket = dir.path() / "helper.sock";
    auto impostor = testing_support::ChildProcess::start(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", FAKE_HELPER_PROGRAM, "--socket", socket.string()});
    ASSERT_TRUE(impostor) << impostor.error().what();
    auto reply = parsed(ask_fake_helper_program(socket, R"({"command":"status"})"));
    EXPECT_EQ(reply["ok"], false);
    // The text must name the uid, so that a connection failing for another reason does not pass as
    // a refusal.
    EXPECT_NE(reply["message"].get<std::string>().find("not uid 0"), std::string::npos) << reply;
}

// The program itself answers like the helper when it runs as root.
TEST(HelperPeerCheckTest, FakeHelperProgramAnswersAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root server";
    testing_support::TempDir dir;
    auto socket = dir.path() / "helper.sock";
    // The in-process fake answers 2 by default; asking for 1 here shows that the reply comes from
    // this program and its argument.
    auto helper = testing_support::ChildProcess::start({FAKE_HELPER_PROGRAM, "--socket", socket.string(),
                                                        "--protocol-version", "1"});
    ASSERT_TRUE(helper) << helper.error().what();
    EXPECT_EQ(parsed(ask_fake_helper_program(socket, R"({"command":"protocol_version"})"))["protocol_version"], 1);
}

}  // namespace
}  // namespace shell
