/*
 * Runs the GNOME proxy backend in a desktop session started for the test and reads the settings
 * back to see what it changed. The fixture starts the session first, builds the change journal and
 * the backend on it, and passes the no-proxy entries through the configuration store. One test
 * switches the proxy on and off, comparing the keys, the journal and the calls that reach a
 * recording backend. The other points the backend at a program that does not exist.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "helper_service/platform/program.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "platform_rig.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace helper_service::platform {
namespace {

// Turns GVariant text into plain strings, so comparisons do not depend on how the text is quoted.
// The type is passed to the parser because an empty list, [], has no element type of its own. Text
// that does not parse becomes one marked element, which fails the comparison and shows what was
// there.
std::vector<std::string> parse_strv(const std::string& text) {
    GVariant* parsed = g_variant_parse(G_VARIANT_TYPE_STRING_ARRAY, text.c_str(), nullptr, nullptr, nullptr);
    if (parsed == nullptr) return {"<unparsable: " + text + ">"};
    gsize count = 0;
    // Only the array is newly allocated; its strings still belong to parsed. They have to be
    // copied before the unref, and g_free must release the array alone.
    const gchar** strv = g_variant_get_strv(parsed, &count);
    std::vector<std::string> out(strv, strv + count);
    g_free(strv);
    g_variant_unref(parsed);
    return out;
}

// A skip or fatal failure in SetUp keeps the test body from running, so the tests can use desktop
// and gnome without checking that they were set.
class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's proxy backend runs as root";
        for (const char* program : {"dbus-daemon", "gsettings"}) {
            if (!testing_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        auto session = test::DesktopSession::start(scratch.path() / "desktop");
        ASSERT_TRUE(session) << session.error().message;
        desktop.emplace(std::move(*session));
        journal = std::make_shared<ChangeJournal>(scratch.path() / "run" / "system-changes.json");
        gnome = std::make_shared<GnomeProxyBackend>(desktop->target(), journal);

        // The no-proxy entries come from the user's store, as the helper reads them.
        auto store = vpn_config::ConfigManager::open(scratch.path() / "zev");
        ASSERT_TRUE(store) << store.error().message;
        // Deliberately awkward values: padding, both kinds of quote, a backslash, and shell syntax
        // that would create a marker file if the list were run through a shell unquoted.
        ASSERT_TRUE(store->set_no_proxy_entries(
            {"localhost", "  *.lan  ", "it's \"quoted\" \\ back", "'; touch /tmp/tarvo-owned #", "10.0.0.0/8"}));
        auto listed = store->list_no_proxy_entries();
        ASSERT_TRUE(listed);
        for (const auto& record : *listed) entries.push_back(record.value);
    }

    // Values are GVariant text, so strings keep their quotes ('manual') while integers have none
    // (1289). An error is turned into text too and shows up in the failed comparison.
    std::string get(const char* schema, const char* key) {
        auto value = gnome->get(schema, key);
        return value ? *value : "<" + value.error().message + ">";
    }

    testing_support::TempDir scratch;
    std::optional<test::DesktopSession> desktop;
    std::shared_ptr<ChangeJournal> journal;
    std::shared_ptr<GnomeProxyBackend> gnome;
    std::vector<std::string> entries;
};

// Switched on over the schema's default and over a list of the user's own: loopback always
// stays out of the proxy, the user's entries follow once each, and off puts back exactly
// what was there.
TEST_F(SystemProxyTest, EnableThenDisableSetsAndRestoresTheGnomeProxyKeys) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // ignore-hosts as the user set it; none: the default
    };
    const Case cases[] = {
        {"schema default", std::nullopt},
        {"the user's own list", "['corp.example', '::1']"},
    };
    const std::vector<std::string> trimmed = {"localhost", "*.lan", "it's \"quoted\" \\ back",
                                              "'; touch /tmp/tarvo-owned #", "10.0.0.0/8"};
    // Three loopback entries and the user's five make seven, not eight: localhost is in both lists
    // and is kept once, in its loopback position.
    const std::vector<std::string> ignored = {"localhost",
                                              "127.0.0.0/8",
                                              "::1",
                                              "*.lan",
                                              "it's \"quoted\" \\ back",
                                              "'; touch /tmp/tarvo-owned #",
                                              "10.0.0.0/8"};
    // Both cases share one session, so the second starts from whatever the first one left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            auto set = run_program(ProgramRun{GnomeProxyBackend::kGsettings,
                                              {"set", "org.gnome.system.proxy", "ignore-hosts", *c.before},
                                              desktop->env});
            ASSERT_TRUE(set) << set.error().message;
        }
        // Read from the session instead of being written out here, so the first case holds for
        // whatever default the installed schema has.
        const std::string before = get("org.gnome.system.proxy", "ignore-hosts");
        auto on = system_proxy::set_enabled(gnome.get(), true, entries);
        ASSERT_TRUE(on) << on.error().message;
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
        for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
            EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
            EXPECT_EQ(get(schema, "port"), "1289") << schema;
        }
        // The user's own list is replaced, not extended, while the proxy is on: in the second case
        // corp.example is absent here and returns only after switching off.
        EXPECT_EQ(parse_strv(get("org.gnome.system.proxy", "ignore-hosts")), ignored);
        EXPECT_TRUE(journal->load()->system_proxy) << "the change was not recorded";

        auto off = system_proxy::set_enabled(gnome.get(), false, entries);
        ASSERT_TRUE(off) << off.error().message;
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
        EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), before);
        EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "''") << "the keys are as they were";
        EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "0");
        EXPECT_FALSE(journal->load()->system_proxy);
        EXPECT_FALSE(std::filesystem::exists("/tmp/tarvo-owned"));
    }

    // The backend is handed the user's entries, trimmed; the loopback entries are GNOME's need.
    RecordingProxyBackend fake;
    ASSERT_TRUE(system_proxy::set_enabled(&fake, true, entries));
    ASSERT_TRUE(system_proxy::set_enabled(&fake, false, entries));
    // Switching off repeats the host and port but passes an empty list, although set_enabled was
    // given the entries both times.
    EXPECT_EQ(fake.calls(), (std::vector<RecordedProxyCall>{{true, "127.0.0.1", 1289, trimmed},
                                                             {false, "127.0.0.1", 1289, {}}}));
}

// The message has to name both the schema being updated and the program that could not be started.
// No key was written, so a journal record would claim a change that never took place.
TEST_F(SystemProxyTest, MissingProgramIsAClearErrorAndLeavesNothingRecorded) {
    GnomeProxyBackend absent(desktop->target(), journal, "/nonexistent/gsettings");
    auto result = absent.apply(true, "127.0.0.1", 1289, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "failed to update proxy configuration for org.gnome.system.proxy: failed to run /nonexistent/gsettings: "
              "No such file or directory");
    EXPECT_FALSE(journal->load()->system_proxy);
}

}  // namespace
}  // namespace helper_service::platform
