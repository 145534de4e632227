/*
 * Checks the URL reader and its two decoders against fixed tables of share links and encoded text.
 * Whole links go through parse_url: one parameterized suite compares the parts of accepted links,
 * a second compares the exact error text of refused ones. percent_decode and parse_form_urlencoded
 * are called directly with plain loops over input and expected output. The tests share no state,
 * so a new rule is covered by adding a row to the matching table.
 */
#include "vpn_config/store/url.hpp"

#include <gtest/gtest.h>

namespace vpn_config {
namespace {

struct UrlCase {
    std::string input;
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

class UrlParses : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParses, GivesTheStandardComponents) {
    const UrlCase& c = GetParam();
    const auto url = parse_url(c.input);
    // Stops this case when parsing fails, because the comparisons below dereference url.
    ASSERT_TRUE(url.has_value()) << url.error().what();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    ShareLinkShapes, UrlParses,
    ::testing::Values(
        UrlCase{"ss://YWVzOnB3@example.com:8388", "ss", "YWVzOnB3", "", "example.com", 8388, {}, {}},
        // The scheme is lower-cased; an opaque host keeps its case.
        UrlCase{"TROJAN://pw@Example.COM", "trojan", "pw", "", "Example.COM", {}, {}, {}},
        UrlCase{"hy2://user:pa%20ss@h:443/?sni=a#name", "hy2", "user", "pa%20ss", "h", 443, "sni=a", "name"},
        // Only the first ":" splits user and password; later ones are encoded.
        UrlCase{"hy2://a:b:c@h", "hy2", "a", "b%3Ac", "h", {}, {}, {}},
        // The last "@" ends the user information; earlier ones become %40.
        UrlCase{"trojan://p@ss@h:1", "trojan", "p%40ss", "", "h", 1, {}, {}},
        UrlCase{"trojan://pa ss\"<>@h", "trojan", "pa%20ss%22%3C%3E", "", "h", {}, {}, {}},
        // IPv6 literals keep their brackets and are written in the standard's short form.
        UrlCase{"ss://x@[2001:DB8:0:0:0:0:0:1]:8388", "ss", "x", "", "[2001:db8::1]", 8388, {}, {}},
        UrlCase{"ss://x@[::ffff:192.0.2.1]:1", "ss", "x", "", "[::ffff:c000:201]", 1, {}, {}},
        UrlCase{"ss://x@[1:0:0:2:0:0:0:3]", "ss", "x", "", "[1:0:0:2::3]", {}, {}, {}},
        UrlCase{"ss://x@[::]", "ss", "x", "", "[::]", {}, {}, {}},
        // Ports: leading zeros, the largest value, an empty port.
        UrlCase{"ss://x@h:0443", "ss", "x", "", "h", 443, {}, {}},
        UrlCase{"ss://x@h:65535", "ss", "x", "", "h", 65535, {}, {}},
        UrlCase{"ss://x@h:/", "ss", "x", "", "h", {}, {}, {}},
        // Tabs and newlines vanish everywhere; C0 controls and blanks at the ends go.
        UrlCase{" \x01ss://x\t@h\n:8\r8 \x1f", "ss", "x", "", "h", 88, {}, {}},
        // The query ends at "#"; a fragment may hold "?" and "#".
        UrlCase{"ss://x@h:1?plugin=a%3Bb#f?g#h", "ss", "x", "", "h", 1, "plugin=a%3Bb", "f?g#h"},
        UrlCase{"ss://x@h:1?q r#a b", "ss", "x", "", "h", 1, "q%20r", "a%20b"},
        // A non-ASCII host is percent-encoded, as an opaque host is.
        UrlCase{"ss://x@h\xC3\xA9:1", "ss", "x", "", "h%C3%A9", 1, {}, {}},
        // No authority: no host.
        UrlCase{"ss:opaque?x", "ss", "", "", {}, {}, "x", {}},
        UrlCase{"ss:///path", "ss", "", "", "", {}, {}, {}}));

struct UrlErrorCase {
    std::string input;
    std::string error;
};

class UrlFails : public ::testing::TestWithParam<UrlErrorCase> {};

TEST_P(UrlFails, WithAClearError) {
    const auto url = parse_url(GetParam().input);
    ASSERT_FALSE(url.has_value());
    // The whole message is compared, so rewording an error in the parser means changing this table
    // too.
    EXPECT_EQ(url.error().what(), GetParam().error);
}

// The rows separate neighbouring failures. 65536 is one above the largest port and is out of
// range, while "-1", "0x1bb" and "1:2" are not plain decimal digits and so not numbers. A "[" that
// opens the host starts an IPv6 literal; inside "a[b" it is just a forbidden character.
INSTANTIATE_TEST_SUITE_P(
    Malformed, UrlFails,
    ::testing::Values(UrlErrorCase{"", "URL has no scheme"},
                      UrlErrorCase{"://h", "URL has no scheme"},
                      UrlErrorCase{"host.example/path", "URL has no scheme"},
                      UrlErrorCase{"1ss://h", "URL has no scheme"},
                      UrlErrorCase{"s_s://h", "URL has no scheme"},
                      UrlErrorCase{"ss://user@", "URL host is missing"},
                      UrlErrorCase{"ss://user@/x", "URL host is missing"},
                      UrlErrorCase{"ss://:8388", "URL host is missing"},
                      UrlErrorCase{"ss://x@h:65536", "URL port is out of range"},
                      UrlErrorCase{"ss://x@h:99999999999999999999", "URL port is out of range"},
                      UrlErrorCase{"ss://x@h:-1", "URL port is not a number"},
                      UrlErrorCase{"ss://x@h:0x1bb", "URL port is not a number"},
                      UrlErrorCase{"ss://x@h:1:2", "URL port is not a number"},
                      UrlErrorCase{"ss://x@[::1", "URL host has an unclosed IPv6 literal"},
                      UrlErrorCase{"ss://x@[::1]x:1", "URL host has an unclosed IPv6 literal"},
                      UrlErrorCase{"ss://x@[1:2:3:4:5:6:7:8:9]", "URL host is not a valid IPv6 address"},
                      UrlErrorCase{"ss://x@[fe80::1%25eth0]", "URL host is not a valid IPv6 address"},
                      UrlErrorCase{"ss://x@a[b", "URL host contains the forbidden character U+005B"},
                      UrlErrorCase{"ss://x@a b", "URL host contains the forbidden character U+0020"},
                      UrlErrorCase{"ss://x@a|b", "URL host contains the forbidden character U+007C"}));

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    // In "%%41" the first "%" is not followed by two hex digits and stays, then "%41" gives "A".
    // "+" is kept here, unlike in form decoding. The "%00" row builds its string by length, since
    // a "\0" literal would convert to an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%20b", "a b"},   {"%41%62", "Ab"},     {"%e2%82%ac", "\xE2\x82\xAC"},
        {"100%", "100%"},   {"%4", "%4"},         {"%zz%41", "%zzA"},
        {"%%41", "%A"},     {"+", "+"},           {"%00", std::string(1, '\0')},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_decode(input), expected) << input;
    }
}

TEST(FormUrlencoded, ReadsPairsInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Pairs are split before they are decoded, so "%3D%26" ends up as "=&" inside one value. "+"
    // turns into a blank before escapes are decoded, which keeps "%2B" a real plus. Empty pieces
    // between "&" are skipped, but "=x" is kept as a pair with an empty name.
    const std::vector<std::pair<std::string, Pairs>> cases = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"a", {{"a", ""}}},
        {"a=", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c+d%2B", {{"a b", "c d+"}}},
        {"k=%3D%26", {{"k", "=&"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        // Invalid UTF-8 after decoding becomes U+FFFD.
        {"v=%FF", {{"v", "\xEF\xBF\xBD"}}},
        {"v=%E2%82x%C3%A9", {{"v", "\xEF\xBF\xBDx\xC3\xA9"}}},
        {"v=%ED%A0%80", {{"v", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(parse_form_urlencoded(input), expected) << input;
    }
}

}  // namespace
}  // namespace vpn_config
