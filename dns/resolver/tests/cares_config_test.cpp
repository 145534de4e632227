/*
 * Checks the parts of the resolver that work without a DNS peer: cleaning and formatting server
 * lists, log texts, the mapping of c-ares statuses to I/O errors, the answer cache and the binding
 * of a socket to a device. Table cases carry their own input and expected result, so a case can be
 * added without touching the others. The cache tests pass time points in by hand and so check
 * expiry without sleeping. The socket test works on real sockets and skips itself unless it runs
 * as root.
 */
#include <gtest/gtest.h>

#include <ares.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns/resolver/answer_cache.hpp"
#include "dns/resolver/cares_channel.hpp"
#include "dns/resolver/cares_config.hpp"
#include "dns/resolver/cares_error.hpp"

namespace {

using namespace std::string_literals;

// Blank servers vanish, the rest are trimmed and keep their order, and the zone suffix %en0
// survives. A blank interface name counts as no name at all.
TEST(CaresConfig, NormalizesServersAndInterfaceNames) {
    EXPECT_EQ(dns::normalize_dns_servers({"  192.0.2.1 ", " ", "", "fe80::1%en0"}),
              (std::vector<std::string>{"192.0.2.1", "fe80::1%en0"}));
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"  \t", std::nullopt}, {" en0 ", "en0"}, {"eth0", "eth0"}};
    for (const auto& c : cases) EXPECT_EQ(dns::normalize_interface_name(c.given), c.expected);
}

// A bare IPv6 address with a zone is rewritten with brackets and port 53, the zone last:
// fe80::1%en0 becomes [fe80::1]:53%en0. Entries that have a port already, an empty zone or an IPv4
// address pass through as they are.
TEST(CaresConfig, FormatsTheServerListForCares) {
    struct Case {
        std::vector<std::string> servers;
        std::string csv;
        // Entries containing a NUL, returned with all their bytes; the usable ones around them
        // still reach csv.
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {{" 192.0.2.1 ", " ", "fe80::1%en0"}, "192.0.2.1,[fe80::1]:53%en0", {}},
        {{"[fe80::1]:5353%en0", "192.0.2.1:5353", "abc%"}, "[fe80::1]:5353%en0,192.0.2.1:5353,abc%", {}},
        {{"192.0.2.1%eth0", "fe80::1%", "2001:db8::1"}, "192.0.2.1%eth0,fe80::1%,2001:db8::1", {}},
        {{"192.0.2.1\0x"s, "127.0.0.1:5300"}, "127.0.0.1:5300", {"192.0.2.1\0x"s}},
        {{"a\0"s, "\0b"s}, "", {"a\0"s, "\0b"s}},
        {{}, "", {}},
    };
    for (const auto& c : cases) {
        auto list = dns::format_cares_servers(c.servers);
        EXPECT_EQ(list.csv, c.csv);
        EXPECT_EQ(list.skipped, c.skipped);
    }
}

TEST(CaresConfig, ShowsValuesTheWayTheLogLinesDo) {
    EXPECT_EQ(dns::debug_list({"192.0.2.1", "fe80::1%en0"}), R"(["192.0.2.1", "fe80::1%en0"])");
    EXPECT_EQ(dns::debug_list({}), "[]");
    EXPECT_EQ(dns::debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(dns::debug_optional_text("en0"), R"(Some("en0"))");
    // The s suffix keeps the final NUL in the string; a plain literal would end before it and
    // leave that escape untested.
    EXPECT_EQ(dns::debug_quoted("a\"b\\\0"s), R"("a\"b\\\0")");
    EXPECT_EQ(dns::debug_optional_address(dns::IpAddress::parse("192.0.2.1")), "Some(192.0.2.1)");
    EXPECT_EQ(dns::debug_optional_address(std::nullopt), "None");
}

// Both "no data" and "not found" become NotFound, while statuses such as cancelled, and even
// success, fall to Other.
TEST(CaresErrors, MapStatusesToKindsAndTexts) {
    using common::IoErrorKind;
    struct Case {
        int status;
        IoErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {ARES_ENODATA, IoErrorKind::NotFound, "c-ares status 1: DNS server returned answer with no data"},
        {ARES_ENOTFOUND, IoErrorKind::NotFound, "c-ares status 4: Domain name not found"},
        {ARES_ECONNREFUSED, IoErrorKind::ConnectionRefused, "c-ares status 11: Could not contact DNS servers"},
        {ARES_ETIMEOUT, IoErrorKind::TimedOut, "c-ares status 12: Timeout while contacting DNS servers"},
        {ARES_SUCCESS, IoErrorKind::Other, "c-ares status 0: Successful completion"},
        {ARES_ECANCELLED, IoErrorKind::Other, "c-ares status 24: DNS query cancelled"},
    };
    for (const auto& c : cases) {
        auto error = dns::cares_error_to_io(c.status);
        EXPECT_EQ(error.kind(), c.kind) << c.status;
        EXPECT_EQ(error.to_string(), c.text);
    }
}

TEST(AnswerCache, KeepsAnswersForTheirTtlCappedAt600Seconds) {
    using Clock = dns::AnswerCache::Clock;
    // A fixed instant instead of now(), so the results don't depend on how fast the test runs.
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    const std::vector<dns::IpAddress> addresses{*dns::IpAddress::parse("192.0.2.7")};
    struct Case {
        std::uint32_t ttl;
        std::chrono::seconds later;
        bool found;
    };
    // An answer is gone at exactly its TTL: 30 s is found after 29 s but not after 30. A TTL of
    // 3600 is cut to 600, and a TTL of 0 is not found even at once.
    const Case cases[] = {
        {0, std::chrono::seconds(0), false},    {30, std::chrono::seconds(29), true},
        {30, std::chrono::seconds(30), false},  {3600, std::chrono::seconds(599), true},
        {3600, std::chrono::seconds(600), false},
    };
    for (const auto& c : cases) {
        // The cases share one name, so each needs an empty cache or it could find an earlier
        // answer.
        dns::AnswerCache cache;
        cache.store("Name.Test", addresses, c.ttl, t0);
        EXPECT_EQ(cache.find("name.TEST", t0 + c.later).has_value(), c.found) << c.ttl << " " << c.later.count();
    }
}

TEST(AnswerCache, StaysBoundedWhenFullOfLiveAnswers) {
    using Clock = dns::AnswerCache::Clock;
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    const std::vector<dns::IpAddress> addresses{*dns::IpAddress::parse("192.0.2.7")};
    dns::AnswerCache cache;
    for (std::size_t i = 0; i < dns::AnswerCache::kMaxNames + 10; ++i) {
        cache.store("n" + std::to_string(i) + ".test", addresses, 60, t0);
    }
    EXPECT_EQ(cache.size(), dns::AnswerCache::kMaxNames);
    // Once the old answers have expired, a new name takes their room.
    cache.store("late.test", addresses, 60, t0 + std::chrono::seconds(61));
    // The count is 1 because storing at 61 s dropped all the 60 s answers, not just one to make
    // room.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.find("late.test", t0 + std::chrono::seconds(62)));
}

TEST(CaresSocketCallback, BindsSocketsToTheNamedInterfaceOrRefusesThem) {
    if (geteuid() != 0) GTEST_SKIP() << "binding a socket to a device needs root";
    struct Case {
        const char* name;  // null: the channel has no interface
        int result;
        const char* bound;
    };
    char lo[] = "lo";
    // At 14 characters the name fits the 15 that IFNAMSIZ allows, so it is refused for want of
    // such a device, not for its length.
    char missing[] = "tarvo-missing0";
    const Case cases[] = {{nullptr, 0, ""}, {lo, 0, "lo"}, {missing, -1, ""}};
    for (const auto& c : cases) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dns::cares_socket_callback(fd, SOCK_DGRAM, const_cast<char*>(c.name)), c.result);
        // Zeroed so that a socket bound to no device reads back as an empty string.
        char device[IFNAMSIZ] = {};
        socklen_t length = sizeof device;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &length), 0);
        EXPECT_STREQ(device, c.bound);
        close(fd);
    }
}

}  // namespace
