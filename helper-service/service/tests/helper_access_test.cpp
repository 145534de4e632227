// Who may use the root helper, and that it does nothing for a client the client's user
// couldn't do: the helper end to end in namespaces (helper_rig.hpp), driven by hostile and
// careless clients, killed, and brought back after an emulated reboot.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "client_output.hpp"
#include "helper_rig.hpp"
#include "helper_service/service/service.hpp"

namespace helper_service {
namespace {

// Users of the helper's own user and group databases (its /etc overlay); none of them
// exists on the machine.
constexpr uid_t kClientUid = 4301;
constexpr uid_t kOtherUid = 4302;
constexpr const char* kHelperGroup = "4242";

// What a path holds, a symlink told apart from a file: "link <target>" or the bytes.
std::string describe(const fs::path& path) {
    std::error_code error;
    if (fs::is_symlink(path, error)) return "link " + fs::read_symlink(path, error).string();
    return testing_support::read_file(path).value_or("<absent>");
}

void own_recursively(const fs::path& dir, uid_t uid) {
    ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0) << dir;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

class HelperAccess : public HelperEndToEnd {
protected:
    void SetUp() override {
        HelperEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (!testing_support::have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
        // Other users reach the socket and their own directories in scratch.
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
        // The helper's user database knows the test users; the group comes later.
        for (const char* file : {"passwd", "group"}) {
            fs::copy_file(fs::path("/etc") / file, etc_upper_ / file, fs::copy_options::overwrite_existing);
        }
        std::ofstream(etc_upper_ / "passwd", std::ios::app)
            << "tarvo-client:x:" << kClientUid << ":" << kClientUid << "::/nonexistent:/usr/sbin/nologin\n"
            << "tarvo-other:x:" << kOtherUid << ":" << kOtherUid << "::/nonexistent:/usr/sbin/nologin\n";
    }

    // The test client run as `uid` (no supplementary groups): its reply lines, or "closed".
    std::string client_as(uid_t uid, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                                         "--clear-groups", TEST_CLIENT, socket_.string(), "requests"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = testing_support::run_command(argv);
        return result ? result->output : result.error().message;
    }

    void add_to_helper_group(const std::string& user) {
        auto added = in_helper({"sh", "-c", fmt::format("echo 'tarvo-test:x:{}:{}' >> /etc/group", kHelperGroup, user)});
        ASSERT_EQ(added.exit_code, 0) << added.output;
    }

    std::string helper_log() { return testing_support::read_file(log_ / "helper.log").value_or(""); }

    // A valid store in `dir` whose one proxy is the Shadowsocks server at 127.0.0.1:`port`.
    void store_with_proxy_at(const fs::path& dir, std::uint16_t port) {
        auto store = vpn_config::ConfigManager::open(dir);
        ASSERT_TRUE(store) << store.error().message;
        auto added = store->add_ss_url("account", fmt::format("ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:{}#victim", port));
        ASSERT_TRUE(added) << added.error().message;
    }
};

TEST(HelperEnvelope, DuplicateKeysAreRefused) {
    for (const char* key : {"id", "method", "config_dir", "json"}) {
        SCOPED_TRACE(key);
        const std::string frame = fmt::format(
            R"({{"id":1,"method":"request","config_dir":"/a","json":"{{\"command\":\"ping\"}}","{}":{}}})", key,
            std::string_view(key) == "id" ? "2" : R"("/b")");
        EXPECT_EQ(answer_frame(frame),
                  fmt::format(R"({{"id":null,"json":"{{\"ok\":false,\"message\":\"invalid helper frame: duplicate )"
                              R"(key \\\"{}\\\"\"}}"}})",
                              key));
    }
}

// vpn.db in the client's own directory names another user's store, a root-only file or
// nothing, or is a FIFO: the helper reads it as the client, never through a symlink and
// never blocking, so all three symlinks answer alike and the victim's server sees nothing.
TEST_F(HelperAccess, TheClientsStoreIsReadWithTheClientsPermissionsOnly) {
    auto netns = NetNamespace::create("access");
    ASSERT_TRUE(netns) << netns.error().what();
    auto inside = netns->enter();
    ASSERT_TRUE(inside) << inside.error().what();
    // The victim's Shadowsocks server: a listener that no one may reach.
    std::uint16_t victim_port = 0;
    const int victim_server = testing_support::listen_on_loopback(victim_port);
    ASSERT_GE(victim_server, 0);

    const fs::path victim = scratch_.path() / "victim";
    store_with_proxy_at(victim, victim_port);
    ASSERT_FALSE(HasFatalFailure());
    own_recursively(victim, kOtherUid);
    ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);  // the file itself stays 0600
    const fs::path root_only = scratch_.path() / "root-only.db";
    fs::copy_file(victim / "vpn.db", root_only);
    ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);

    const fs::path own = scratch_.path() / "own";
    store_with_proxy_at(own, victim_port);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"to-victim", [&](const fs::path& db) { fs::create_symlink(victim / "vpn.db", db); }},
        {"to-root-only", [&](const fs::path& db) { fs::create_symlink(root_only, db); }},
        {"to-nothing", [&](const fs::path& db) { fs::create_symlink(scratch_.path() / "nothing", db); }},
        {"fifo", [&](const fs::path& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
    };
    std::vector<std::string> args = {own.string(), R"({"command":"set_system_proxy","enabled":true})",
                                     R"({"command":"set_system_proxy","enabled":false})"};
    for (const auto& c : cases) {
        const fs::path dir = scratch_.path() / c.name;
        fs::create_directories(dir);
        c.make(dir / "vpn.db");
        ASSERT_FALSE(HasFatalFailure());
        args.push_back("@dir=" + dir.string());
        args.push_back(R"({"command":"set_system_proxy","enabled":true})");
        args.push_back(R"({"command":"test_proxy_latencies"})");
    }
    for (const auto& dir : {own.string(), (scratch_.path() / "to-victim").string(), (scratch_.path() / "to-root-only").string(),
                            (scratch_.path() / "to-nothing").string(), (scratch_.path() / "fifo").string()}) {
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        own_recursively(dir, kClientUid);
        ASSERT_FALSE(HasFatalFailure());
    }
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());
    add_to_helper_group("tarvo-client");
    ASSERT_FALSE(HasFatalFailure());

    const auto replies = lines_starting(client_as(kClientUid, args), "reply ");
    ASSERT_EQ(replies.size(), 10u) << helper_output() << helper_log();
    // The client's own store is read: the engine starts on it.
    EXPECT_TRUE(contains(replies[0], R"("ok":true,"message":"System proxy set to 127.0.0.1:1289")")) << replies[0];
    EXPECT_TRUE(contains(replies[1], R"("message":"System proxy cleared")")) << replies[1];
    auto failed_start = [](const fs::path& db, const std::string& why) {
        return R"({"ok":false,"message":"Failed to start the local proxy engine: init routing runtime failed: open db )"
               R"(failed: )" +
               db.string() + " " + why + R"("})";
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[2 + 2 * i], failed_start(scratch_.path() / cases[i].name / "vpn.db",
                                                   "does not exist or is not readable by the client's user"))
            << cases[i].name;
    }
    EXPECT_EQ(replies[8], failed_start(scratch_.path() / "fifo" / "vpn.db", "is not a regular file"));
    for (std::size_t i = 3; i < replies.size(); i += 2) {
        EXPECT_TRUE(contains(replies[i], "proxy latency tests need a running engine")) << replies[i];
    }
    // Nothing ever connected to the victim's server.
    ::fcntl(victim_server, F_SETFL, O_NONBLOCK);
    EXPECT_LT(::accept4(victim_server, nullptr, nullptr, SOCK_CLOEXEC), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(victim_server);
    expect_clean_exit();
}

// Membership is read from the group database at each connection: a user added while the
// helper runs is served by it without a new login; others are refused and logged. The log
// stays readable by the helper's group whoever the client was.
TEST_F(HelperAccess, TheGroupDatabaseDecidesAtEachConnectionAndTheLogKeepsItsGroup) {
    auto netns = NetNamespace::create("access");
    ASSERT_TRUE(netns) << netns.error().what();
    const fs::path own = scratch_.path() / "own";
    fs::create_directories(own);
    own_recursively(own, kClientUid);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());

    const std::vector<std::string> status = {own.string(), R"({"command":"status"})"};
    EXPECT_EQ(client_as(kClientUid, status), "closed\n");
    EXPECT_EQ(client_as(kOtherUid, status), "closed\n");
    add_to_helper_group("tarvo-client");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lines_starting(client_as(kClientUid, status), "reply "),
              std::vector<std::string>{R"({"ok":true,"message":"status",)"
                                       R"("status":{"running":false,"http_proxy_running":false,)"
                                       R"("system_proxy_enabled":false}})"})
        << helper_log();
    auto exited = helper_->wait_exit(60s);
    ASSERT_TRUE(exited) << helper_output();
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0);
    for (uid_t uid : {kClientUid, kOtherUid}) {
        EXPECT_TRUE(contains(helper_log(), fmt::format("refused a client: uid {} is neither root nor in the helper's group",
                                                       uid)))
            << helper_log();
    }

    // A second user (root, through the test process) after the first: the group stays.
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(command("status").ok);
    expect_clean_exit();
    for (const auto& [path, mode] : {std::pair{log_, 0750u}, std::pair{log_ / "helper.log", 0640u}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, 4242u) << path;
    }
}

// The program is checked again before every request: a client that execs another program
// on its connection gets no answer from then on.
TEST_F(HelperAccess, AClientThatExecsAnotherProgramLosesTheSession) {
    auto netns = NetNamespace::create("access");
    ASSERT_TRUE(netns) << netns.error().what();
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());
    const std::string request = nlohmann::json({{"id", 2}, {"method", "request"}, {"config_dir", config_.string()},
                                                {"json", R"({"command":"status"})"}})
                                    .dump();
    const auto n = static_cast<std::uint32_t>(request.size());
    const fs::path frame = scratch_.path() / "frame.bin";
    std::ofstream(frame, std::ios::binary) << static_cast<char>(n >> 24) << static_cast<char>(n >> 16)
                                           << static_cast<char>(n >> 8) << static_cast<char>(n) << request;
    auto result = testing_support::run_command({TEST_CLIENT, socket_.string(), "exec", config_.string(), frame.string()});
    ASSERT_TRUE(result);
    EXPECT_EQ(lines_starting(result->output, "reply ").size(), 1u) << result->output;
    EXPECT_TRUE(result->output.ends_with("exec ended\n")) << result->output;
    EXPECT_FALSE(contains(result->output, R"("id":2)")) << result->output;
    auto exited = helper_->wait_exit(60s);
    ASSERT_TRUE(exited) << helper_output();
    EXPECT_TRUE(contains(helper_log(), " now runs /")) << helper_log();
}

// A client that connects and says nothing holds the one session for 10 s at most.
TEST_F(HelperAccess, AClientThatNeverSendsIsClosed) {
    auto netns = NetNamespace::create("access");
    ASSERT_TRUE(netns) << netns.error().what();
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
    ASSERT_FALSE(HasFatalFailure());
    char byte = 0;
    EXPECT_EQ(::recv(client_, &byte, 1, 0), 0) << std::strerror(errno);
    auto exited = helper_->wait_exit(60s);
    ASSERT_TRUE(exited) << helper_output();
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0);
    EXPECT_TRUE(contains(helper_log(), "closed a client that sent no request within 10 s")) << helper_log();
}

// The user's own automatic proxy, hosts, ports and exceptions come back byte for byte when
// the system proxy goes off, and after the helper was killed, when the next one starts.
TEST_F(HelperAccess, TheDesktopProxyIsRestoredNotReset) {
    auto netns = NetNamespace::create("access");
    ASSERT_TRUE(netns) << netns.error().what();
    auto inside = netns->enter();
    ASSERT_TRUE(inside) << inside.error().what();
    { ASSERT_TRUE(vpn_config::ConfigManager::open(config_)); }
    for (const auto& [schema, key, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"org.gnome.system.proxy", "mode", "'auto'"},
             {"org.gnome.system.proxy", "autoconfig-url", "'http://wpad.example/proxy.pac'"},
             {"org.gnome.system.proxy.http", "host", "'proxy.example'"},
             {"org.gnome.system.proxy.http", "port", "3128"},
             {"org.gnome.system.proxy.https", "host", "'secure.example'"},
             {"org.gnome.system.proxy.https", "port", "3129"},
             {"org.gnome.system.proxy", "ignore-hosts", "['intranet.example', '10.0.0.0/8']"}}) {
        auto set = testing_support::run_command({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + proxy_settings_.string(),
                                                 "XDG_CONFIG_HOME=" + proxy_settings_.string(),
                                                 "GSETTINGS_BACKEND=keyfile", "gsettings", "set", schema, key, value});
        ASSERT_TRUE(set && set->exit_code == 0) << schema << " " << key;
    }
    const fs::path keyfile = proxy_settings_ / "glib-2.0" / "settings" / "keyfile";
    const std::string before = describe(keyfile);
    ASSERT_TRUE(contains(before, "mode='auto'")) << before;

    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ask(R"({"command":"set_system_proxy","enabled":true})").ok) << helper_output();
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'\n");
    EXPECT_EQ(gsetting("org.gnome.system.proxy.http", "host"), "'127.0.0.1'\n");
    ASSERT_TRUE(ask(R"({"command":"set_system_proxy","enabled":false})").ok);
    EXPECT_EQ(describe(keyfile), before);

    // On again, then killed: the next helper puts the user's settings back before anything.
    ASSERT_TRUE(ask(R"({"command":"set_system_proxy","enabled":true})").ok);
    ASSERT_EQ(::kill(helper_->pid(), SIGKILL), 0);
    ASSERT_TRUE(helper_->wait_exit(30s));
    disconnect();
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'\n");
    EXPECT_TRUE(fs::exists(journal_file()));
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(describe(keyfile), before);
    expect_clean_exit();
    EXPECT_EQ(describe(keyfile), before);
}

// TUN mode: a FIFO as the store answers at once and SIGTERM still ends the helper with its
// clean-up; after a kill -9 and a reboot the boot unit gives resolv.conf back byte for byte.
TEST_F(HelperAccess, NothingBlocksTheCleanUpAndARebootUndoesAKilledHelper) {
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().what();
    { ASSERT_TRUE(vpn_config::ConfigManager::open(config_)); }
    const std::map<std::string, std::string> env = {
        {"VPN_STACK_DNS_SERVERS", fmt::format("{}:9", testing_support::UplinkRig::kTarget)}};
    const std::string resolv_before = describe("/etc/resolv.conf");
    auto routes = [&] { return rig->engine.run({"ip", "-4", "route", "show"}).value_or(""); };
    auto helper_resolv = [&] { return describe(etc_upper_ / "resolv.conf"); };

    start_helper(rig->engine, env);
    ASSERT_FALSE(HasFatalFailure());
    auto started = command("start_tun");
    ASSERT_TRUE(started.ok) << started.message << "\n" << helper_output();
    fs::rename(config_ / "vpn.db", config_ / "vpn.db.real");
    ASSERT_EQ(::mkfifo((config_ / "vpn.db").c_str(), 0600), 0);
    auto reload = command("reload_config");
    EXPECT_FALSE(reload.ok);
    EXPECT_EQ(reload.message, fmt::format("open db failed: {} is not a regular file", (config_ / "vpn.db").string()));
    ASSERT_EQ(::kill(helper_->pid(), SIGTERM), 0);
    auto exited = helper_->wait_exit(60s);
    ASSERT_TRUE(exited) << "SIGTERM did not end the helper\n" << helper_output();
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
    disconnect();
    EXPECT_FALSE(contains(routes(), "0.0.0.0/1")) << routes();
    EXPECT_EQ(helper_resolv(), resolv_before);
    EXPECT_FALSE(fs::exists(journal_file()));

    fs::remove(config_ / "vpn.db");
    fs::rename(config_ / "vpn.db.real", config_ / "vpn.db");
    start_helper(rig->engine, env);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(command("start_tun").ok) << helper_output();
    ASSERT_EQ(::kill(helper_->pid(), SIGKILL), 0);
    ASSERT_TRUE(helper_->wait_exit(30s));
    disconnect();
    ASSERT_TRUE(contains(helper_resolv(), "nameserver 198.18.0.2")) << helper_resolv();
    ASSERT_TRUE(fs::exists(journal_file()));

    auto boot = boot_unit_after_reboot(rig->engine);
    EXPECT_EQ(boot.exit_code, 0) << boot.output;
    EXPECT_EQ(helper_resolv(), resolv_before);
    EXPECT_FALSE(fs::exists(journal_file())) << testing_support::read_file(journal_file()).value_or("");
}

}  // namespace
}  // namespace helper_service
