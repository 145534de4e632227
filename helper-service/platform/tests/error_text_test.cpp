/*
 * Checks the texts and argument handling at the edge of the platform layer: how messages are cut
 * to a caller's buffer, how proxy exception lists are filtered, and which text each refused call
 * produces. A recording backend stands in for the desktop, so the tests compare the calls that
 * reached it instead of real settings. The same rules are exercised through the C++ functions,
 * which return a result with a message, and through the C-style helper_apply functions, which
 * return 0 or -1 and fill a buffer. The last test feeds generated GVariant text to GLib's parser
 * to prove that quoting loses nothing.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helper_service/platform/system_proxy.hpp"
#include "helper_service/platform/tun_dns.hpp"

namespace helper_service::platform {
namespace {

TEST(CopyErrorText, CutsByBytesAndAlwaysEndsWithNul) {
    // The length counts the closing NUL, so length 3 leaves room for two bytes of "abc" and length
    // 1 gives an empty string.
    struct Case {
        std::string text;
        std::int64_t length;
        std::string expected;
    };
    const std::string long_text(2000, 'x');
    const std::vector<Case> cases = {
        {"proxy host is null", 1024, "proxy host is null"},
        {"abc", 1, ""},
        {"abc", 3, "ab"},
        {long_text, 1024, std::string(1023, 'x')},
        // The cut may split a multi-byte character.
        {"\xE4\xB8\xAD\xE6\x96\x87", 3, "\xE4\xB8"},
    };
    for (const auto& c : cases) {
        // Eight extra '#' bytes follow the usable part. The one at index c.length is the first
        // that must not be written, so an overrun by a single byte shows up.
        std::vector<char> buffer(static_cast<std::size_t>(c.length) + 8, '#');
        copy_error_text(c.text, buffer.data(), c.length);
        EXPECT_EQ(std::string(buffer.data()), c.expected) << c.text.substr(0, 20) << " into " << c.length;
        EXPECT_EQ(buffer[static_cast<std::size_t>(c.length)], '#') << "wrote past the buffer";
    }
    // A zero length, a negative length and a null buffer must each return without writing, not
    // even a NUL.
    char untouched[4] = {'#', '#', '#', '#'};
    copy_error_text("abc", untouched, 0);
    copy_error_text("abc", untouched, -5);
    copy_error_text("abc", nullptr, 10);
    EXPECT_EQ(std::string(untouched, 4), "####");
}

class ProxyEntries : public ::testing::Test {
protected:
    RecordingProxyBackend backend;
};

TEST_F(ProxyEntries, EnableTrimsDropsEmptyAndNulEntriesKeepingOrder) {
    // The explicit size 9 keeps the NUL inside "bad\0entry"; built from the plain literal, the
    // string would end at "bad" and pass as a valid entry. The bytes around *.lan show that
    // trimming also covers multi-byte white space.
    const std::vector<std::string> entries = {
        "  localhost ", "\t\n", "", std::string("bad\0entry", 9), "\xE3\x80\x80*.lan\xE3\x80\x80", "it's \"q\" \\ b",
    };
    ASSERT_TRUE(system_proxy::set_enabled(&backend, true, entries));
    ASSERT_TRUE(system_proxy::set_enabled(&backend, false, entries));
    const auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (RecordedProxyCall{true, "127.0.0.1", 1289, {"localhost", "*.lan", "it's \"q\" \\ b"}}));
    // Disabling forwards no exceptions even though the same list was passed in, while host and
    // port stay the same.
    EXPECT_EQ(calls[1], (RecordedProxyCall{false, "127.0.0.1", 1289, {}}));
}

TEST_F(ProxyEntries, BackendErrorsBecomeTheMessage) {
    struct Case {
        std::string failure;
        std::string expected;
    };
    // A failure text of only white space is replaced by a general message, so the user never sees
    // a blank error. A text of 3000 bytes is cut to 1023, which with its NUL fills a 1024-byte
    // buffer.
    const std::vector<Case> cases = {
        {"failed to update proxy configuration for org.gnome.system.proxy: boom",
         "failed to update proxy configuration for org.gnome.system.proxy: boom"},
        {"  \n ", "system proxy settings update failed"},
        {std::string(3000, 'e'), std::string(1023, 'e')},
    };
    for (const auto& c : cases) {
        backend.fail_with(c.failure);
        auto result = system_proxy::set_enabled(&backend, true, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.expected);
    }
}

TEST(PlatformEntries, NullAndEmptyArgumentsAreRefusedWithTheirTexts) {
    RecordingProxyBackend proxy;
    char buffer[1024] = {};
    EXPECT_EQ(helper_apply_system_proxy(&proxy, 1, nullptr, 1289, nullptr, 0, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "proxy host is null");
    // A caller may decline the message by passing no buffer; the status must still be -1.
    EXPECT_EQ(helper_apply_system_proxy(&proxy, 1, nullptr, 1289, nullptr, 0, nullptr, 0), -1);
    // The null host is refused before the backend is reached, so nothing was recorded.
    EXPECT_TRUE(proxy.calls().empty());

    // The first argument is null too, yet the text is about the server: the server text is checked
    // first, and both enabling and disabling need it.
    EXPECT_EQ(helper_apply_tun_dns(nullptr, 1, nullptr, 1, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "DNS server is null");
    for (int enabled : {1, 0}) {
        // Cleared on each pass, so that the text left by the previous call can't satisfy the
        // comparison.
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(helper_apply_tun_dns(nullptr, enabled, " \t\n", 1, buffer, sizeof buffer), -1);
        EXPECT_STREQ(buffer, "DNS server is empty");
    }
}

// A helper without a backend (no desktop session for the client) fails each change with its text.
TEST(PlatformEntries, MissingBackendIsRefusedWithItsText) {
    auto proxy = system_proxy::set_enabled(nullptr, true, {"localhost"});
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().message, "no proxy settings backend available");
    for (const bool enabled : {true, false}) {
        auto dns = enabled ? system_dns::set_for_tun(nullptr, TunLink{"tun0", 1})
                           : system_dns::restore_for_tun(nullptr, TunLink{"tun0", 1});
        ASSERT_FALSE(dns);
        EXPECT_EQ(dns.error().message, "no DNS resolver backend available");
    }
}

TEST(PlatformEntries, NullExceptionPointersAreSkipped) {
    RecordingProxyBackend backend;
    // The null in the middle is counted in the length 3 and has to be skipped without ending the
    // list, so "b" still arrives.
    const char* list[] = {"a", nullptr, "b"};
    char buffer[64] = {};
    EXPECT_EQ(helper_apply_system_proxy(&backend, 1, "127.0.0.1", 1289, list, 3, buffer, sizeof buffer), 0);
    // With a count of 0 the list pointer isn't null, but none of its entries may be used.
    EXPECT_EQ(helper_apply_system_proxy(&backend, 1, "127.0.0.1", 1289, list, 0, buffer, sizeof buffer), 0);
    const auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].exceptions, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(calls[1].exceptions.empty());
}

// Whatever a user typed must read back as the same strings through GLib's own parser.
TEST(GvariantText, UserTextRoundTrips) {
    const std::vector<std::string> items = {
        "plain", "it's", "back\\slash", "\"double\"", "new\nline", "'; rm -rf / #", "[x, y]", "中文", "",
    };
    const std::string text = gvariant_string_array(items);
    GError* error = nullptr;
    // With no end pointer given, GLib treats text left over after the value as an error, so an
    // entry that broke out of its quotes would fail here.
    GVariant* parsed = g_variant_parse(G_VARIANT_TYPE_STRING_ARRAY, text.c_str(), nullptr, nullptr, &error);
    ASSERT_NE(parsed, nullptr) << text << ": " << (error ? error->message : "");
    gsize count = 0;
    // Only the returned array belongs to the caller; its strings still belong to the variant. They
    // are therefore copied into `back` before the variant is released, and g_free is enough for
    // the array.
    const gchar** strv = g_variant_get_strv(parsed, &count);
    std::vector<std::string> back(strv, strv + count);
    g_free(strv);
    g_variant_unref(parsed);
    EXPECT_EQ(back, items);
    // As gsettings prints it, so that what the helper wrote is recognised when read back.
    EXPECT_EQ(gvariant_string_array({}), "@as []");
}

}  // namespace
}  // namespace helper_service::platform
