// The daemon as systemd starts it: under systemd-socket-activate on a socket in a temporary
// directory, with the test client installed as the allowed program. Clients of other users
// run through setpriv.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_output.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;

// A group no test user has; members of it may use the helper.
constexpr const char* kHelperGroup = "4242";
// Kept as text because it goes into setpriv arguments and the helper's group variable; the chown
// and gid checks below spell the same id as the number 65534.
constexpr const char* kNobody = "65534";

// A fragment, not a whole object: each expected reply puts its own closing brace behind it.
// Replies are compared as text, so key order and spacing count too.
const std::string kIdle = R"("status":{"running":false,"http_proxy_running":false,"system_proxy_enabled":false})";

// Tries up to 1000 times with 10 ms between tries, so it gives up after roughly ten seconds. The
// condition is tested before the first sleep, so a state that already holds costs no wait.
bool wait_for(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Each test calls start_helper, runs one or more clients and ends with expect_clean_exit, because
// a helper leaves once the client it served has gone. A test that needs another session therefore
// starts another helper on the same paths.
class SocketActivatedHelper : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests may rely on being
        // root for chown, setpriv and root-owned files.
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's peer check needs root (CI runs as root)";
        if (!testing_support::have_program("systemd-socket-activate") || !testing_support::have_program("setpriv")) {
            GTEST_SKIP() << "systemd-socket-activate or setpriv is missing";
        }
        // Other users must reach the socket, so that the helper itself refuses them.
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        // Made by root, so its owner is uid 0. Root clients are served with it, while a client
        // running as nobody is refused for it.
        std::filesystem::create_directories(config_);
    }

    // Starts the helper the way the socket unit does; with `activate` false it is started
    // as root by hand and binds the socket itself.
    void start_helper(bool activate = true, const std::string& allowed = TEST_CLIENT,
                      const std::string& group = kHelperGroup) {
        // The wait below looks for this path, so a leftover file would end it before the new
        // helper has bound its socket.
        std::filesystem::remove(socket_);  // a stale one from the previous helper
        testing_support::ProcessOptions options;
        options.output_path = (temp_.path() / "helper.out").string();
        options.env = {{"TARVO_HELPER_CLIENT", allowed},
                       {"TARVO_HELPER_GROUP", group},
                       {"TARVO_HELPER_LOG_DIR", log_dir_.string()},
                       {"TARVO_HELPER_SOCKET", socket_.string()}};
        std::vector<std::string> argv;
        if (activate) {
            argv = {"systemd-socket-activate", "-l", socket_.string()};
            // systemd-socket-activate does not hand its whole environment on: a variable reaches
            // the helper only when named with -E. A name without a value takes the value from the
            // activator's own environment, which options.env fills.
            for (const auto& [name, value] : options.env) {
                argv.push_back("-E");
                argv.push_back(name);
            }
            // Sanitizer settings of the test run have to be named as well, or the activated helper
            // would run without them.
            argv.push_back("-E");
            argv.push_back("ASAN_OPTIONS");
        }
        // With activation this is the command the activator runs on the first connection; without
        // it, it is the program started directly.
        argv.push_back(HELPER_PROGRAM);
        auto started = ChildProcess::start(argv, options);
        ASSERT_TRUE(started) << started.error().what();
        // Replaces the handle of an earlier helper, so a test that starts several waits for each
        // to exit first.
        helper_.emplace(std::move(*started));
        // Started by hand, the helper binds the socket with its mode already set.
        ASSERT_TRUE(wait_for([&] {
            // With activation it is enough that the file exists, since its mode is set afterwards.
            // By hand, the helper must reach 0666 itself, and the mask drops the file type bits
            // before the comparison.
            struct stat st {};
            return ::stat(socket_.c_str(), &st) == 0 && (activate || (st.st_mode & 0777) == 0666);
        })) << helper_output();
        if (activate) {
            // Connecting to a Unix socket needs write permission on its file. With a umask of 022
            // other users would lack it and fail in connect, before the helper could judge them.
            ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
        }
    }

    // `user` is a command prefix such as setpriv with its options; empty means the client runs as
    // root. After the program come the socket path and the mode, the order in which the test
    // client reads its arguments.
    std::vector<std::string> client_argv(const std::vector<std::string>& user, const std::string& program,
                                         const std::string& mode, const std::vector<std::string>& args) {
        std::vector<std::string> argv = user;
        argv.push_back(program);
        argv.push_back(socket_.string());
        argv.push_back(mode);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Blocks until the client has exited, so its connection is closed on return. If the command
    // can't be run, the test is marked failed and an empty result comes back, so callers can
    // compare its output without a check of their own.
    testing_support::CommandResult client(const std::vector<std::string>& args,
                                          const std::vector<std::string>& user = {},
                                          const std::string& program = TEST_CLIENT) {
        auto result = run_command(client_argv(user, program, "requests", args));
        EXPECT_TRUE(result) << result.error().what();
        return result ? *result : testing_support::CommandResult{};
    }

    // The helper's exit status once its client has gone.
    void expect_clean_exit() {
        // Empty when start_helper gave up early: a failed ASSERT there returns from that method
        // only, not from the test.
        ASSERT_TRUE(helper_);
        // Nothing here signals the helper; it has to end by itself within ten seconds of its
        // client leaving.
        auto status = helper_->wait_exit(10s);
        ASSERT_TRUE(status) << "the helper kept running\n" << helper_output();
        // The wait status holds a usable exit code only after a normal exit, so death by a signal
        // is ruled out first.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << helper_output();
        EXPECT_NE(helper_log().find("helper client disconnected"), std::string::npos) << helper_log();
    }

    bool helper_running() { return helper_ && helper_->running(); }
    std::string helper_output() { return read_file(temp_.path() / "helper.out").value_or(""); }
    // A log that can't be read counts as empty text, so a search in it fails as an ordinary
    // expectation.
    std::string helper_log() { return read_file(log_dir_ / "helper.log").value_or(""); }

    // Must stay the first member: the three paths below are initialized from it, in declaration
    // order.
    TempDir temp_;
    std::filesystem::path socket_ = temp_.path() / "helper.sock";
    std::filesystem::path log_dir_ = temp_.path() / "log";
    std::filesystem::path config_ = temp_.path() / "config";
    std::optional<ChildProcess> helper_;
};

TEST_F(SocketActivatedHelper, AnswersTheAllowedClientExactlyAndExitsZeroWhenItLeaves) {
    start_helper();
    const std::string dir = config_.string();
    const std::string link = (temp_.path() / "link").string();
    const std::string missing = (temp_.path() / "missing").string();
    std::filesystem::create_directories(temp_.path() / "real");
    // The link's target exists, so the refusal is about the link itself and not about a directory
    // that isn't there.
    std::filesystem::create_symlink(temp_.path() / "real", link);
    // One connection carries thirteen requests. The "@dir=" entries send nothing and only change
    // the directory of what follows, so they have no line in the expected list. In the malformed
    // request the object fills columns 1 to 18 and a space column 19, so the stray x is reported
    // at column 20.
    auto result = client({dir, "@session", R"({"command":"ping"})", R"(["status"])", R"({"command":"protocol_version"})",
                          R"({"command":"ping"} x)", "@none", R"({"command":"test_proxy_latencies"})",
                          R"({"command":"refresh_profiles"})", "@dir=", R"({"command":"ping"})", "@dir=@none",
                          R"({"command":"ping"})", "@dir=" + link, R"({"command":"ping"})", "@dir=" + missing,
                          R"({"command":"ping"})", "@dir=" + dir + "/", R"({"command":"status"})"});
    // The test client exits 3 when the helper closes first, so 0 shows that none of the refused
    // requests ended the session.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const std::vector<std::string> expected = {
        R"({"ok":true,"message":"session open"})",
        R"({"ok":true,"message":"direct TUN helper ready",)" + kIdle + "}",
        R"({"ok":true,"message":"status",)" + kIdle + "}",
        R"({"ok":true,"message":"protocol version","protocol_version":2})",
        R"({"ok":false,"message":"failed to decode helper request: trailing characters at line 1 column 20"})",
        R"({"ok":false,"message":"request_json is null"})",
        R"({"ok":false,"message":"proxy latency tests need a running engine: start TUN mode or the system proxy"})",
        R"({"ok":false,"message":"refresh_profiles is a configuration command: the application answers it, not the )"
        R"(root helper"})",
        R"({"ok":false,"message":"config_dir is empty"})",
        R"({"ok":false,"message":"config_dir is null"})",
        R"({"ok":false,"message":"config_dir is not usable: )" + link + R"( is a symbolic link"})",
        R"({"ok":false,"message":"config_dir is not usable: )" + missing +
            R"( does not exist or is not accessible to the client's user"})",
        R"({"ok":true,"message":"status",)" + kIdle + "}",
    };
    // Compares the whole list, so a missing, extra or reordered reply fails as well. The expected
    // texts leave out the "reply " prefix.
    EXPECT_EQ(lines_starting(result.output, "reply "), expected) << result.output;
    expect_clean_exit();
    // Naming a directory in a request must not create it.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_NE(helper_log().find("helper session opened pid="), std::string::npos);
}

TEST_F(SocketActivatedHelper, RefusesOtherProgramsAndOtherUsersAndKeepsServing) {
    start_helper();
    // The copy has the same bytes and is run by the same user, so only its path can be the reason
    // for the refusal.
    auto copy = temp_.path() / "TarvoShell-copy";
    std::filesystem::copy_file(TEST_CLIENT, copy);
    const std::vector<std::string> ping = {config_.string(), R"({"command":"ping"})"};

    auto other_program = client(ping, {}, copy.string());
    // The empty prefix selects every output line: a refused client sees the connection close and
    // gets no error reply.
    EXPECT_EQ(lines_starting(other_program.output, ""), std::vector<std::string>{"closed"}) << other_program.output;
    // Here the program is the allowed one and only the user differs. Clearing the supplementary
    // groups keeps root's own groups from counting for this client.
    auto other_user = client(ping, {"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                                    "--clear-groups"});
    EXPECT_EQ(lines_starting(other_user.output, ""), std::vector<std::string>{"closed"}) << other_user.output;
    // A refused client does not count as the served one, so the helper stays up for the next.
    EXPECT_TRUE(helper_running()) << helper_output();

    auto allowed = client(ping);
    EXPECT_EQ(lines_starting(allowed.output, "reply "),
              std::vector<std::string>{R"({"ok":true,"message":"direct TUN helper ready",)" + kIdle + "}"})
        << allowed.output;
    expect_clean_exit();
    std::string log = helper_log();
    EXPECT_NE(log.find("refused a client: process "), std::string::npos) << log;
    EXPECT_NE(log.find(" runs \"" + copy.string() + "\", not " + TEST_CLIENT), std::string::npos) << log;
    EXPECT_NE(log.find("refused a client: uid 65534 is neither root nor in the helper's group"), std::string::npos)
        << log;
}

TEST_F(SocketActivatedHelper, AnInstalledProgramThatOthersCouldRewriteIsNotTrusted) {
    auto installed = temp_.path() / "TarvoShell";
    std::filesystem::copy_file(TEST_CLIENT, installed);
    // Set explicitly, so that the mode doesn't depend on what the copy or the umask gave. 0775 has
    // the group write bit, 0020, which is enough for a refusal although the owner is root.
    ASSERT_EQ(::chmod(installed.c_str(), 0775), 0);
    start_helper(/*activate=*/true, installed.string());
    const std::vector<std::string> ping = {config_.string(), R"({"command":"ping"})"};
    auto refused = client(ping, {}, installed.string());
    EXPECT_EQ(lines_starting(refused.output, ""), std::vector<std::string>{"closed"}) << refused.output;

    // 0755 leaves no write bit for group or others. The same helper process now serves the
    // program, so the file is examined again for a later client and not just once at start.
    ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
    auto served = client(ping, {}, installed.string());
    EXPECT_EQ(lines_starting(served.output, "reply ").size(), 1u) << served.output;
    expect_clean_exit();
    EXPECT_NE(helper_log().find(installed.string() + " is not root-owned or is writable by group or others"),
              std::string::npos)
        << helper_log();
}

TEST_F(SocketActivatedHelper, AGroupMemberIsServedInItsOwnDirectoryOnly) {
    // Membership comes from the group database: nobody's primary group stands for the helper's.
    start_helper(/*activate=*/true, TEST_CLIENT, kNobody);
    auto own = temp_.path() / "nobody-config";
    std::filesystem::create_directories(own);
    // The directory has to belong to the client's user; as created by the test it would be root's
    // and be refused, as the second half shows.
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    auto result = client({own.string(), R"({"command":"status"})"},
                         {"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                          "--clear-groups"});
    EXPECT_EQ(lines_starting(result.output, "reply "),
              std::vector<std::string>{R"({"ok":true,"message":"status",)" + kIdle + "}"})
        << result.output << helper_output();
    expect_clean_exit();
    // The log holds visited host names: root and the helper's group may read it, no one else.
    for (const auto& [path, mode] : {std::pair{log_dir_, 0750u}, std::pair{log_dir_ / "helper.log", 0640u}}) {
        // The loop checks the directory and the file alike. Their group is 65534 because this
        // helper was started with nobody's group as its own; mode 0750 lets that group enter and
        // 0640 lets it read.
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, 65534u) << path;
    }

    // The first helper ended with its client, so the second request needs a new one.
    start_helper(/*activate=*/true, TEST_CLIENT, kNobody);
    // The same user asks for root's directory. The user is accepted, so the refusal comes as a
    // reply and the helper still ends as after any served session.
    auto roots = client({config_.string(), R"({"command":"status"})"},
                        {"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                         "--clear-groups"});
    EXPECT_EQ(lines_starting(roots.output, "reply "),
              std::vector<std::string>{R"({"ok":false,"message":"config_dir is not usable: )" + config_.string() +
                                       R"x( is not owned by the client's user (uid 65534)"})x"})
        << roots.output;
    expect_clean_exit();
}

TEST_F(SocketActivatedHelper, OneClientAtATime) {
    start_helper();
    // Started in the background, because client() would wait for an exit that the hold mode never
    // makes by itself.
    auto hold = ChildProcess::start(client_argv({}, TEST_CLIENT, "hold", {config_.string()}),
                                    {.output_path = (temp_.path() / "hold.out").string()});
    ASSERT_TRUE(hold) << hold.error().what();
    // The printed reply proves that the first session is being served. Without this wait the
    // second client could connect first and take its place.
    ASSERT_TRUE(wait_for([&] { return read_file(temp_.path() / "hold.out").value_or("").find("reply") != std::string::npos; }))
        << helper_output();

    // The second client is turned away at once and not queued until the first has left.
    auto second = client({config_.string(), R"({"command":"status"})"});
    EXPECT_EQ(lines_starting(second.output, ""), std::vector<std::string>{"closed"}) << second.output;
    EXPECT_TRUE(helper_running());

    // Ending the process closes its connection, and that is what lets the helper exit.
    hold->stop();
    expect_clean_exit();
    EXPECT_NE(helper_log().find("a session is being served"), std::string::npos) << helper_log();
}

TEST_F(SocketActivatedHelper, OversizeOrCutFramesEndTheSessionAndBadEnvelopesAreAnswered) {
    // Puts the payload's length in front as four bytes, highest first. A payload of 300 bytes,
    // 0x12C, gets the prefix 00 00 01 2C.
    auto frame = [](const std::string& payload) {
        auto n = static_cast<std::uint32_t>(payload.size());
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
        return out + payload;
    };
    // The request is JSON text inside a JSON string, hence the escaped inner quotes. The directory
    // is inserted as it is, which works for paths that need no JSON escaping.
    const std::string ping = R"({"id":2,"method":"request","config_dir":")" + config_.string() +
                             R"(","json":"{\"command\":\"protocol_version\"}"})";
    struct Case {
        std::string bytes;
        std::vector<std::string> frames;
    };
    // The first length, 0x01000001, is 16777217, one more than 16 MiB; its explicit size of 4
    // keeps the zero bytes in the string. The second case holds the prefix and just 16 payload
    // bytes. In the third the broken envelope is answered with a null id, as none could be read
    // from it, and the next frame is still served.
    const std::vector<Case> cases = {
        {std::string("\x01\x00\x00\x01", 4) + std::string(64, 'x'), {}},
        {frame(ping).substr(0, 20), {}},
        {frame("{not json") + frame(ping),
         {R"({"id":null,"json":"{\"ok\":false,\"message\":\"invalid helper frame: not valid JSON\"}"})",
          R"({"id":2,"json":"{\"ok\":true,\"message\":\"protocol version\",\"protocol_version\":2}"})"}},
    };
    for (const auto& c : cases) {
        // Each case ends its session and with it the helper, so each gets a new one.
        start_helper();
        // The stream below is a temporary that closes at the end of its statement, so the bytes
        // are in the file before the client reads it; opening it also drops the previous case's
        // bytes.
        auto file = temp_.path() / "frames.bin";
        { std::ofstream(file, std::ios::binary) << c.bytes; }
        auto result = run_command(client_argv({}, TEST_CLIENT, "raw", {file.string()}));
        ASSERT_TRUE(result);
        EXPECT_EQ(lines_starting(result->output, "frame "), c.frames) << result->output;
        // The raw mode reads until the connection ends, so one "closed" line is expected even
        // where replies came first.
        EXPECT_EQ(lines_starting(result->output, "closed").size(), 1u) << result->output;
        expect_clean_exit();
    }
}

// Any local user may connect (the helper itself decides whom it serves); the socket is bound
// with that mode, root's, and nothing is changed by path afterwards.
TEST_F(SocketActivatedHelper, StartedByHandItBindsItsOwnSocketOpenToLocalUsers) {
    start_helper(/*activate=*/false);
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    // start_helper changes the mode only with activation, so this is the mode the helper itself
    // gave the socket.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    auto result = client({config_.string(), R"({"command":"protocol_version"})"});
    EXPECT_EQ(lines_starting(result.output, "reply "),
              std::vector<std::string>{R"({"ok":true,"message":"protocol version","protocol_version":2})"})
        << result.output;
    expect_clean_exit();
}

}  // namespace
}  // namespace helper_service
