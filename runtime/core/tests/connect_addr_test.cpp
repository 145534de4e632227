// Connect targets: display forms, equality (IPv6 flow information and scope id included),
// the socket-address view and shared host text.

#include "runtime/connect_addr.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "runtime_testing/kernel_addrs.hpp"

namespace runtime {
namespace {

// The bytes of 2001:db8::1 in network order, so tests can compare an address built from bytes with
// one parsed from text.
constexpr std::array<std::uint8_t, 16> kDocV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

using testing::kernel_v4;
using testing::kernel_v6;

// Host names are shown exactly as given: case, a trailing dot and even an empty name are kept.
// IPv6 addresses get brackets, and an IPv4-mapped one shows its last four bytes in dotted form.
TEST(ConnectAddr, DisplayForms) {
    struct Case {
        ConnectAddr addr;
        const char* expected;
    };
    const Case cases[] = {
        {ConnectAddr::from_domain("example.com", 443), "example.com:443"},
        {ConnectAddr::from_domain("MiXeD.Example.", 80), "MiXeD.Example.:80"},
        {ConnectAddr::from_domain("", 1), ":1"},
        {SocketAddr::v4({192, 0, 2, 1}, 80), "192.0.2.1:80"},
        {ConnectAddr(kernel_v4("198.51.100.7", 65535)), "198.51.100.7:65535"},
        {SocketAddr::v6(kDocV6, 443), "[2001:db8::1]:443"},
        {SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1}, 53), "[::ffff:198.51.100.1]:53"},
        // Flow information and scope id are not shown.
        {ConnectAddr(kernel_v6("fe80::1", 22, 7, 3)), "[fe80::1]:22"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.addr.to_string(), c.expected);
    }
}

// Equality is stricter than the display form. Flow information and scope id count although
// to_string leaves them out, so two unequal targets can print the same text. A host name never
// equals an address here, even when its characters spell that address.
TEST(ConnectAddr, Equality) {
    struct Case {
        const char* name;
        ConnectAddr a;
        ConnectAddr b;
        bool equal;
    };
    const Case cases[] = {
        {"an IPv4 address whichever way it was built", SocketAddr::v4({192, 0, 2, 1}, 80),
         ConnectAddr(kernel_v4("192.0.2.1", 80)), true},
        {"an IPv6 address whichever way it was built", SocketAddr::v6(kDocV6, 443),
         ConnectAddr(kernel_v6("2001:db8::1", 443)), true},
        {"another port", SocketAddr::v4({192, 0, 2, 1}, 80), SocketAddr::v4({192, 0, 2, 1}, 81), false},
        {"another IPv6 flow", ConnectAddr(kernel_v6("2001:db8::1", 443, 1)),
         ConnectAddr(kernel_v6("2001:db8::1", 443, 2)), false},
        {"another IPv6 scope", ConnectAddr(kernel_v6("fe80::1", 22, 0, 2)),
         ConnectAddr(kernel_v6("fe80::1", 22, 0, 3)), false},
        {"the same host characters, not shared", ConnectAddr::from_domain(std::string("a.test"), 53),
         ConnectAddr::from_domain(std::string("a.test"), 53), true},
        {"a host differing in case", ConnectAddr::from_domain("A.test", 53), ConnectAddr::from_domain("a.test", 53),
         false},
        {"a literal host is no address", ConnectAddr::from_domain("192.0.2.1", 80), SocketAddr::v4({192, 0, 2, 1}, 80),
         false},
        {"IPv4 and its mapped IPv6 form", SocketAddr::v4({192, 0, 2, 1}, 80),
         ConnectAddr(kernel_v6("::ffff:192.0.2.1", 80)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Compared in both orders, since the two sides may hold different kinds of target.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// Checks which views exist for each kind of target, while port() has to work for all three.
TEST(ConnectAddr, SocketViewAndPort) {
    const ConnectAddr scoped(kernel_v6("2001:db8::1", 8443, 9, 4));
    // An assertion rather than an expectation, because the value is dereferenced next.
    ASSERT_TRUE(scoped.socket());
    // The socket view carries just address and port, so it equals one built without flow 9 and
    // scope 4; the scope is still reachable through v6().
    EXPECT_EQ(*scoped.socket(), SocketAddr::v6(kDocV6, 8443));
    EXPECT_EQ(scoped.v6()->sin6_scope_id, 4u);
    EXPECT_EQ(scoped.port(), 8443);

    const ConnectAddr v4 = SocketAddr::v4({192, 0, 2, 1}, 80);
    EXPECT_EQ(v4.socket(), SocketAddr::v4({192, 0, 2, 1}, 80));
    ASSERT_NE(v4.v4(), nullptr);
    EXPECT_EQ(v4.v6(), nullptr);
    EXPECT_EQ(v4.port(), 80);

    // Text that looks like an IPv4 address stays a host name when given to from_domain, so there
    // is no socket view and no v4 address.
    const ConnectAddr domain = ConnectAddr::from_domain("192.0.2.1", 443);
    EXPECT_FALSE(domain.socket());
    EXPECT_EQ(domain.v4(), nullptr);
    EXPECT_EQ(domain.port(), 443);
}

// Tests shared storage, not equal characters: both the target built from the text and a copy of
// that target must refer to the original host buffer. The equality test covers equal hosts built
// from separate strings.
TEST(ConnectAddr, CopiesShareTheHostText) {
    const common::SharedText host("example.org");
    const ConnectAddr a = ConnectAddr::from_domain(host, 1);
    const ConnectAddr b = a;
    EXPECT_TRUE(a.domain()->host.shares_with(host));
    EXPECT_TRUE(b.domain()->host.shares_with(host));
}

}  // namespace
}  // namespace runtime
