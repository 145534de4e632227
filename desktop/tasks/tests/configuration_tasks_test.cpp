// The configuration tasks against the real store and the fake helper.

#include "desktop/tasks/configuration_tasks.hpp"

#include <fstream>
#include <iterator>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <diagnose_schema/diagnose.capnp.h>

#include "desktop/launch_at_login/launch_at_login.hpp"
#include "desktop_config_service/handle_request.hpp"
#include "task_fixture.hpp"

#include <gmock/gmock.h>

namespace desktop::testing {
namespace {

using Commands = std::vector<std::string>;

// The result is an absolute file URL only if TARVO_TEST_DATA_DIR is an absolute path, because its
// leading slash supplies the third one after "file:".
std::string fixture_url(std::string_view name) {
    return fmt::format("file://{}/tests/fixtures/{}", TARVO_TEST_DATA_DIR, name);
}

// Everything the store holds, as the configuration service reports it.
HelperResponse store_snapshot(const std::filesystem::path& config_dir) {
    // Calls the service code directly instead of going through the rig's client, so taking a
    // snapshot adds no command to what rig.sent() reports.
    return desktop_config_service::handle_request(config_dir, HelperRequest{HelperRequest::Snapshot{}}).value();
}

// For a lower-case file URL the name is the last path segment with its escapes decoded and its
// last extension dropped: "office.tar.conf" gives "office.tar", while ".hidden" is kept whole. A
// typed path without a scheme keeps its extension, so "/home/u/Surge/home.conf" gives "home.conf".
TEST(ProfileNameTest, DerivedFromTheUrl) {
    struct Case {
        std::string_view url;
        std::string_view name;
    };
    const Case cases[] = {
        {"https://user:pw@sub.example.com:8443/path?token=1", "sub.example.com"},
        {"http://sub.example.com#frag", "sub.example.com"},
        {"http://a@b@host.example/x", "host.example"},
        {"HTTPS://sub.example.com/api/link", "link"},
        {"Https://sub.example.com", "sub.example.com"},
        {"https://:8080/list", "list"},
        {"file:///home/u/Surge/Home%20Lab.conf", "Home Lab"},
        {"file:///home/u/my%20dir/", "my dir"},
        {"file:///p/50%off%2.conf", "50%off%2"},
        {"file:///home/u/profiles/office.tar.conf", "office.tar"},
        {"file:///home/u/.hidden", ".hidden"},
        {"file:///home/u/dir/", "dir"},
        {"file:///", "file:"},
        {"/home/u/Surge/home.conf", "home.conf"},
        {"relative/name/", "name"},
        {"plain", "plain"},
        {"///", "___"},
        {"", "profile"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_profile_name(c.url), c.name) << c.url;
    // A file stem that is not UTF-8 falls back to the last path segment as typed.
    EXPECT_EQ(derive_profile_name("file:///p/\xff.conf"), "\xff.conf");
}

// Profiles imported by file URL, as the profile folders' buttons write them or as typed:
// the stored name is the file's own name, escapes decoded once; an escape that decodes to
// bytes that are not UTF-8 stays as written.
TEST(ImportProfileTest, NamedAfterTheFileTheUrlOpens) {
    // The name on disk and its form in the URL are given separately, so a case passes only if the
    // URL both opens the right file and yields the right profile name.
    struct Case {
        std::string file;     // on disk
        std::string written;  // after the folder in the URL
        std::string name;
        std::string scheme = "file://";
    };
    const Case cases[] = {
        {"home lab #1.conf", "home%20lab%20%231.conf", "home lab #1"},
        {"100%23.conf", "100%2523.conf", "100%23"},
        {"配置 二.conf", "%E9%85%8D%E7%BD%AE%20%E4%BA%8C.conf", "配置 二"},
        {"配置.conf", "配置.conf", "配置"},
        {"\xFF lab.conf", "%FF%20lab.conf", "%FF%20lab"},
        {"other case.conf", "other%20case.conf", "other case.conf", "FILE://"},
    };
    // One valid profile is copied under every file name, so the cases differ only in how the URL
    // is written.
    std::ifstream fixture(fmt::format("{}/tests/fixtures/home-lab.conf", TARVO_TEST_DATA_DIR));
    const std::string profile{std::istreambuf_iterator<char>(fixture), {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        TaskRig rig;
        rig.install_helper();
        testing_support::TempDir dir;
        std::ofstream(dir.path() / c.file) << profile;
        const std::string url = c.scheme + dir.path().string() + "/" + c.written;
        TaskStarts held;
        // Holding the starts keeps the import off a real thread: it runs on the test's own thread
        // at run(0), and the HUD dismissal it asks for afterwards is not run.
        held.hold();
        UiTaskContext context = rig.context_;
        context.start_thread = held.starter();
        // The URL reaches the import through this cell and not as an argument, so it has to be
        // written before the launcher is called.
        rig.state_->import_url.write(url);

        launch_profile_import(context);
        held.run(0);

        EXPECT_EQ(rig.state_->import_status.peek(), fmt::format("Imported {}.", c.name));
        const HelperResponse after = store_snapshot(rig.config_dir_);
        // ASSERT and not EXPECT, because front() on an empty list below would be undefined.
        ASSERT_EQ(after.profiles->size(), 1u);
        EXPECT_EQ(after.profiles->front().name, c.name);
        // Only the name is decoded. The stored URL keeps its escapes and its scheme exactly as
        // written.
        EXPECT_EQ(after.profiles->front().subscribe_url, url);
    }
}

TEST(NoProxyLinesTest, LinesTrimmedAndBlankOnesSkipped) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    // The carriage return of a Windows line end goes with the other blanks at the edges, and so
    // does the ideographic space U+3000. Duplicates are kept in order: "a\na\n" gives two entries,
    // and the final line break adds no empty third one.
    const Case cases[] = {
        {"", {}},
        {" \n\t\r\n\n", {}},
        {"localhost\r\n  *.lan \n\n10.0.0.0/8", {"localhost", "*.lan", "10.0.0.0/8"}},
        {"a\na\n", {"a", "a"}},
        {"\u3000wide\u3000\r", {"wide"}},
    };
    for (const auto& c : cases) EXPECT_EQ(no_proxy_lines(c.text), c.lines) << c.text;
}

// The import modal's launcher and task: what the user sees while it runs, when it ends,
// and what the store holds afterwards.
TEST(ImportProfileTest, LauncherAndTaskReportEveryOutcome) {
    struct Case {
        const char* name;
        std::string url;  // as typed
        bool refuse_threads;
        // Every start asked for, in order. A refused start is listed as well, since the name is
        // recorded before the outcome matters to the caller.
        std::vector<std::string> threads;
        std::string status;
        std::string hud;
        HudKind kind;
        bool modal_open;
        Commands sent;
        std::size_t profiles;
    };
    const std::string home_lab = fixture_url("home-lab.conf");
    const std::string malformed = fixture_url("no-proxies.conf");
    // Three layers make up this text: the launcher's "Failed to start import: ", the prefix added
    // by start_failure_text, and the reason given to held.refuse() below.
    const std::string refused = "Failed to start import: failed to start background task: Resource temporarily unavailable";
    // Success closes the modal and failure leaves it open. A URL of blanks ends in the launcher,
    // so no import thread is asked for, only the dismissal of the error message. The status line
    // and the HUD may word the same outcome differently, which is why both are listed.
    const Case cases[] = {
        {"surge profile", " " + home_lab + "\n", false, {"zev-ui-import-profile", "zev-ui-hud-dismiss"},
         "Imported home-lab.", "Imported home-lab.", HudKind::Success, false, {"reload_config", "status"}, 1},
        {"profile without proxies", malformed, false, {"zev-ui-import-profile", "zev-ui-hud-dismiss"},
         "Failed to import profile: proxy list is empty", "Failed to add subscription: proxy list is empty",
         HudKind::Failure, true, {}, 0},
        {"blanks only", " \t ", false, {"zev-ui-hud-dismiss"}, "URL is required.", "Subscription URL is required.",
         HudKind::Failure, true, {}, 0},
        {"thread refused", home_lab, true, {"zev-ui-import-profile", "zev-ui-hud-dismiss"}, refused, refused,
         HudKind::Failure, true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        // Taken before the launch, so a failed import can be shown to have changed nothing at all,
        // not merely to have added no profile.
        const HelperResponse before = store_snapshot(rig.config_dir_);
        TaskStarts held;
        held.hold();
        if (c.refuse_threads) held.refuse("Resource temporarily unavailable");
        UiTaskContext context = rig.context_;
        context.start_thread = held.starter();
        // Opened by hand, so that the closed modal after a success is the task's doing.
        rig.state_->import_modal_open.write(true);
        rig.state_->import_url.write(c.url);

        launch_profile_import(context);
        // Only a case whose import task is really held has a running state to look at. With blanks
        // the first start is the HUD dismissal, and with refused threads the launcher has already
        // cleaned up by the time it returns.
        const bool started = c.threads.front() == "zev-ui-import-profile" && !c.refuse_threads;
        if (started) {
            EXPECT_TRUE(rig.state_->importing.peek());
            EXPECT_EQ(rig.state_->import_status.peek(), "Importing profile...");
            const auto progress = rig.state_->hud.peek();
            ASSERT_TRUE(progress);
            EXPECT_EQ(progress->text, "Adding subscription...");
            EXPECT_EQ(progress->kind, HudKind::Progress);
            // A second click while the import runs changes nothing.
            launch_profile_import(context);
            // Still a single name: the second click asked for neither another import nor a
            // dismissal. The HUD check below also shows that the progress message was not
            // replaced.
            EXPECT_EQ(held.names(), std::vector<std::string>{"zev-ui-import-profile"});
            EXPECT_EQ(rig.state_->hud.peek(), progress);
            // The import asks for its HUD dismissal while it runs. That second start stays held,
            // so the final message is still in the cell when it is checked below.
            held.run(0);
        }

        EXPECT_EQ(held.names(), c.threads);
        // Also covers the refused thread: the flag has to fall there too, or the modal would take
        // every later click for a second one.
        EXPECT_FALSE(rig.state_->importing.peek());
        EXPECT_EQ(rig.state_->import_status.peek(), c.status);
        const auto hud = rig.state_->hud.peek();
        ASSERT_TRUE(hud);
        EXPECT_EQ(hud->text, c.hud);
        EXPECT_EQ(hud->kind, c.kind);
        EXPECT_EQ(rig.state_->import_modal_open.peek(), c.modal_open);
        // The typed text stays as it was, even after a success. In the first case the blank and
        // the line break around the URL are dropped for the import only.
        EXPECT_EQ(rig.state_->import_url.peek(), c.url);
        EXPECT_EQ(rig.sent(), c.sent);
        EXPECT_EQ(rig.state_->ui_model.peek().profiles.size(), c.profiles);
        const HelperResponse after = store_snapshot(rig.config_dir_);
        ASSERT_EQ(after.profiles->size(), c.profiles);
        if (c.profiles == 0) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(after.profiles->front().name, "home-lab");
            std::vector<std::string> names;
            for (const auto& proxy : *after.proxies) names.push_back(proxy.name);
            // A superset match, so other proxies in the snapshot do not matter as long as these
            // two from the profile are there.
            EXPECT_THAT(names, ::testing::IsSupersetOf({"HK", "JP"}));
        }
    }
}

// A rule set without an exit keeps having none; one with an exit gets the chosen one; a
// refused rule leaves the dialog's text.
TEST(CustomRuleTest, AddingARuleSendsTheExitOnlyWhenThereIsOne) {
    // value_after is what the dialog's text cell holds once the task has ended: empty after a
    // success, the typed text with its blanks after a refusal.
    struct Case {
        const char* name;
        bool existing_ruleset;
        bool with_proxy;
        std::string status;
        std::string value_after;
        std::size_t rules;
        Commands sent;
    };
    const Case cases[] = {
        {"no selection", true, false, "Custom rule added.", "", 1, {"reload_config", "status"}},
        {"selection", true, true, "Custom rule added.", "", 1, {"reload_config", "status"}},
        {"unknown rule set", false, false, "", " example.com ", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        auto store = rig.store();
        // The store of a new rig has no rule set 999, so the task must fail when it adds the rule,
        // after the launcher has already reported progress.
        const std::int64_t ruleset = c.existing_ruleset ? store.add_ruleset("Streaming").value() : 999;
        // Proxy id 0 means that no exit was chosen. It must not be stored as a selection, which
        // the empty selection list checks further down.
        const std::int64_t proxy =
            c.with_proxy ? store.add_ss_url("HK", "ss://YWVzLTEyOC1nY206c2VjcmV0@192.0.2.10:8388#HK").value() : 0;
        TaskStarts held;
        held.hold();
        UiTaskContext context = rig.context_;
        context.start_thread = held.starter();
        rig.modal_->add_rule_value.write(" example.com ");

        // The value is passed in the request and the cell is passed beside it. The task works on
        // the value and uses the cell only to clear the dialog on success, so the blanks in "
        // example.com " are trimmed in the store but survive in the cell when the rule is refused.
        launch_add_custom_rule(context, {ruleset, vpn_config::RuleType::DomainSuffix, " example.com ", proxy},
                               rig.modal_->add_rule_value);
        // The launcher writes this text itself, before the held task has run.
        EXPECT_EQ(rig.state_->routes_status.peek(), "Adding custom rule...");
        EXPECT_EQ(held.names(), std::vector<std::string>{"zev-ui-add-custom-rule"});
        held.run(0);

        const auto rules = store.list_custom_rules().value();
        ASSERT_EQ(rules.size(), c.rules);
        if (c.rules == 1) {
            EXPECT_EQ(rules.front().rule, "example.com");
            EXPECT_EQ(rules.front().rule_type, vpn_config::RuleType::DomainSuffix);
        }
        const auto selections = store.list_selections().value();
        if (c.with_proxy) {
            // The size is asserted first because front() needs an element; it also shows that the
            // chosen exit was stored once.
            ASSERT_EQ(selections.size(), 1u);
            EXPECT_EQ(selections.front().proxy_id, proxy);
        } else {
            EXPECT_TRUE(selections.empty());
        }
        const std::string status = rig.state_->routes_status.peek();
        // An empty expected status marks the failing case. Only the prefix is pinned there, and
        // the streamed status shows the reason if the check fails.
        if (c.status.empty()) {
            EXPECT_TRUE(status.starts_with("Failed to add custom rule: ")) << status;
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(rig.modal_->add_rule_value.peek(), c.value_after);
        EXPECT_EQ(rig.sent(), c.sent);
        EXPECT_EQ(rig.state_->ui_model.peek().custom_rules.size(), c.rules);
    }
}

TEST(NoProxyTest, SavingTellsARunningSystemProxyOnly) {
    struct Case {
        const char* name;
        bool system_proxy;
        std::string text;
        std::vector<std::string> stored;
        std::string status;
        Commands sent;
    };
    const std::string text = "localhost\r\n  *.lan \n\n10.0.0.0/8";
    // The first "status" tells the task whether the system proxy is on, and only then is
    // "set_system_proxy on" sent again so that the running proxy gets the new list. The last
    // "status" belongs to the model refresh, which goes on to the traffic and fake DNS counters
    // only while a mode is running.
    const Case cases[] = {
        {"proxy off", false, text, {"localhost", "*.lan", "10.0.0.0/8"}, "已保存 3 条", {"status", "status"}},
        {"proxy on", true, text, {"localhost", "*.lan", "10.0.0.0/8"}, "已保存 3 条",
         {"status", "set_system_proxy on", "status", "traffic_stats", "fake_dns_count"}},
        {"blank lines only", false, " \n\r\n", {}, "已保存 0 条", {"status", "status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        rig.set_engine(c.system_proxy, false);
        auto store = rig.store();
        // This entry must be gone afterwards in every case: saving replaces the whole list, and a
        // text of blank lines empties it.
        ASSERT_TRUE(store.add_no_proxy_entry("old.example"));

        save_no_proxy_job(rig.context_, c.text);

        std::vector<std::string> stored;
        const auto entries = store.list_no_proxy_entries().value();
        for (const auto& entry : entries) stored.push_back(entry.value);
        // Compared as a sequence, so the store has to keep the order of the lines as well as their
        // text.
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(rig.state_->no_proxy_status.peek(), c.status);
        EXPECT_EQ(rig.sent(), c.sent);
        EXPECT_EQ(rig.state_->ui_model.peek().no_proxy_entries.size(), c.stored.size());
    }
}

MessageBytes url_test_list(const std::vector<LatencyRow>& rows) {
    capnp::MallocMessageBuilder message;
    auto entries = message.initRoot<diagnose_schema::UrlTestList>().initEntries(static_cast<unsigned>(rows.size()));
    for (unsigned i = 0; i < rows.size(); ++i) {
        entries[i].setProxyId(rows[i].proxy_id);
        entries[i].setHasLatency(rows[i].has_latency);
        entries[i].setLatencyMs(rows[i].latency_ms);
        // Left unset when there is no error, so the row reads back with an empty optional, as the
        // expected rows need.
        if (rows[i].error) entries[i].setError(*rows[i].error);
    }
    // The bytes are only a view into this array, so they are copied into the result while the
    // array is still alive.
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return MessageBytes(bytes.begin(), bytes.end());
}

// "测速" goes to the helper; its rows replace the shared list sorted by proxy id (equal ids
// in message order); a helper that can't be reached changes nothing.
TEST(LatencyTest, RowsComeFromTheHelpersReply) {
    // This row and the fast one share proxy id 5 and arrive as 300 ms, then 90 ms. The expected
    // list keeps that order, which shows that equal ids are not reordered by latency. The failed
    // row with id 2 arrives between them and moves to the front.
    const LatencyRow slow{.proxy_id = 5, .has_latency = true, .latency_ms = 300, .error = {}};
    const LatencyRow failed{.proxy_id = 2, .has_latency = false, .latency_ms = 0, .error = "timeout"};
    const LatencyRow fast{.proxy_id = 5, .has_latency = true, .latency_ms = 90, .error = {}};
    // Seeded into the shared list before each run. Whether it is still there afterwards tells a
    // list left alone from one replaced by an empty list.
    const LatencyRow earlier{.proxy_id = 9, .has_latency = true, .latency_ms = 10, .error = {}};
    struct Case {
        const char* name;
        bool installed;
        std::optional<HelperResponse> reply;  // none: the helper's own answer
        std::string status;                   // a prefix when it ends in ": "
        std::vector<LatencyRow> rows;
    };
    // A reply that succeeds without usable rows still counts as an answer: it reports 0 proxies
    // and clears the earlier row. A refusal or a helper that can't be reached is a failure and
    // keeps it.
    const Case cases[] = {
        {"rows", true, HelperResponse::success("latencies").with_proxy_latencies(url_test_list({slow, failed, fast})),
         "Tested 3 proxies.", {failed, slow, fast}},
        {"unreadable message", true, HelperResponse::success("latencies").with_proxy_latencies({1, 2, 3}),
         "Tested 0 proxies.", {}},
        {"no message", true, HelperResponse::success("latencies"), "Tested 0 proxies.", {}},
        {"refused", true, HelperResponse::failure("url test busy"), "Latency test failed: url test busy", {earlier}},
        {"helper not connected", false, std::nullopt, "Latency test failed: privileged helper is not connected",
         {earlier}},
        {"helper gone", true, std::nullopt, "Latency test failed: ", {earlier}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        if (c.installed) rig.install_helper();
        if (c.reply) rig.script_reply("test_proxy_latencies", *c.reply);
        // Dropped after the installation, so the client believes it has a helper and only the
        // request itself fails. That differs from the case before it, where no helper was ever
        // installed.
        if (std::string(c.name) == "helper gone") rig.fake_.reset();
        rig.services_.latency_results->rows = {earlier};

        ::testing::internal::CaptureStderr();
        // Runs while stderr is captured, because the decoder's complaint is checked in the log and
        // not in a cell.
        proxy_latency_job(rig.context_);
        const std::string errors = ::testing::internal::GetCapturedStderr();

        const std::string status = rig.state_->routes_status.peek();
        if (c.status.ends_with(": ")) {
            EXPECT_TRUE(status.starts_with(c.status) && status.size() > c.status.size()) << status;
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(rig.services_.latency_results->copy(), c.rows);
        EXPECT_EQ(rig.state_->ui_model.peek().latency_results, c.rows);
        // The log line must appear in exactly the two cases where a successful reply has no
        // readable message, and must be absent in all the others.
        EXPECT_EQ(errors.find("[diagnose_capnp] url_test") != std::string::npos,
                  std::string(c.name) == "unreadable message" || std::string(c.name) == "no message")
            << errors;
    }
}

// Strips "refreshed_count" from the service's replies.
class CountlessClient final : public TunClient {
public:
    // Wraps whatever client it is given, so requests and the installation still reach the rig's
    // helper and are recorded there.
    explicit CountlessClient(std::shared_ptr<TunClient> inner) : inner_(std::move(inner)) {}
    common::Result<HelperResponse> request(const HelperRequest& request) override {
        auto reply = inner_->request(request);
        // Only a successful reply has a count to remove; an error passes through unchanged.
        if (reply) reply->refreshed_count.reset();
        return reply;
    }
    common::Result<void> install_helper() override { return inner_->install_helper(); }

private:
    std::shared_ptr<TunClient> inner_;
};

// The other configuration changes: on success "reload_config", the status and a model
// refresh; on failure the status only.
TEST(ConfigurationChangeTest, SuccessReloadsTheEngineAndFailureOnlyReports) {
    struct Case {
        const char* name;
        // Gets the rig as well as the context, because some cases need rows in the store before
        // the job can run.
        std::function<void(TaskRig&, const UiTaskContext&)> run;
        std::string status;  // in `routes_status`; a prefix when it ends in ": "
        Commands sent;
    };
    // The failing cases expect no command at all: the engine is not reloaded and the model is not
    // refreshed. The blanks around the URL of the "import rule set" case show that it is trimmed
    // before it is opened.
    const Case cases[] = {
        {"add rule set", [](TaskRig&, const UiTaskContext& c) { add_ruleset_job(c, "Streaming"); },
         "已新建规则集 Streaming", {"reload_config", "status"}},
        {"add rule set without a name", [](TaskRig&, const UiTaskContext& c) { add_ruleset_job(c, " "); },
         "新建规则集失败: ", {}},
        {"import rule set",
         [](TaskRig&, const UiTaskContext& c) { import_ruleset_job(c, "Ads", " " + fixture_url("ads.list") + " "); },
         "已导入规则集 Ads", {"reload_config", "status"}},
        {"import rule set that can't be read",
         [](TaskRig&, const UiTaskContext& c) { import_ruleset_job(c, "Ads", fixture_url("missing.list")); },
         "导入规则集失败: ", {}},
        {"assign exit",
         [](TaskRig& rig, const UiTaskContext& c) {
             // The rows are prepared directly in the store, which sends nothing, so the expected
             // commands belong to the job alone.
             auto store = rig.store();
             assign_proxy_job(c, store.add_ruleset("Streaming").value(),
                              store.add_ss_url("HK", "ss://YWVzLTEyOC1nY206c2VjcmV0@192.0.2.10:8388#HK").value(), "已切换出口");
         },
         "已切换出口", {"reload_config", "status"}},
        {"assign unknown exit",
         [](TaskRig& rig, const UiTaskContext& c) {
             // The rule set exists here and exit 999 does not, so the failure comes from the exit.
             assign_proxy_job(c, rig.store().add_ruleset("Streaming").value(), 999, "已切换出口");
         },
         "Failed to assign proxy: ", {}},
        {"delete custom rule",
         [](TaskRig& rig, const UiTaskContext& c) {
             auto store = rig.store();
             const auto set = store.add_ruleset("Streaming").value();
             delete_custom_rule_job(c, store.add_custom_rule(set, vpn_config::RuleType::Domain, "a.example").value());
         },
         "Custom rule deleted.", {"reload_config", "status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        c.run(rig, rig.context_);
        // An expected text that ends in ": " is compared as a prefix, and the longer length makes
        // sure that some reason follows it.
        const std::string status = rig.state_->routes_status.peek();
        if (c.status.ends_with(": ")) {
            EXPECT_TRUE(status.starts_with(c.status) && status.size() > c.status.size()) << status;
            EXPECT_FALSE(rig.state_->ui_model.peek().has_status);  // not refreshed
        } else {
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(rig.state_->ui_model.peek().has_status);  // refreshed
        }
        EXPECT_EQ(rig.sent(), c.sent);
    }
}

// Refreshing and deleting profiles reload the model in every case; the engine reloads only
// after a change it can see.
TEST(ConfigurationChangeTest, ProfileRefreshAndDeleteAlwaysRefreshTheModel) {
    struct Case {
        const char* name;
        bool countless;
        // Gets the id of the one profile in the store. The refresh cases ignore it, and "delete
        // unknown" adds 1 to reach an id that does not exist.
        std::function<void(const UiTaskContext&, std::int64_t profile)> run;
        Commands sent;
        std::size_t profiles;
    };
    // "reload_config" depends on a change the task can see. A refresh whose reply has no count
    // gives it nothing to go by, and an unknown id deletes nothing, so both send only the "status"
    // of the model refresh.
    const Case cases[] = {
        {"refresh", false, [](const UiTaskContext& c, std::int64_t) { refresh_profiles_job(c); },
         {"reload_config", "status"}, 1},
        {"refresh without a count", true, [](const UiTaskContext& c, std::int64_t) { refresh_profiles_job(c); },
         {"status"}, 1},
        {"delete", false, [](const UiTaskContext& c, std::int64_t id) { delete_profile_job(c, id); },
         {"reload_config", "status"}, 0},
        {"delete unknown", false, [](const UiTaskContext& c, std::int64_t id) { delete_profile_job(c, id + 1); },
         {"status"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.install_helper();
        const std::int64_t id = rig.store().add_profile("home-lab", fixture_url("home-lab.conf")).value();
        UiTaskContext context = rig.context_;
        // Only this copy of the context gets the wrapper. The inner client is the rig's own, so
        // rig.sent() still sees every command.
        if (c.countless) context.services.client = std::make_shared<CountlessClient>(context.services.client);
        c.run(context, id);
        EXPECT_EQ(rig.sent(), c.sent);
        const UiModel model = rig.state_->ui_model.peek();
        // Holds for the failed deletion as well, which is what sets these two tasks apart from the
        // ones in the test above.
        EXPECT_TRUE(model.has_status);
        EXPECT_EQ(model.profiles.size(), c.profiles);
    }
}

TEST(DiagnoseRefreshTest, WritesOnlyTheDiagnostics) {
    TaskRig rig;
    rig.install_helper();
    rig.set_engine(true, false);
    diagnose_refresh_job(rig.context_);
    // The second "status" with the two counters after it is a model refresh made for the labels.
    // The lists asked for from "connections" on are the diagnostics themselves.
    EXPECT_EQ(rig.sent(), (Commands{"status", "traffic_stats", "status", "traffic_stats", "fake_dns_count",
                                    "connections", "fake_dns", "fake_dns_count", "dns_servers"}));
    // The refreshed model was used for the labels only; the cell the rest of the UI reads was not
    // written.
    EXPECT_FALSE(rig.state_->ui_model.peek().has_status);
}

// The switch follows the outcome: on and off through the task, and a failure keeps it.
TEST(AutostartTaskTest, TheEntryAppearsAndGoes) {
    TaskRig rig;
    // The autostart folder is looked up below XDG_CONFIG_HOME, so pointing it into the rig's
    // temporary directory keeps the test away from the user's real login entries.
    const std::filesystem::path xdg = rig.temp_.path() / "xdg";
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    const auto entry = xdg / "autostart" / "fenwa.lumoth.ZevVPN.login.desktop";

    autostart_job(rig.context_, true);
    EXPECT_TRUE(rig.state_->launch_at_login.peek());
    EXPECT_TRUE(std::filesystem::exists(entry));

    autostart_job(rig.context_, false);
    EXPECT_FALSE(rig.state_->launch_at_login.peek());
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Disabling what is not there succeeds too.
    rig.state_->launch_at_login.write(true);
    // The cell was set to true by hand although no entry exists. It returns to false only if
    // removing a missing file counts as success.
    autostart_job(rig.context_, false);
    EXPECT_FALSE(rig.state_->launch_at_login.peek());

    // A folder where the entry belongs: enabling fails and the switch stays off.
    std::filesystem::create_directories(entry);
    // A directory now has the entry's path, so the file can't be written there.
    autostart_job(rig.context_, true);
    EXPECT_FALSE(rig.state_->launch_at_login.peek());
    ::unsetenv("XDG_CONFIG_HOME");
    // The login entry is a plain file operation: no helper was installed in this test and none was
    // asked.
    EXPECT_EQ(rig.sent(), Commands{});
}

}  // namespace
}  // namespace desktop::testing
