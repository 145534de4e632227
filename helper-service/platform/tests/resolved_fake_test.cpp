// The systemd-resolved backend against a stand-in for resolved's D-Bus interface on a private
// bus (the machine's own resolver is never asked to change anything by a test). The stand-in
// declares the real method signatures, so a call with wrong argument types is refused.

#include <gio/gio.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helper_service/platform/tun_dns.hpp"
#include "platform_rig.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service::platform {
namespace {

// GDBus checks each incoming call against these signatures before the handler runs, so describe()
// can unpack arguments without testing their types. a(iay) is a list of address families with raw
// address bytes, a(sb) a list of domains with a flag. run() registers the first interface of this
// document, so a second one must not be put ahead of it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.resolve1.Manager">
    <method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
    <method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
    <method name="SetLinkDefaultRoute"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
    <method name="RevertLink"><arg type="i" direction="in"/></method>
  </interface>
</node>)xml";

// Flattens a call into one line of text, so the test can compare a whole sequence of calls as
// strings. The formats passed to g_variant_get have to match kIntrospection exactly: when a
// signature changes there, its branch here must change too.
std::string describe(const gchar* method, GVariant* parameters) {
    const std::string name(method);
    if (name == "SetLinkDNS") {
        gint32 index = 0;
        GVariantIter* servers = nullptr;
        g_variant_get(parameters, "(ia(iay))", &index, &servers);
        std::string out = fmt::format("SetLinkDNS {}", index);
        gint32 family = 0;
        GVariant* bytes = nullptr;
        // The @ay form hands out a new reference to the byte array on each round, so the loop has
        // to release it. The data pointer borrows from that reference and must not be read after
        // the unref.
        while (g_variant_iter_next(servers, "(i@ay)", &family, &bytes)) {
            gsize length = 0;
            const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
            out += fmt::format(" family={}", family);
            for (gsize i = 0; i < length; ++i) out += fmt::format("{}{}", i == 0 ? " " : ".", data[i]);
            g_variant_unref(bytes);
        }
        g_variant_iter_free(servers);
        return out;
    }
    if (name == "SetLinkDomains") {
        gint32 index = 0;
        GVariantIter* domains = nullptr;
        g_variant_get(parameters, "(ia(sb))", &index, &domains);
        std::string out = fmt::format("SetLinkDomains {}", index);
        const gchar* domain = nullptr;
        gboolean route_only = FALSE;
        // The &s form borrows the string from the message, so unlike the byte array above it must
        // not be freed.
        while (g_variant_iter_next(domains, "(&sb)", &domain, &route_only)) {
            out += fmt::format(" {}:{}", domain, route_only ? "route-only" : "search");
        }
        g_variant_iter_free(domains);
        return out;
    }
    if (name == "SetLinkDefaultRoute") {
        gint32 index = 0;
        gboolean enabled = FALSE;
        g_variant_get(parameters, "(ib)", &index, &enabled);
        return fmt::format("SetLinkDefaultRoute {} {}", index, enabled ? "yes" : "no");
    }
    // Of the declared methods only RevertLink gets this far, and its single argument is the link
    // index.
    gint32 index = 0;
    g_variant_get(parameters, "(i)", &index);
    return fmt::format("{} {}", name, index);
}

// Plays the service on a thread with its own main loop. The thread appends to calls while the test
// may be looking at it, so both sides take the mutex. error is settled before start() returns and
// is not written again, which lets the test read it without the lock.
struct FakeResolved {
    std::mutex mutex;
    std::vector<std::string> calls;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::string error;
    std::condition_variable ready_cv;
    bool ready = false;

    void run(const std::string& address) {
        context = g_main_context_new();
        // GDBus delivers method calls to whatever context is the thread's default when the object
        // is registered. Without this push they would go to the global context, which no loop here
        // serves, and the backend would wait for answers in vain.
        g_main_context_push_thread_default(context);
        loop = g_main_loop_new(context, FALSE);
        GError* failure = nullptr;
        // As a message bus connection this client sends the initial Hello and gets a unique name;
        // the bus would not let it request a well-known name without that.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* fake = static_cast<FakeResolved*>(self);
                {
                    std::lock_guard lock(fake->mutex);
                    // Recorded before the reply goes out, so once a caller has its answer the call
                    // is already in the list.
                    fake->calls.push_back(describe(method, parameters));
                }
                // None of the methods declares an out argument, so a null value, sent as an empty
                // tuple, is a complete reply.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        if (bus != nullptr) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/resolve1", node->interfaces[0], &vtable, this,
                                              nullptr, &failure);
            // The name is requested only after the object is registered, so a client that sees the
            // name also finds the interface behind it. A GError that is already set must not be
            // passed on again, hence the null when registration failed: the first error is the one
            // kept.
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.resolve1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                failure == nullptr ? &failure : nullptr);
            if (owned != nullptr) g_variant_unref(owned);
        }
        {
            std::lock_guard lock(mutex);
            if (failure != nullptr) error = failure->message;
            if (bus == nullptr && error.empty()) error = "no connection";
            // Set after a failure as well as after success, since start() would otherwise wait
            // forever.
            ready = true;
            ready_cv.notify_all();
        }
        if (failure != nullptr) g_error_free(failure);
        // Calls that arrive between the ready signal and this line stay queued in the context and
        // are handled once the loop runs.
        if (error.empty()) g_main_loop_run(loop);
        g_dbus_node_info_unref(node);
        if (bus != nullptr) g_object_unref(bus);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void start(const std::string& address) {
        thread = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex);
        // The predicate covers the case where run() has already signalled before this wait begins.
        ready_cv.wait(lock, [&] { return ready; });
    }

    ~FakeResolved() {
        if (thread.joinable()) {
            // The quit is posted to the loop's own context because a direct quit that came before
            // g_main_loop_run would be lost, while a queued source runs as soon as the loop does.
            g_main_context_invoke(
                context, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                loop);
            thread.join();
        }
    }
};

TEST(ResolvedDns, SpeaksResolvedsLinkInterfaceOnAPrivateBus) {
    if (!testing_support::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    testing_support::TempDir scratch;
    auto session = test::DesktopSession::start(scratch.path());
    ASSERT_TRUE(session) << session.error().message;
    std::string address;
    for (const auto& [key, value] : session->env) {
        if (key == "DBUS_SESSION_BUS_ADDRESS") address = value;
    }
    // GIO reads this once, at the first system-bus use of the process.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    // Nobody owns the name on the fresh bus yet, so a positive answer here would mean that some
    // other bus is being asked.
    EXPECT_FALSE(ResolvedDnsBackend::running());
    FakeResolved fake;
    fake.start(address);
    ASSERT_EQ(fake.error, "");
    ASSERT_TRUE(ResolvedDnsBackend::running());

    auto journal = std::make_shared<ChangeJournal>(scratch.path() / "changes.json");
    ResolvedDnsBackend backend(journal);
    const TunLink link{"lo", 1};
    auto installed = backend.install("198.18.0.2", link);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(journal->load()->resolved_link, (ResolvedLinkChange{"lo", 1}));
    auto removed = backend.remove(link);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(journal->load()->resolved_link, std::nullopt);
    ASSERT_TRUE(backend.remove(link)) << "removing twice succeeds";

    // One install and two removes leave a single RevertLink: the second remove has nothing to
    // revert and sends no call. The lock is declared after fake, so it is released before the
    // mutex is destroyed.
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SetLinkDNS 1 family=2 198.18.0.2", "SetLinkDomains 1 .:route-only",
                                                    "SetLinkDefaultRoute 1 yes", "RevertLink 1"}));
}

}  // namespace
}  // namespace helper_service::platform
