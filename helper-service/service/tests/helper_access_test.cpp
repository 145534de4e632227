// Who may use the root helper, and that it does nothing for a client the client's user
// couldn't do: the helper end to end in namespaces (helper_rig.hpp), driven by hostile and
// careless clients, killed, and brought back after an emulated reboot.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <utility>

#include "client_output.hpp"
#include "desktop_helper/core/client_files.hpp"
#include "helper_rig.hpp"
#include "helper_service/service/service.hpp"
#include "vpn_config/database/sqlite.hpp"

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

// `dir` and all below it made the client user's, the directory private as the app makes it.
void hand_to_client(const fs::path& dir) {
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
    own_recursively(dir, kClientUid);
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

    // The test client's command line as `uid` (no supplementary groups).
    std::vector<std::string> client_argv(uid_t uid, const std::string& mode, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                                         "--clear-groups", TEST_CLIENT, socket_.string(), mode};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The test client run as `uid`: its reply lines, or "closed".
    std::string client_as(uid_t uid, const std::vector<std::string>& args, const std::string& mode = "requests") {
        auto result = testing_support::run_command(client_argv(uid, mode, args));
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
        hand_to_client(dir);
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
    hand_to_client(own);
    ASSERT_FALSE(HasFatalFailure());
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
    EXPECT_TRUE(contains(helper_log(), " now runs \"/")) << helper_log();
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

// A local user at the helper's socket with hostile intent: forged and huge values for the
// log, floods of connections, trickled frames, a membership that ends mid-session, and links
// in place of the socket's directory.
class HostileLocal : public HelperAccess {
protected:
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::istringstream in(helper_log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // helper.log and its rotated files together.
    std::uintmax_t log_dir_bytes() {
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(log_)) bytes += entry.file_size();
        return bytes;
    }

    // One envelope on the open connection; its reply's inner text, or "closed".
    std::string envelope(const std::string& method, const std::string& dir, const std::string& json = "") {
        nlohmann::json frame = {{"id", next_id_++}, {"method", method}, {"config_dir", dir}};
        if (!json.empty()) frame["json"] = json;
        if (!desktop_helper_ipc::write_frame(client_, frame.dump())) return "closed";
        auto reply = desktop_helper_ipc::read_frame(client_);
        return reply ? nlohmann::json::parse(*reply).at("json").get<std::string>() : "closed";
    }
};

// A value with a line break can't start a line of its own, and a huge one is cut: every
// event that logs a client's directory (a session, a refused directory, an engine started in
// a real directory whose name holds a line break) writes one line under 1 KiB.
TEST_F(HostileLocal, ClientValuesInTheLogCanNotForgeLinesOrFillIt) {
    auto netns = NetNamespace::create("hostile");
    ASSERT_TRUE(netns) << netns.error().what();
    const std::string forged_line = "[2026-12-18 06:00:00.000000 +00:00] INFO [helper_service] forged";
    const std::string forged = "/x\n" + forged_line + " client accepted pid=1 uid=0";
    const std::string huge = "/" + std::string(7 * 1024 * 1024, 'h');
    const fs::path real = scratch_.path() / ("real\n" + forged_line);
    { ASSERT_TRUE(vpn_config::ConfigManager::open(real)); }
    ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
    ASSERT_FALSE(HasFatalFailure());

    for (const auto& dir : {forged, huge}) {
        EXPECT_EQ(envelope("open_session", dir), R"({"ok":true,"message":"session open"})");
        EXPECT_TRUE(contains(envelope("request", dir, R"({"command":"status"})"), "config_dir is not usable"));
    }
    EXPECT_TRUE(contains(envelope("request", real.string(), R"({"command":"set_system_proxy","enabled":true})"),
                         R"("ok":true)"))
        << helper_output();
    EXPECT_TRUE(contains(envelope("request", real.string(), R"({"command":"set_system_proxy","enabled":false})"),
                         R"("ok":true)"));
    expect_clean_exit();

    struct Case {
        std::string shown;                  // how the value's start is shown in the log
        std::vector<std::string> messages;  // the lines that name it, in order
    };
    const std::vector<Case> cases = {
        {R"("/x\n[2026-12-18 06:00:00.000000 +00:00] INFO [helper_service] forged client accepted)",
         {"helper session opened", "refused config_dir"}},
        {"\"/hhhh", {"helper session opened", "refused config_dir"}},
        {R"(real\n[2026-12-18 06:00:00.000000 +00:00] INFO [helper_service] forged)",
         {"ensure proxy runtime config_dir=", "config db initialized at"}},
    };
    EXPECT_LT(log_dir_bytes(), 64u * 1024u);
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("[2026-12-18 06:00:00")) << line;
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    }
    for (const auto& c : cases) {
        std::vector<std::string> naming;
        for (const auto& line : lines) {
            if (!contains(line, c.shown)) continue;
            for (const auto& message : c.messages) {
                if (contains(line, message)) naming.push_back(message);
            }
        }
        EXPECT_EQ(naming, c.messages) << c.shown << "\n" << helper_log().substr(0, 20000);
    }
    EXPECT_TRUE(contains(helper_log(), fmt::format("\"... ({} bytes)", huge.size()))) << helper_log().substr(0, 20000);
}

// Any local user may connect; 100,000 refused connections in a loop are logged summarised,
// so the log keeps what it held before them and stays small.
TEST_F(HostileLocal, AFloodOfRefusedConnectionsLeavesTheLogAsItWas) {
    auto netns = NetNamespace::create("hostile");
    ASSERT_TRUE(netns) << netns.error().what();
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return contains(helper_log(), "logger attached pid="); })) << helper_output();
    const std::string before = log_lines().front();

    constexpr long kConnections = 100'000;
    EXPECT_EQ(client_as(kOtherUid, {std::to_string(kConnections)}, "flood"), fmt::format("flooded {}\n", kConnections));
    // Every refusal is accounted for: logged in full or counted in a summary.
    const std::string refusal = fmt::format("refused a client: uid {} is neither root nor in the helper's group", kOtherUid);
    const std::regex summary(fmt::format("refused ([0-9]+) more clients of uid {} within 1 s", kOtherUid));
    long accounted = 0;
    EXPECT_TRUE(eventually([&] {
        accounted = 0;
        for (const auto& line : log_lines()) {
            std::smatch counted;
            if (contains(line, refusal)) ++accounted;
            if (std::regex_search(line, counted, summary)) accounted += std::stol(counted[1]);
        }
        return accounted == kConnections;
    })) << accounted;
    EXPECT_TRUE(helper_->running()) << helper_output();
    EXPECT_EQ(log_lines().front(), before);
    EXPECT_LT(log_dir_bytes(), 1024u * 1024u);
}

// A request must arrive whole within 10 s of its first byte, the first as well as a later
// one: a client that trickles its bytes can't hold the one session.
TEST_F(HostileLocal, ATrickledRequestIsClosed) {
    auto netns = NetNamespace::create("hostile");
    ASSERT_TRUE(netns) << netns.error().what();
    const std::string status = nlohmann::json({{"id", 99}, {"method", "request"}, {"config_dir", config_.string()},
                                               {"json", R"({"command":"status"})"}})
                                   .dump();
    const auto n = static_cast<std::uint32_t>(status.size());
    const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)} +
                              status;
    for (const bool after_a_request : {false, true}) {
        SCOPED_TRACE(after_a_request ? "a later request" : "the first request");
        start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
        ASSERT_FALSE(HasFatalFailure());
        if (after_a_request) {
            ASSERT_TRUE(command("status").ok);
        }
        // Half a second a byte: the whole frame would take close to a minute.
        std::size_t sent = 0;
        std::string answer;
        for (; sent < frame.size(); ++sent) {
            if (::send(client_, frame.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(500ms);
            pollfd closed{client_, POLLIN | POLLRDHUP, 0};
            if (::poll(&closed, 1, 0) == 1) {
                char byte = 0;
                if (::recv(client_, &byte, 1, 0) == 1) answer.push_back(byte);
                break;
            }
        }
        EXPECT_LT(sent, frame.size());
        EXPECT_EQ(answer, "");
        expect_clean_exit();
        EXPECT_TRUE(contains(helper_log(), "closed a client whose request did not arrive whole within 10 s"))
            << helper_log();
    }
}

// Membership is read again before each request: a user taken out of the group mid-session
// gets no answer from then on, and the session ends with its clean-up.
TEST_F(HostileLocal, LeavingTheGroupEndsTheSessionAtTheNextRequest) {
    auto netns = NetNamespace::create("hostile");
    ASSERT_TRUE(netns) << netns.error().what();
    const fs::path own = scratch_.path() / "own";
    fs::create_directories(own);
    hand_to_client(own);
    ASSERT_FALSE(HasFatalFailure());
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());
    add_to_helper_group("tarvo-client");
    ASSERT_FALSE(HasFatalFailure());

    const fs::path go = scratch_.path() / "go";
    const fs::path output = scratch_.path() / "client.out";
    auto client = ChildProcess::start(
        client_argv(kClientUid, "requests",
                    {own.string(), R"({"command":"status"})", "@wait=" + go.string(), R"({"command":"status"})"}),
        {.output_path = output.string()});
    ASSERT_TRUE(client) << client.error().what();
    auto printed = [&] { return testing_support::read_file(output).value_or(""); };
    ASSERT_TRUE(eventually([&] { return contains(printed(), "reply "); })) << printed() << helper_log();
    auto removed = in_helper({"sed", "-i", "/^tarvo-test:/d", "/etc/group"});
    ASSERT_EQ(removed.exit_code, 0) << removed.output;
    std::ofstream(go) << "";
    ASSERT_TRUE(client->wait_exit(60s));
    EXPECT_EQ(lines_starting(printed(), "reply ").size(), 1u) << printed();
    EXPECT_TRUE(printed().ends_with("closed\n")) << printed();
    auto exited = helper_->wait_exit(60s);
    ASSERT_TRUE(exited) << helper_output();
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0);
    EXPECT_TRUE(contains(helper_log(), fmt::format("uid {} is no longer in the helper's group", kClientUid)))
        << helper_log();
}

// Started by hand, the helper binds its socket only in a directory of root's that no one
// else may write, reached without links: another user's link, directory or writable
// directory where the socket's directory should be is refused, and nothing is unlinked or
// bound there; a missing directory is made.
TEST_F(HostileLocal, TheSocketDirectoryIsRootsAndReachedWithoutLinks) {
    auto netns = NetNamespace::create("hostile");
    ASSERT_TRUE(netns) << netns.error().what();
    const fs::path open_to_all = scratch_.path() / "tmp";
    fs::create_directories(open_to_all);
    ASSERT_EQ(::chmod(open_to_all.c_str(), 01777), 0);
    // A root-only directory holding a socket of its own, and one below it.
    const fs::path root_only = scratch_.path() / "root-only";
    fs::create_directories(root_only / "d");
    ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
    std::vector<std::pair<fs::path, int>> sentinels;
    for (const auto& dir : {root_only, root_only / "d"}) {
        const fs::path path = dir / "helper.sock";
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ASSERT_EQ(::listen(fd, 1), 0);
        sentinels.emplace_back(path, fd);
    }
    auto inode = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    std::vector<ino_t> sentinel_inodes;
    for (const auto& [path, fd] : sentinels) sentinel_inodes.push_back(inode(path));

    fs::create_symlink(root_only, open_to_all / "link");
    fs::create_symlink(root_only, open_to_all / "above");
    fs::create_directories(open_to_all / "theirs");
    ASSERT_EQ(::chown((open_to_all / "theirs").c_str(), kOtherUid, kOtherUid), 0);
    fs::create_directories(open_to_all / "writable");
    ASSERT_EQ(::chmod((open_to_all / "writable").c_str(), 0777), 0);
    struct Case {
        fs::path dir;
        std::string error;
    };
    const std::vector<Case> cases = {
        {open_to_all / "link", (open_to_all / "link").string() + " is a symbolic link"},
        {open_to_all / "above" / "d", (open_to_all / "above").string() + ": its path goes through a symbolic link"},
        {open_to_all / "theirs", (open_to_all / "theirs").string() + " is not owned by root"},
        {open_to_all / "writable", (open_to_all / "writable").string() + " is writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        launch_helper(*netns, {{"TARVO_HELPER_SOCKET", (c.dir / "helper.sock").string()}}, TEST_CLIENT);
        ASSERT_FALSE(HasFatalFailure());
        auto exited = helper_->wait_exit(30s);
        if (!exited) helper_->stop();
        EXPECT_TRUE(exited && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 1) << helper_output();
        EXPECT_TRUE(contains(helper_output(), "no listening socket: " + c.error)) << helper_output();
        EXPECT_FALSE(fs::exists(open_to_all / "theirs" / "helper.sock"));
        EXPECT_FALSE(fs::exists(open_to_all / "writable" / "helper.sock"));
        for (std::size_t i = 0; i < sentinels.size(); ++i) EXPECT_EQ(inode(sentinels[i].first), sentinel_inodes[i]);
    }
    for (const auto& [path, fd] : sentinels) ::close(fd);

    const fs::path fresh = open_to_all / "fresh";
    launch_helper(*netns, {{"TARVO_HELPER_SOCKET", (fresh / "helper.sock").string()}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return fs::exists(fresh / "helper.sock"); })) << helper_output();
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
}

// A field of /proc/<pid>/status or /proc/<pid>/io, the number after "<key>:".
std::uint64_t proc_field(const fs::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
    }
    ADD_FAILURE() << key << " is not in " << file;
    return 0;
}

// The client's store in memory: the helper process's peak resident size and what it has
// read, watched while the client user's test client waits between its requests.
class HelperStoreMemory : public HelperAccess {
protected:
    static constexpr const char* kProxyOn = R"({"command":"set_system_proxy","enabled":true})";
    static constexpr const char* kProxyOff = R"({"command":"set_system_proxy","enabled":false})";

    // VmHWM, in bytes.
    std::uint64_t helper_peak_bytes() {
        return proc_field(fmt::format("/proc/{}/status", helper_->pid()), "VmHWM") * 1024;
    }
    // rchar: every byte any thread of the helper got from read or pread, so far.
    std::uint64_t helper_bytes_read() { return proc_field(fmt::format("/proc/{}/io", helper_->pid()), "rchar"); }

    // A store in the client's own directory `name` whose no-proxy list is `entry`.
    fs::path client_store(const std::string& name, const std::string& entry) {
        const fs::path dir = scratch_.path() / name;
        auto store = vpn_config::ConfigManager::open(dir);
        EXPECT_TRUE(store && store->set_no_proxy_entries({entry})) << name;
        return dir;
    }

    // The test client as the client user in the background: it sends its requests up to each
    // `step(n)` and goes on when `go_on(n)` is called.
    void start_client(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"setpriv", fmt::format("--reuid={}", kClientUid),
                                         fmt::format("--regid={}", kClientUid), "--clear-groups", TEST_CLIENT,
                                         socket_.string(), "requests"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto started = ChildProcess::start(argv, {std::nullopt, client_output_.string(), {}});
        ASSERT_TRUE(started) << started.error().what();
        client_.emplace(std::move(*started));
    }
    std::string step(int n) const { return "@wait=" + (scratch_.path() / fmt::format("go-{}", n)).string(); }
    void go_on(int n) { std::ofstream(scratch_.path() / fmt::format("go-{}", n)); }

    std::vector<std::string> replies() {
        return lines_starting(testing_support::read_file(client_output_).value_or(""), "reply ");
    }
    // The first `n` replies, once they are all there.
    std::vector<std::string> replies(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return replies().size() >= n; }, 120s))
            << testing_support::read_file(client_output_).value_or("") << helper_output();
        auto all = replies();
        all.resize(n);
        return all;
    }

    // The client is done: it leaves and the helper exits clean.
    void finish() {
        ASSERT_TRUE(client_->wait_exit(60s)) << testing_support::read_file(client_output_).value_or("");
        expect_clean_exit();
    }

    std::optional<ChildProcess> client_;
    fs::path client_output_ = scratch_.path() / "client.out";
};

// A store far larger than any real one (2 GiB, sparse) is refused on its size alone: none of
// it is read into the helper's memory (its peak grows by far less than the limit; the
// sanitizer's own memory makes the peak itself no measure), and the reply gives the limit.
TEST_F(HelperStoreMemory, AnOversizedStoreIsRefusedBeforeItIsRead) {
    auto netns = NetNamespace::create("store");
    ASSERT_TRUE(netns) << netns.error().what();
    const fs::path huge = client_store("huge", "first.example");
    ASSERT_EQ(::truncate((huge / "vpn.db").c_str(), 2ll << 30), 0);
    hand_to_client(huge);
    ASSERT_FALSE(HasFatalFailure());
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());
    add_to_helper_group("tarvo-client");
    ASSERT_FALSE(HasFatalFailure());

    start_client({huge.string(), R"({"command":"status"})", step(0), kProxyOn, step(1)});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(contains(replies(1)[0], R"("ok":true)")) << replies(1)[0];
    const auto peak = helper_peak_bytes();
    go_on(0);
    EXPECT_EQ(replies(2)[1], fmt::format(R"({{"ok":false,"message":"Failed to start the local proxy engine: init )"
                                         R"(routing runtime failed: open db failed: {} is larger than {} bytes"}})",
                                         (huge / "vpn.db").string(), desktop_helper::kMaxStoreBytes));
    EXPECT_LT(helper_peak_bytes() - peak, 64u << 20);
    go_on(1);
    finish();
}

// A store at the limit costs the helper about its own size, once: its bytes are read into
// the one image SQLite reads in place, and not again while the file stays the same. Changed
// in place (same size) or replaced, it is read again and its new contents count.
TEST_F(HelperStoreMemory, AStoreAtTheLimitIsReadOnceUntilItChanges) {
    auto netns = NetNamespace::create("store");
    ASSERT_TRUE(netns) << netns.error().what();
    const fs::path warm_up = client_store("warm-up", "warm.example");
    const fs::path large = client_store("large", "first.example");
    const fs::path replacement = client_store("replacement", "third.example");
    {
        // Free pages up to just under the limit: a valid store of that size.
        auto db = vpn_config::sqlite::Connection::open((large / "vpn.db").string());
        ASSERT_TRUE(db);
        const auto room = desktop_helper::kMaxStoreBytes - fs::file_size(large / "vpn.db") - (256u << 10);
        ASSERT_TRUE(db->exec(fmt::format("CREATE TABLE pad (b BLOB); INSERT INTO pad VALUES (zeroblob({})); "
                                         "DROP TABLE pad;",
                                         room / 4096 * 4092)));
    }
    const auto size = fs::file_size(large / "vpn.db");
    ASSERT_LE(size, desktop_helper::kMaxStoreBytes);
    ASSERT_GT(size, desktop_helper::kMaxStoreBytes - (1u << 20));
    for (const auto& dir : {warm_up, large, replacement}) hand_to_client(dir);
    ASSERT_FALSE(HasFatalFailure());
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}}, TEST_CLIENT);
    ASSERT_FALSE(HasFatalFailure());
    add_to_helper_group("tarvo-client");
    ASSERT_FALSE(HasFatalFailure());

    // The engine is started and stopped once on a small store, so what follows is the store's.
    start_client({warm_up.string(), kProxyOn, kProxyOff, step(0), "@dir=" + large.string(), kProxyOn, step(1),
                  kProxyOn, step(2), kProxyOn, step(3), kProxyOn, step(4), kProxyOff});
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& reply : replies(2)) ASSERT_TRUE(contains(reply, R"("ok":true)")) << reply;
    auto peak = helper_peak_bytes();
    auto read = helper_bytes_read();
    auto grown = [&](std::uint64_t& last, std::uint64_t now) { return now - std::exchange(last, now); };
    const auto ignored_hosts = [&] { return gsetting("org.gnome.system.proxy", "ignore-hosts"); };

    // The engine and the no-proxy list both read the store: one read, one image.
    go_on(0);
    ASSERT_TRUE(contains(replies(3)[2], R"("ok":true)")) << replies(3)[2] << helper_output();
    EXPECT_EQ(ignored_hosts(), "['localhost', '127.0.0.0/8', '::1', 'first.example']\n");
    const auto first_read = grown(read, helper_bytes_read());
    EXPECT_GE(first_read, size);
    EXPECT_LT(first_read, size + size / 4);
    EXPECT_LT(grown(peak, helper_peak_bytes()), size + size / 2);

    // Unchanged: nothing of it is read again, and the helper's memory doesn't grow.
    go_on(1);
    ASSERT_TRUE(contains(replies(4)[3], R"("ok":true)")) << replies(4)[3];
    EXPECT_LT(grown(read, helper_bytes_read()), size / 4);
    EXPECT_LT(grown(peak, helper_peak_bytes()), size / 4);

    // Changed in place by SQLite, the size the same: read again.
    {
        auto store = vpn_config::ConfigManager::open(large);
        ASSERT_TRUE(store && store->set_no_proxy_entries({"second.example"}));
    }
    ASSERT_EQ(fs::file_size(large / "vpn.db"), size);
    go_on(2);
    ASSERT_TRUE(contains(replies(5)[4], R"("ok":true)")) << replies(5)[4];
    EXPECT_EQ(ignored_hosts(), "['localhost', '127.0.0.0/8', '::1', 'second.example']\n");
    EXPECT_GE(grown(read, helper_bytes_read()), size);

    // Replaced by another file: that one is read.
    fs::rename(replacement / "vpn.db", large / "vpn.db");
    go_on(3);
    ASSERT_TRUE(contains(replies(6)[5], R"("ok":true)")) << replies(6)[5];
    EXPECT_EQ(ignored_hosts(), "['localhost', '127.0.0.0/8', '::1', 'third.example']\n");

    go_on(4);
    EXPECT_TRUE(contains(replies(7)[6], R"("message":"System proxy cleared")")) << replies(7)[6];
    finish();
}

}  // namespace
}  // namespace helper_service
