#pragma once
// The helper daemon end to end, as the application drives it: started inside a network
// namespace with /run, /etc and /var of its own (a private bind and overlays, so the
// journal, resolv.conf and everything else it changes stay in the test's scratch
// directory), its desktop proxy settings in a GSettings keyfile store, and driven over its
// socket with JSON by the test process, which is the allowed client (or by the test client
// program, run as another user). Shared by the end-to-end test programs.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_helper_ipc/frame.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "engine_test_peers.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace helper_service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::HelperStatus;
using testing_support::ChildProcess;
using testing_support::NetNamespace;
using vpn_stack::engine_test::EnginePeers;

inline constexpr std::uint16_t kLocalProxyPort = 1289;
inline constexpr std::int64_t kDirectProxyId = 1;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether 127.0.0.1:port can be bound in the calling thread's namespace now.
inline bool port_is_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

inline bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

inline std::string read_exactly(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
}

inline std::string read_header(int fd) {
    std::string out;
    char c = 0;
    while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
    return out;
}

class HelperEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root (CI runs as root)";
        if (auto reason = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *reason;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
        for (const char* program : {"gsettings", "nsenter", "curl", "dig", "dnsmasq", "ss-server", "obfs-server",
                                    "trojan", "python3", "openssl"}) {
            if (!testing_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        for (const auto& dir : {config_, run_, etc_upper_, etc_work_, var_upper_, var_work_, proxy_settings_, log_}) {
            fs::create_directories(dir);
        }
        ::chmod(config_.c_str(), 0700);
    }

    void TearDown() override {
        disconnect();
        if (helper_) helper_->stop();
    }

    // The user's store: the three proxies of the peers, a rule set per proxy, Final direct.
    void write_store(const EnginePeers& peers, const std::string& ss_suffix, const std::string& trojan_domain) {
        auto store = vpn_config::ConfigManager::open(config_);
        ASSERT_TRUE(store) << store.error().message;
        auto ss = store->add_ss_url("ss", peers.ss_link());
        auto trojan = store->add_trojan_url("trojan", peers.trojan_link());
        // The same server on a port where nothing listens: its latency test fails.
        std::string dead_link = peers.ss_link();
        dead_link.replace(dead_link.rfind(':'), std::string::npos, ":9#dead");
        auto dead = store->add_ss_url("dead", dead_link);
        ASSERT_TRUE(ss && trojan && dead) << (ss ? "" : ss.error().message) << (trojan ? "" : trojan.error().message)
                                          << (dead ? "" : dead.error().message);
        ids_ = {{"ss", *ss}, {"trojan", *trojan}, {"dead", *dead}};
        auto ss_set = store->add_ruleset("SsSet");
        auto trojan_set = store->add_ruleset("TrojanSet");
        ASSERT_TRUE(ss_set && trojan_set);
        ASSERT_TRUE(store->add_custom_rule(*ss_set, vpn_config::RuleType::DomainSuffix, ss_suffix));
        ASSERT_TRUE(store->add_custom_rule(*trojan_set, vpn_config::RuleType::Domain, trojan_domain));
        ASSERT_TRUE(store->set_selection(*ss_set, *ss));
        ASSERT_TRUE(store->set_selection(*trojan_set, *trojan));
        auto rulesets = store->list_rulesets();
        ASSERT_TRUE(rulesets);
        auto final_set = std::find_if(rulesets->begin(), rulesets->end(), [](const auto& r) { return r.name == "Final"; });
        ASSERT_NE(final_set, rulesets->end());
        ASSERT_TRUE(store->set_selection(final_set->id, kDirectProxyId));
        ASSERT_TRUE(store->set_no_proxy_entries({"localhost", "*.lan"}));
    }

    // The shell words that give a program in `netns` its own machine: /run bound to `run`,
    // /etc and /var under overlays whose writes land in scratch (the journal on /var/lib
    // survives an emulated reboot, /run does not), so the machine's own files never change.
    std::string machine_setup(const fs::path& run) const {
        return fmt::format(
            "mount --bind {} /run && mount -t overlay overlay -o lowerdir=/etc,upperdir={},workdir={} /etc && "
            "mount -t overlay overlay -o lowerdir=/var,upperdir={},workdir={} /var && exec \"$0\" \"$@\"",
            run.string(), etc_upper_.string(), etc_work_.string(), var_upper_.string(), var_work_.string());
    }

    // The helper in `netns` with its own machine, started and not waited for; `client` is the
    // program it serves. Settings in `env` win over the rig's.
    void launch_helper(const NetNamespace& netns, std::map<std::string, std::string> env, const std::string& client) {
        const std::string setup = machine_setup(run_);
        env.insert({{"TARVO_HELPER_SOCKET", socket_.string()},
                    {"TARVO_HELPER_CLIENT", client},
                    {"TARVO_HELPER_GROUP", "4242"},
                    {"TARVO_HELPER_LOG_DIR", log_.string()},
                    {"TARVO_HELPER_PROXY_SETTINGS", proxy_settings_.string()},
                    {"VPN_STACK_WORKER_THREADS", "2"}});
        testing_support::ProcessOptions options{netns.name(), output_.string(), std::move(env)};
        auto started = ChildProcess::start({"sh", "-c", setup, HELPER_PROGRAM}, options);
        ASSERT_TRUE(started) << started.error().what();
        helper_.emplace(std::move(*started));
    }

    // The helper in `netns` with its own machine, once it listens; `client` is the program it
    // serves (this test program, connected as `client_`, by default).
    void start_helper(const NetNamespace& netns, std::map<std::string, std::string> env,
                      const std::string& client = fs::read_symlink("/proc/self/exe").string()) {
        launch_helper(netns, std::move(env), client);
        ASSERT_FALSE(HasFatalFailure());
        if (client == fs::read_symlink("/proc/self/exe").string()) {
            ASSERT_TRUE(eventually([&] { return connect_client(); })) << helper_output();
        } else {
            ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << helper_output();
        }
    }

    // The machine went down with the helper killed and came up again: /run is empty, the
    // journal on /var/lib is still there, and the package's boot unit runs.
    testing_support::CommandResult boot_unit_after_reboot(const NetNamespace& netns) {
        const fs::path fresh_run = scratch_.path() / fmt::format("run-after-boot-{}", boots_++);
        fs::create_directories(fresh_run);
        auto result = testing_support::run_command(
            {"sh", "-c", machine_setup(fresh_run), HELPER_PROGRAM, "--undo-machine-changes"}, netns.name());
        return result ? *result : testing_support::CommandResult{-1, result.error().message};
    }

    fs::path journal_file() const { return var_upper_ / "lib" / "tarvo" / "system-changes.json"; }

    bool connect_client() {
        if (!fs::exists(socket_)) return false;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        client_ = fd;
        return true;
    }

    // One request over the socket; a transport failure comes back as a failed reply naming it.
    HelperResponse ask(const std::string& request) {
        nlohmann::json envelope = {{"id", next_id_}, {"method", "request"}, {"config_dir", config_.string()},
                                   {"json", request}};
        const int id = next_id_++;
        if (!desktop_helper_ipc::write_frame(client_, envelope.dump())) return HelperResponse::failure("transport: write failed");
        auto frame = desktop_helper_ipc::read_frame(client_);
        if (!frame) return HelperResponse::failure("transport: " + frame.error().text());
        auto reply = nlohmann::json::parse(*frame);
        EXPECT_EQ(reply.at("id"), id);
        auto decoded = desktop_helper_ipc::read_response(reply.at("json").get<std::string>());
        if (!decoded) return HelperResponse::failure("undecodable reply: " + decoded.error().message);
        return *decoded;
    }

    HelperResponse command(const std::string& name) { return ask(fmt::format(R"({{"command":"{}"}})", name)); }

    void disconnect() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

    // The client leaves: the helper undoes everything and exits 0.
    void expect_clean_exit() {
        disconnect();
        ASSERT_TRUE(helper_);
        auto status = helper_->wait_exit(60s);
        ASSERT_TRUE(status) << "the helper kept running\n" << helper_output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << helper_output();
        EXPECT_FALSE(fs::exists(journal_file())) << "changes left in the journal:\n"
                                                 << testing_support::read_file(journal_file()).value_or("");
    }

    std::string gsetting(const std::string& schema, const std::string& key) {
        auto result = testing_support::run_command(
            {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + proxy_settings_.string(),
             "XDG_CONFIG_HOME=" + proxy_settings_.string(), "GSETTINGS_BACKEND=keyfile", "gsettings", "get", schema,
             key});
        return result ? result->output : result.error().message;
    }

    // A command in the helper's network and mount namespaces (its resolv.conf, its routes).
    testing_support::CommandResult in_helper(const std::vector<std::string>& argv) {
        std::vector<std::string> full{"nsenter", "-t", std::to_string(helper_->pid()), "-n", "-m"};
        full.insert(full.end(), argv.begin(), argv.end());
        auto result = testing_support::run_command(full);
        return result ? *result : testing_support::CommandResult{-1, result.error().message};
    }

    std::string helper_output() { return testing_support::read_file(output_).value_or(""); }

    testing_support::TempDir scratch_;
    fs::path config_ = scratch_.path() / "config";
    fs::path run_ = scratch_.path() / "run";
    fs::path etc_upper_ = scratch_.path() / "etc-upper";
    fs::path etc_work_ = scratch_.path() / "etc-work";
    fs::path var_upper_ = scratch_.path() / "var-upper";
    fs::path var_work_ = scratch_.path() / "var-work";
    int boots_ = 0;
    fs::path proxy_settings_ = scratch_.path() / "desktop";
    fs::path log_ = scratch_.path() / "log";
    fs::path socket_ = scratch_.path() / "helper.sock";
    fs::path output_ = scratch_.path() / "helper.out";
    std::optional<ChildProcess> helper_;
    int client_ = -1;
    int next_id_ = 1;
    std::map<std::string, std::int64_t> ids_;
};

inline const HelperStatus kIdle{false, false, false, std::nullopt};
inline const HelperStatus kLocalProxy{false, true, true, std::nullopt};


}  // namespace helper_service
