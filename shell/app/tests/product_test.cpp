// The product as a user runs it: TarvoShell on a virtual display, the real root helper
// served by scripts/serve-helper (what scripts/run does where systemd is not the init:
// systemd-socket-activate in a loop) and started when the program first connects, its engine reaching
// real peers (Shadowsocks behind simple-obfs, trojan, the Hysteria2 test server, an HTTP
// origin and dnsmasq) on the far side of a veth, and a real browser loading pages. The
// window is driven with pointer clicks and key presses through xdotool, at places read
// from its accessibility tree, which is also where the test reads what the window shows.
//
// "The machine" is a network namespace with an upstream (helper_rig.hpp's uplink rig) and a
// mount namespace held by one idle process: /run bound to scratch, overlays on /etc and
// /var. The helper, the program and the browser all run inside it, so everything they change
// lands in the test's scratch directory. Its /run has no systemd/system: systemd is not the
// init there, so the program asks no systemctl and finds the helper by its listening socket.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "helper_rig.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "testing_support/chromium.hpp"
#include "testing_support/virtual_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper_service::contains;
using helper_service::eventually;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::run_command;
using vpn_stack::engine_test::EnginePeers;

constexpr const char* kDebianPython = "/usr/bin/python3";
// The helper's socket where the package's socket unit puts it (the machine's /run is the
// test's run_ directory).
constexpr const char* kSocket = "/run/fenwa.lumoth.Tarvo/helper.sock";

// One object of the window's accessibility tree, in document order.
struct Accessible {
    int depth = 0;
    std::string role;
    int x = 0, y = 0, width = 0, height = 0;
    std::string text;
};

// One route of the profile: the name the browser asks for, the exit the rules give it and the
// rule set whose rule matched it.
struct Route {
    std::string host;
    std::string exit;     // the proxy's name in the profile, or the store's own "Direct"
    std::string ruleset;  // the import's "Surge: {policy}", or "Final" where no rule matched
};

// The test's screen reader: accessible_tree.py kept running, asked for a program's objects.
class ScreenReader {
public:
    ScreenReader() = default;
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    ~ScreenReader() {
        if (to_ != nullptr) std::fclose(to_);  // its input ends: it exits
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // The objects' lines, or an error text; started on first use.
    common::Result<std::string> objects_of(pid_t program) {
        if (pid_ <= 0) {
            if (auto started = start(); !started) return std::unexpected(started.error());
        }
        if (std::fprintf(to_, "%d\n", static_cast<int>(program)) < 0 || std::fflush(to_) != 0) {
            return common::fail("the screen reader is gone");
        }
        std::string out;
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t got = 0;
        while ((got = ::getline(&line, &capacity, from_)) > 0) {
            if (std::string_view(line, static_cast<std::size_t>(got)) == "\x1e\n") break;
            out.append(line, static_cast<std::size_t>(got));
        }
        std::free(line);
        if (got <= 0) return common::fail("the screen reader stopped answering");
        return out;
    }

private:
    common::Result<void> start() {
        int to[2];
        int from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return common::fail("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        const std::string script = TARVO_TEST_DATA_DIR "/tests/accessible_tree.py";
        char* argv[] = {const_cast<char*>(kDebianPython), const_cast<char*>(script.c_str()), nullptr};
        const int spawned = ::posix_spawn(&pid_, kDebianPython, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        to_ = ::fdopen(to[1], "w");
        from_ = ::fdopen(from[0], "r");
        if (spawned != 0) {
            pid_ = -1;
            return common::fail("cannot start the screen reader");
        }
        return {};
    }

    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

class ProductEndToEnd : public helper_service::HelperEndToEnd {
protected:
    void SetUp() override {
        // The desktop's bus starts the accessibility bus: its socket goes to a runtime
        // directory (a path, which every network namespace reaches), not an abstract name.
        fs::create_directories(xdg_runtime_);
        ::chmod(xdg_runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", xdg_runtime_.c_str(), 1);
        HelperEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* program : {"systemd-socket-activate", "bash", "chromium", "ip"}) {
            if (!testing_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        if (auto missing = testing_support::VirtualDesktop::missing_programs()) GTEST_SKIP() << *missing;
        if (!fs::exists("/usr/libexec/at-spi-bus-launcher")) GTEST_SKIP() << "at-spi2-core is not installed";
        auto atspi = run_command({kDebianPython, "-c", "import gi; gi.require_version('Atspi', '2.0'); "
                                                       "from gi.repository import Atspi, Gdk"});
        if (!atspi || atspi->exit_code != 0) {
            GTEST_SKIP() << kDebianPython << " has no accessibility bindings (gir1.2-atspi-2.0, python3-gi)";
        }
        fs::create_directories(shots_);
        for (const auto& dir : {home_ / ".config", home_ / ".local/share", home_ / ".cache", app_runtime_, app_tmp_}) {
            fs::create_directories(dir);
        }
        ::chmod(app_runtime_.c_str(), 0700);
    }

    void TearDown() override {
        if (app_) app_->stop();
        if (helper_) helper_->stop();
        helper_.reset();
        machine_.reset();
        HelperEndToEnd::TearDown();
    }

    // ---- the machine ----

    // The idle process that holds the machine's mounts, in the rig's engine namespace.
    void start_machine(const testing_support::NetNamespace& netns) {
        fs::create_directories(socket_in_run_.parent_path());
        ::chmod(socket_in_run_.parent_path().c_str(), 0755);
        auto started = ChildProcess::start({"sh", "-c", machine_setup(run_), "sleep", "infinity"},
                                           {netns.name(), (scratch_.path() / "machine.out").string(), {}});
        ASSERT_TRUE(started) << started.error().what();
        machine_.emplace(std::move(*started));
        // Ready once its /etc is the overlay.
        ASSERT_TRUE(eventually([&] {
            return fs::exists(machine_root() / "etc") &&
                   run_command({"nsenter", "-t", std::to_string(machine_->pid()), "-m", "sh", "-c",
                                "grep -q ' /etc overlay ' /proc/self/mounts"})
                           .value_or(testing_support::CommandResult{})
                           .exit_code == 0;
        })) << read_file(scratch_.path() / "machine.out").value_or("");
    }

    fs::path machine_root() const { return fs::path("/proc") / std::to_string(machine_->pid()) / "root"; }

    std::vector<std::string> in_machine(std::vector<std::string> argv) const {
        std::vector<std::string> full{"nsenter", "-t", std::to_string(machine_->pid()), "-n", "-m", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    testing_support::CommandResult machine_run(const std::vector<std::string>& argv) const {
        auto result = run_command(in_machine(argv));
        return result ? *result : testing_support::CommandResult{-1, result.error().message};
    }

    // What scripts/run does where systemd is not the init, by its own script: the helper's
    // socket listens (0666, as the package's unit makes it), a connection starts the helper,
    // and once that helper ends the socket listens again for the next one.
    void serve_helper() {
        std::vector<std::string> argv = {"bash", TARVO_SOURCE_DIR "/scripts/serve-helper", kSocket, HELPER_PROGRAM,
                                         "TARVO_HELPER_CLIENT=" TARVO_SHELL_PROGRAM,
                                         "TARVO_HELPER_GROUP=4242",
                                         "TARVO_HELPER_PROXY_SETTINGS=" + proxy_settings_.string(),
                                         fmt::format("VPN_STACK_DNS_SERVERS={}:{}", kServer, peers_->dns_port),
                                         fmt::format("VPN_STACK_URL_TEST_URL=http://{}:{}/hello", kServer, peers_->origin_port),
                                         "VPN_STACK_WORKER_THREADS=2",
                                         "SSL_CERT_FILE=" + peers_->ca_file.string()};
        if (const char* asan = std::getenv("ASAN_OPTIONS")) argv.push_back(std::string("ASAN_OPTIONS=") + asan);
        auto started = ChildProcess::start(in_machine(argv), {std::nullopt, output_.string(), {}});
        ASSERT_TRUE(started) << started.error().what();
        helper_.emplace(std::move(*started));
        ASSERT_TRUE(eventually([&] { return fs::exists(socket_in_run_); })) << helper_output();
    }

    // The helper serving the program now: the loop's child once the activator has handed the
    // socket over and become the helper.
    std::optional<pid_t> served_helper() const {
        const std::string loop = std::to_string(helper_->pid());
        std::istringstream children(read_file(fs::path("/proc") / loop / "task" / loop / "children").value_or(""));
        for (pid_t child = 0; children >> child;) {
            std::error_code error;
            if (fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", error) == HELPER_PROGRAM) return child;
        }
        return std::nullopt;
    }

    // The exit statuses of the helpers that have ended, as the loop reported them.
    std::vector<int> helper_exits() {
        static const std::regex exited(R"(serve-helper: the helper exited with status (\d+))");
        std::vector<int> out;
        const std::string text = helper_output();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), exited); it != std::sregex_iterator(); ++it) {
            out.push_back(std::stoi((*it)[1]));
        }
        return out;
    }

    // What the helper may change, as the machine sees it: every file its /etc and /var
    // overlays hold (the helper's own log left out) and every file in its /run (its socket
    // left out), read through the machine's mounts; the desktop proxy settings as the desktop
    // reads them; routes, rules, links and addresses.
    std::map<std::string, std::string> machine_state() const {
        std::map<std::string, std::string> state;
        auto add_tree = [&](const std::string& label, const fs::path& dir, const fs::path& read_from,
                            const fs::path& skip) {
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
                 it.increment(error)) {
                const fs::path path = it->path();
                if (path == skip || path.string().starts_with(skip.string() + "/")) continue;
                if (it->is_directory()) continue;
                const fs::path relative = fs::relative(path, dir);
                state[label + "/" + relative.string()] = describe(read_from / relative);
            }
        };
        add_tree("etc", etc_upper_, machine_root() / "etc", {});
        add_tree("var", var_upper_, machine_root() / "var", var_upper_ / "log" / "fenwa.lumoth.Tarvo");
        add_tree("run", run_, run_, socket_in_run_);
        auto settings = run_command({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + proxy_settings_.string(),
                                     "XDG_CONFIG_HOME=" + proxy_settings_.string(), "GSETTINGS_BACKEND=keyfile",
                                     "gsettings", "list-recursively", "org.gnome.system.proxy"});
        state["desktop proxy settings"] = settings ? settings->output : settings.error().message;
        for (const auto& [name, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"routes", {"ip", "-4", "route", "show", "table", "all"}},
                 {"rules", {"ip", "-4", "rule", "show"}},
                 {"links", {"ip", "-o", "link", "show"}},
                 {"addresses", {"ip", "-o", "-4", "address", "show"}}}) {
            state[name] = machine_run(argv).output;
        }
        return state;
    }

    // A file's bytes, a symlink's target, or what else stands there.
    static std::string describe(const fs::path& path) {
        std::error_code error;
        if (fs::is_symlink(path, error)) return "link " + fs::read_symlink(path, error).string();
        if (!fs::exists(path, error)) return "<absent>";
        if (!fs::is_regular_file(path, error)) return "<special>";
        return read_file(path).value_or("<unreadable>");
    }

    // The machine as it was: a file that appeared in an overlay holds what the machine's own
    // file below it holds (it was copied up and written back).
    void expect_machine_as(const std::map<std::string, std::string>& before, const std::string& when) {
        const auto now = machine_state();
        for (const auto& [key, value] : now) {
            std::string was;
            if (auto it = before.find(key); it != before.end()) {
                was = it->second;
            } else if (key.starts_with("etc/") || key.starts_with("var/")) {
                was = describe(fs::path("/") / key);
            } else {
                was = "<absent>";
            }
            EXPECT_EQ(value, was) << when << ": " << key;
        }
        for (const auto& [key, value] : before) {
            EXPECT_TRUE(now.contains(key)) << when << ": " << key << " is gone";
        }
    }

    // ---- the program and its window ----

    void start_app() {
        std::map<std::string, std::string> env = {
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_RUNTIME_DIR", app_runtime_.string()},
            {"TMPDIR", app_tmp_.string()},
            // The update check stays on this machine: nothing listens there.
            {"ZEV_UPDATE_URL", "https://127.0.0.1:1/latest/linux/update.json"},
            {"LSAN_OPTIONS", "suppressions=" TARVO_TEST_DATA_DIR "/tests/lsan.supp"},
            {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" TARVO_TEST_DATA_DIR "/tests/ubsan.supp"},
        };
        auto started = ChildProcess::start(in_machine({TARVO_SHELL_PROGRAM}),
                                           {std::nullopt, (scratch_.path() / "app.out").string(), env});
        ASSERT_TRUE(started) << started.error().what();
        app_.emplace(std::move(*started));
        ASSERT_TRUE(wait_for("the window", [](const Accessible& a) { return a.text == "Zev VPN"; }, 90s)) << app_output();
    }

    std::string app_output() { return read_file(scratch_.path() / "app.out").value_or(""); }
    std::string helper_log() { return read_file(machine_root() / "var/log/fenwa.lumoth.Tarvo/helper.log").value_or(""); }

    // The window as a screen reader sees it.
    std::vector<Accessible> tree() {
        auto dumped = reader_.objects_of(app_->pid());
        std::vector<Accessible> out;
        if (!dumped) return out;
        std::istringstream lines(*dumped);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (int i = 0; i < 3; ++i) {
                const auto tab = line.find('\t', start);
                if (tab == std::string::npos) break;
                fields.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            if (fields.size() != 3) continue;
            Accessible a;
            a.depth = std::atoi(fields[0].c_str());
            a.role = fields[1];
            std::sscanf(fields[2].c_str(), "%d,%d,%d,%d", &a.x, &a.y, &a.width, &a.height);
            a.text = line.substr(start);
            out.push_back(std::move(a));
        }
        last_tree_ = out;
        return out;
    }

    std::string last_tree_text() const {
        std::string text;
        for (const auto& a : last_tree_) {
            text += fmt::format("{}{} [{}] {},{} {}x{}\n", std::string(a.depth, ' '), a.text, a.role, a.x, a.y, a.width, a.height);
        }
        return text;
    }

    // The first object that `match` takes.
    std::optional<Accessible> find(const std::function<bool(const Accessible&)>& match) {
        for (const auto& a : tree()) {
            if (match(a)) return a;
        }
        return std::nullopt;
    }

    ::testing::AssertionResult wait_for(const std::string& what, const std::function<bool(const Accessible&)>& match,
                                        std::chrono::milliseconds limit = 30s) {
        if (eventually([&] { return find(match).has_value(); }, limit)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the window never showed " << what << "; it showed:\n" << last_tree_text();
    }

    static std::function<bool(const Accessible&)> text_is(const std::string& text) {
        return [text](const Accessible& a) { return a.text == text && a.width > 0; };
    }
    // An object showing `text`, or a button that starts with it: a button's text is all of
    // its content, its parts joined by spaces.
    static std::function<bool(const Accessible&)> shows(const std::string& text) {
        return [text](const Accessible& a) {
            return a.width > 0 && (a.text == text || (a.role == "push button" && a.text.starts_with(text + " ")));
        };
    }
    static std::function<bool(const Accessible&)> containing(const std::string& text) {
        return [text](const Accessible& a) { return a.width > 0 && contains(a.text, text); };
    }

    // A pointer click at the centre of the first object `match` takes, once it is there.
    using Point = std::pair<int, int>;
    static Point centre(const Accessible& a) { return {a.x + a.width / 2, a.y + a.height / 2}; }

    using Pick = std::function<std::optional<Accessible>(const std::vector<Accessible>&)>;
    ::testing::AssertionResult click(const std::string& what, const Pick& pick, const std::function<Point(const Accessible&)>& where = centre) {
        // Where it stays put: entrance animations and sliding panels have ended.
        std::optional<Accessible> target;
        std::optional<Accessible> before;
        eventually([&] {
            before = target;
            target = pick(tree());
            return target && before && target->x == before->x && target->y == before->y &&
                   target->width == before->width && target->height == before->height;
        });
        if (!target) return ::testing::AssertionFailure() << "nothing to click for " << what << "; the window showed:\n" << last_tree_text();
        const auto [x, y] = where(*target);
        auto clicked = run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        if (!clicked || clicked->exit_code != 0) return ::testing::AssertionFailure() << "xdotool failed on " << what;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult click(const std::string& what, const std::function<bool(const Accessible&)>& match,
                                     const std::function<Point(const Accessible&)>& where = centre) {
        return click(what, Pick([match](const std::vector<Accessible>& objects) {
                         auto at = std::find_if(objects.begin(), objects.end(), match);
                         return at == objects.end() ? std::nullopt : std::optional(*at);
                     }),
                     where);
    }
    ::testing::AssertionResult click(const std::string& text) { return click(text, shows(text)); }

    // The first push button without text after the object showing `label` (a row's switch).
    ::testing::AssertionResult click_switch_of(const std::string& label) {
        return click(label + "'s switch", [shown = shows(label)](const std::vector<Accessible>& objects) {
            auto at = std::find_if(objects.begin(), objects.end(), shown);
            at = std::find_if(at, objects.end(), [](const Accessible& a) {
                return a.role == "push button" && a.text.empty() && a.width > 0;
            });
            return at == objects.end() ? std::nullopt : std::optional(*at);
        });
    }

    // A click on a rule set's exit chip. The chip is a button inside the row's button, which
    // a screen reader sees as one object, so the click goes where the row's layout puts it:
    // the row's right padding (20 px), its chevron (about 8 px) and a 12 px gap, then the
    // chip, at least 45 px wide.
    ::testing::AssertionResult click_exit_chip(const std::string& ruleset) {
        return click(ruleset + "'s exit chip", shows(ruleset), [](const Accessible& row) {
            return std::pair{row.x + row.width - 55, row.y + row.height / 2};
        });
    }

    // Key presses into the focused field.
    void type(const std::string& text) {
        auto typed = run_command({"xdotool", "type", "--delay", "5", text});
        ASSERT_TRUE(typed && typed->exit_code == 0) << (typed ? typed->output : typed.error().message);
    }

    // `text` typed into the entry `field` picks, as a person would: click it, type, and look.
    // A page still settling under load can take the focus from a field that was clicked a
    // moment too early, and the keys after that go nowhere; then the field is cleared and
    // typed into once more.
    void fill(const std::string& what, const std::function<bool(const Accessible&)>& field, const std::string& text) {
        const auto holds_text = [&](const Accessible& a) { return a.role == "entry" && a.text == text; };
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_TRUE(click(what, field));
            if (attempt > 0) {
                auto cleared = run_command({"xdotool", "key", "ctrl+a", "BackSpace"});
                ASSERT_TRUE(cleared && cleared->exit_code == 0);
            }
            type(text);
            ASSERT_FALSE(HasFatalFailure());
            if (wait_for(what + " holding the typed text", holds_text, 10s)) return;
        }
        ASSERT_TRUE(wait_for(what + " holding the typed text", holds_text));
    }

    // Ctrl+Q in the window; the program ends with status 0.
    void quit_app() {
        auto window = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Zev VPN$"});
        ASSERT_TRUE(window && window->exit_code == 0) << "no window to quit";
        const std::string id = window->output.substr(0, window->output.find('\n'));
        auto keyed = run_command({"sh", "-c", "xdotool windowfocus --sync " + id + " && xdotool key ctrl+q"});
        ASSERT_TRUE(keyed && keyed->exit_code == 0) << (keyed ? keyed->output : "");
        auto status = app_->wait_exit(60s);
        ASSERT_TRUE(status) << "the program kept running\n" << app_output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << app_output();
        app_.reset();
    }

    // A text matched as itself inside a regular expression.
    static std::string literal(const std::string& text) {
        static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
        return std::regex_replace(text, special, R"(\$&)");
    }

    static std::string unquoted(std::string value) {
        while (!value.empty() && (value.back() == '\n' || value.back() == '\'')) value.pop_back();
        if (!value.empty() && value.front() == '\'') value.erase(0, 1);
        return value;
    }

    // The traffic tab lists a connection to each route's page with its rule set, its exit and a
    // byte count above zero.
    void expect_connections_listed(const std::vector<Route>& routes, const std::string& mode) {
        ASSERT_TRUE(click("流量"));
        // A row is one button: "<host>:<port> <rule set> · <exit> · <bytes> <age>".
        std::map<std::string, std::string> seen;
        const bool all = eventually([&] {
            seen.clear();
            for (const auto& a : tree()) {
                for (const auto& route : routes) {
                    const std::regex row(fmt::format(R"({}:{} {} · {} · ([0-9.]+) (B|KB|MB)( .*)?)",
                                                     literal(route.host), peers_->origin_port,
                                                     literal(route.ruleset), literal(route.exit)));
                    std::smatch m;
                    if (a.role == "push button" && std::regex_match(a.text, m, row) && std::stod(m[1]) > 0) {
                        seen[route.host] = a.text;
                    }
                }
            }
            return seen.size() == routes.size();
        });
        screenshot("connections-" + mode);
        EXPECT_TRUE(all) << mode << ": the traffic tab showed\n" << last_tree_text();
        for (const auto& [host, line] : seen) std::cout << mode << ": " << line << "\n";
    }

    // A picture of the whole display, for a person to look at.
    void screenshot(const std::string& name) {
        const fs::path png = shots_ / fmt::format("{:02}-{}.png", ++shot_number_, name);
        auto shot = run_command({kDebianPython, "-c",
                                 "import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                                 "w = Gdk.get_default_root_window(); "
                                 "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height())"
                                 ".savev(sys.argv[1], 'png', [], [])",
                                 png.string()});
        EXPECT_TRUE(shot && shot->exit_code == 0) << png << (shot ? shot->output : "");
    }

    // ---- the browser ----

    // Headless Chromium in the machine loads http://<host>:<origin>/page/<mode> for each
    // route, the browsers side by side; each page's DOM comes back, and a screenshot of it
    // lands beside the window's. `proxy` empty: no proxy setting at all. Chromium's own
    // services (component updates, sign-in) are names that do not exist on this machine.
    std::map<std::string, std::string> browse(const std::vector<Route>& routes, const std::string& mode,
                                              const std::string& proxy) {
        std::vector<std::pair<std::string, ChildProcess>> browsers;
        for (const auto& route : routes) {
            const std::string url = fmt::format("http://{}:{}/page/{}", route.host, peers_->origin_port, mode);
            const fs::path profile = scratch_.path() / fmt::format("chromium-{}-{}", mode, route.host);
            const fs::path png = shots_ / fmt::format("{:02}-chromium-{}-{}.png", ++shot_number_, mode, route.host);
            std::vector<std::string> argv = {
                "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-client-side-phishing-detection", "--disable-domain-reliability",
                "--no-default-browser-check", "--disable-breakpad", "--no-pings", "--password-store=basic",
                "--host-resolver-rules=MAP *.google.com ~NOTFOUND, MAP *.googleapis.com ~NOTFOUND",
                "--window-size=640,200", "--user-data-dir=" + profile.string(), "--screenshot=" + png.string(),
                "--dump-dom"};
            if (!proxy.empty()) {
                argv.push_back("--proxy-server=" + proxy);
                argv.push_back("--proxy-bypass-list=*.google.com;*.googleapis.com");
            }
            argv.push_back(url);
            auto started = ChildProcess::start(in_machine(argv), {std::nullopt, (profile.string() + ".out"), {}});
            EXPECT_TRUE(started) << started.error().what();
            if (started) browsers.emplace_back(route.host, std::move(*started));
        }
        std::map<std::string, std::string> doms;
        for (auto& [host, browser] : browsers) {
            EXPECT_TRUE(browser.wait_exit(90s)) << host << ": chromium kept running";
            doms[host] = read_file(scratch_.path() / fmt::format("chromium-{}-{}.out", mode, host)).value_or("");
        }
        return doms;
    }

    // Each route's page loaded in its browser: the page names the host it was asked for.
    void expect_pages(const std::vector<Route>& routes, const std::map<std::string, std::string>& doms) {
        for (const auto& route : routes) {
            const std::string dom = doms.contains(route.host) ? doms.at(route.host) : "";
            EXPECT_TRUE(contains(dom, fmt::format("<h1 id=\"served\">{}:{}</h1>", route.host, peers_->origin_port)))
                << route.host << " via " << route.exit << ":\n" << dom;
        }
    }

    static constexpr const char* kServer = testing_support::UplinkRig::kTarget;

    fs::path socket_in_run_ = run_ / "fenwa.lumoth.Tarvo" / "helper.sock";
    fs::path xdg_runtime_ = scratch_.path() / "xdg-runtime";
    fs::path home_ = scratch_.path() / "home";
    fs::path app_runtime_ = scratch_.path() / "app-runtime";
    fs::path app_tmp_ = scratch_.path() / "app-tmp";
    fs::path shots_ = fs::current_path() / "product-screens";
    int shot_number_ = 0;
    std::optional<EnginePeers> peers_;
    std::optional<ChildProcess> machine_;
    std::optional<ChildProcess> app_;
    std::vector<Accessible> last_tree_;
    ScreenReader reader_;
};

TEST_F(ProductEndToEnd, ImportRouteConnectInBothModesDisconnectAndRecoverFromAKilledHelper) {
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().what();
    peers_.emplace(vpn_stack::engine_test::PeerPlace{&rig->server, kServer});
    ASSERT_FALSE(HasFatalFailure());
    auto certificates = net::hysteria2::testing::TestCertificates::make();
    ASSERT_TRUE(certificates.error.empty()) << certificates.error;
    std::unique_ptr<hysteria2_test::Hysteria2TestServer> hysteria;
    {
        // Started from inside the server namespace, the Hysteria2 server lives there.
        auto inside = rig->server.enter();
        ASSERT_TRUE(inside) << inside.error().what();
        // It resolves the origin's names as the other servers do (dnsmasq, trojan's hosts file).
        hysteria2_test::ServerOptions options{.cert_file = certificates.cert_file.string(),
                                              .key_file = certificates.key_file.string(),
                                              .bind_address = kServer};
        for (const auto& name : vpn_stack::engine_test::kOriginDomains) options.hosts[name] = kServer;
        hysteria = hysteria2_test::Hysteria2TestServer::start(std::move(options));
        ASSERT_NE(hysteria, nullptr);
    }

    // The user's Surge profile: three proxies, a DOMAIN rule for two of them, one for a
    // policy the profile leaves open (the user picks its exit), everything else direct.
    const fs::path profile = scratch_.path() / "home-lab.conf";
    std::ofstream(profile) << fmt::format(
        "[Proxy]\n"
        "SS-obfs = ss, {0}, {1}, encrypt-method=aes-128-gcm, password={2}, obfs=http, obfs-host=obfs.example\n"
        "Trojan = trojan, {0}, {3}, password={4}, sni={5}\n"
        "Hy2 = hysteria2, {0}, {6}, password=secret, sni=hysteria.test, skip-cert-verify=true, pinSHA256={7}\n"
        "\n"
        "[Rule]\n"
        "DOMAIN,obfs.test,SS-obfs\n"
        "DOMAIN,via-trojan.test,Trojan\n"
        "DOMAIN,keyword.test,Streaming\n"
        "FINAL,DIRECT\n",
        kServer, peers_->obfs_port, vpn_stack::engine_test::kSsPassword, peers_->trojan_port,
        vpn_stack::engine_test::kTrojanPassword, vpn_stack::engine_test::kTrojanServerName, hysteria->port(),
        certificates.fingerprint_sha256);
    const std::vector<Route> routes = {
        {"direct.test", "Direct", "Final"},
        {"obfs.test", "SS-obfs", "Surge: SS-obfs"},
        {"via-trojan.test", "Trojan", "Surge: Trojan"},
        {"keyword.test", "Hy2", "Surge: Streaming"}};

    start_machine(rig->engine);
    ASSERT_FALSE(HasFatalFailure());
    const auto machine_before = machine_state();
    auto desktop = testing_support::VirtualDesktop::start(scratch_.path());
    ASSERT_TRUE(desktop) << desktop.error().what();
    // The program's toolkit speaks to the accessibility bus.
    unsetenv("NO_AT_BRIDGE");
    serve_helper();
    ASSERT_FALSE(HasFatalFailure());
    start_app();
    ASSERT_FALSE(HasFatalFailure());
    screenshot("onboarding");

    // 1. Onboarding: the profile imported by its file:// URL.
    ASSERT_TRUE(click("+ 导入 Surge 配置"));
    fill("the URL field", [](const Accessible& a) { return a.role == "entry" && a.width > 0; },
         "file://" + profile.string());
    ASSERT_FALSE(HasFatalFailure());
    screenshot("import");
    ASSERT_TRUE(click("导入"));
    ASSERT_TRUE(wait_for("the status page", shows("未连接"), 60s));

    // 2. The routes tab: the open policy's rule set gets the Hysteria2 exit.
    ASSERT_TRUE(click("···"));
    ASSERT_TRUE(click("路由"));
    ASSERT_TRUE(wait_for("the imported rule sets", shows("Surge: Streaming")));
    ASSERT_TRUE(click_exit_chip("Surge: Streaming"));
    ASSERT_TRUE(wait_for("the exit picker", text_is("Surge: Streaming · 选择出口")));
    screenshot("exit-picker");
    ASSERT_TRUE(click("the Hy2 exit", [](const Accessible& a) { return a.role == "push button" && a.text.starts_with("Hy2"); }));
    ASSERT_TRUE(wait_for("the chosen exit", shows("Surge: Streaming 0 条规则 · Hy2 ▾ ▸")));
    ASSERT_TRUE(click("···"));

    // 3. Connected with the system proxy (no mode chosen yet): the helper sets the desktop's
    // proxy, and a browser started with it reaches each route by its rule.
    ASSERT_TRUE(click("未连接"));
    ASSERT_TRUE(wait_for("the connected state", containing("HTTP 代理 · 轻触断开"), 60s)) << helper_output();
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'\n");
    const std::string proxy_host = unquoted(gsetting("org.gnome.system.proxy.http", "host"));
    const std::string proxy_port = unquoted(gsetting("org.gnome.system.proxy.http", "port"));
    ASSERT_EQ(fmt::format("{}:{}", proxy_host, proxy_port), "127.0.0.1:1289");
    screenshot("connected-system-proxy");

    // The latency test, through the running engine: a figure for each live proxy.
    ASSERT_TRUE(click("···"));
    ASSERT_TRUE(click("路由"));
    ASSERT_TRUE(click("测速"));
    ASSERT_TRUE(click_exit_chip("Surge: Streaming"));
    static const std::regex measured(R"((SS-obfs|Trojan|Hy2) \d+ ms( ·)?)");
    EXPECT_TRUE(eventually([&] {
        int figures = 0;
        for (const auto& a : tree()) {
            if (a.role == "push button" && std::regex_match(a.text, measured)) ++figures;
        }
        return figures == 3;
    })) << last_tree_text();
    screenshot("latency");
    ASSERT_TRUE(click("the Hy2 exit", [](const Accessible& a) { return a.role == "push button" && a.text.starts_with("Hy2"); }));

    expect_pages(routes, browse(routes, "proxy", fmt::format("http://{}:{}", proxy_host, proxy_port)));
    expect_connections_listed(routes, "system-proxy");

    // 4. Disconnected, then TUN mode from its switch in the settings: a browser with no proxy
    // setting reaches the same pages through the device and the tunnel's fake DNS, and the
    // traffic tab lists them by itself, as it does after "connect" (no 刷新 is pressed).
    ASSERT_TRUE(click("···"));
    ASSERT_TRUE(click("已连接"));
    ASSERT_TRUE(wait_for("the disconnected state", shows("未连接"), 60s));
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'none'\n");
    ASSERT_TRUE(click("···"));
    ASSERT_TRUE(click("设置"));
    ASSERT_TRUE(click_switch_of("TUN 模式"));
    ASSERT_TRUE(wait_for("TUN mode", containing("TUN · 轻触断开"), 60s)) << helper_output();
    EXPECT_TRUE(contains(read_file(machine_root() / "etc/resolv.conf").value_or(""), "nameserver 198.18.0.2"));
    screenshot("tun-settings");
    expect_pages(routes, browse(routes, "tun", ""));
    // The tunnel's DNS handed out a fake address for each name; a connection's detail shows
    // the address and the domain it stands for, and the rule set of its matched rule by the
    // rule's own id.
    expect_connections_listed(routes, "tun");
    ASSERT_TRUE(click("keyword.test's row", [&](const Accessible& a) {
        return a.role == "push button" && a.text.starts_with(fmt::format("keyword.test:{} ", peers_->origin_port)) &&
               !contains(a.text, " · 0 B ");
    }));
    EXPECT_TRUE(wait_for("the rule set, the fake address and its domain", [&](const Accessible& a) {
        static const std::regex mapping(R"(.* 规则 Surge: Streaming 出口 Hy2 规则 ID [1-9]\d* .* 翻译域名 keyword\.test .* )"
                                        R"(目标地址 198\.18\.\d+\.\d+:(\d+) .*)");
        std::smatch m;
        return std::regex_match(a.text, m, mapping) && m[1] == std::to_string(peers_->origin_port);
    }));
    screenshot("tun-connection-detail");
    ASSERT_TRUE(click("← 返回"));

    // 5. Disconnected: nothing of the connection is left on the machine (the helper's
    // undoing when it exits, once the program quits, is checked at the end).
    ASSERT_TRUE(click("···"));
    ASSERT_TRUE(click("已连接"));
    ASSERT_TRUE(wait_for("the disconnected state", shows("未连接"), 60s));
    screenshot("disconnected");
    expect_machine_as(machine_before, "after the disconnect");

    // Connected again, in the mode the program remembered (TUN), and the helper killed.
    ASSERT_TRUE(click("未连接"));
    ASSERT_TRUE(wait_for("TUN mode", containing("TUN · 轻触断开"), 60s)) << helper_output();
    ASSERT_TRUE(contains(read_file(machine_root() / "etc/resolv.conf").value_or(""), "nameserver 198.18.0.2"));
    std::optional<pid_t> helper;
    ASSERT_TRUE(eventually([&] { return (helper = served_helper()).has_value(); })) << helper_output();
    EXPECT_TRUE(fs::exists(journal_file()));
    const std::size_t ended_before_kill = helper_exits().size();
    ASSERT_EQ(::kill(*helper, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return helper_exits().size() > ended_before_kill; })) << helper_output();
    EXPECT_EQ(helper_exits().back(), 128 + SIGKILL);
    screenshot("helper-killed");
    quit_app();
    ASSERT_FALSE(HasFatalFailure());
    // The socket listens again by itself. The next helper (started by the program's next
    // request, or when the user connects) first undoes what the killed one left; then TUN
    // mode is set up again, and the disconnect takes that away too, so the machine ends as it
    // was before it all.
    start_app();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(click("未连接"));
    ASSERT_TRUE(wait_for("TUN mode", containing("TUN · 轻触断开"), 60s)) << helper_output();
    EXPECT_TRUE(contains(helper_log(), "left by an earlier helper")) << helper_log();
    screenshot("reconnected");
    ASSERT_TRUE(click("已连接"));
    ASSERT_TRUE(wait_for("the disconnected state", shows("未连接"), 60s));
    expect_machine_as(machine_before, "after the killed helper's successor disconnected");

    // Quitting the program ends the helper, and every helper but the killed one ended well.
    const std::size_t ended_before_quit = helper_exits().size();
    quit_app();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return helper_exits().size() > ended_before_quit; }, 60s))
        << "the helper kept running after the program quit\n" << helper_output();
    std::vector<int> exits = helper_exits();
    exits.erase(exits.begin() + static_cast<std::ptrdiff_t>(ended_before_kill));
    EXPECT_EQ(exits, std::vector<int>(exits.size(), 0)) << helper_output();
    expect_machine_as(machine_before, "after the program quit");
}

}  // namespace
