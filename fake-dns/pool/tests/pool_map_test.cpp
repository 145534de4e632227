/*
 * Tests the pool that hands out fake addresses and the map that ties each fake address to a domain
 * and an optional real address. The pool tests pin the order, the wrap-around and the absence of
 * repeats between threads. The map tests pin lookups in both directions, replacement when a fake
 * address is reused, snapshot order, and that readers see whole entries while writers run. Most
 * expectations sit in case tables, where a null text stands for no result.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "fake_dns/pool/allocator.hpp"
#include "fake_dns/pool/mapping.hpp"

namespace {

using dns::IpAddress;

// Dereferences the parse result unchecked, so the text must be a valid address literal.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(FakeIpPool, HandsOutTheIpv4RangeInOrderAndCycles) {
    auto pool = fake_dns::FakeIpPool::engine_default();
    struct Case {
        std::uint64_t nth;  // 1-based allocation number
        const char* expected;
    };
    const Case cases[] = {
        {1, "198.18.1.1"},      {2, "198.18.1.2"},      {255, "198.18.1.255"},
        {256, "198.18.2.0"},    {130814, "198.19.255.254"}, {130815, "198.18.1.1"},
        {130816, "198.18.1.2"},
    };
    // Carries over from case to case, so the table must stay in ascending order of nth: a row that
    // is not above the one before would allocate nothing and compare an empty address.
    std::uint64_t done = 0;
    for (const auto& c : cases) {
        IpAddress got;
        while (done < c.nth) {
            got = pool.allocate(false);
            ++done;
        }
        EXPECT_EQ(got.to_string(), c.expected) << "allocation " << c.nth;
    }
}

TEST(FakeIpPool, Ipv6CountsFromOneAndStaysInsideItsWindow) {
    auto pool = fake_dns::FakeIpPool::engine_default();
    EXPECT_EQ(pool.allocate(true).to_string(), "fd00:fa4e::1");
    // Both calls draw on the same IPv6 counter, so the second continues at 2.
    EXPECT_EQ(pool.allocate_v6().to_string(), "fd00:fa4e::2");

    // A small window shows the cycle: identifiers 1..3, then 1 again.
    fake_dns::FakeIpPool small(ip("10.0.0.1"), ip("10.0.0.2"), 0xfd00fa4e00000000ULL, 3);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(small.allocate_v6().to_string());
    EXPECT_EQ(seen, (std::vector<std::string>{"fd00:fa4e::1", "fd00:fa4e::2", "fd00:fa4e::3", "fd00:fa4e::1",
                                              "fd00:fa4e::2"}));
}

TEST(FakeIpPool, ConcurrentAllocationsNeverRepeatWithinACycle) {
    auto pool = fake_dns::FakeIpPool::engine_default();
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    // Sized before the threads start: each thread appends only to its own inner list, and the
    // outer vector never reallocates, so no lock is needed.
    std::vector<std::vector<IpAddress>> got(kThreads);
    {
        // The closing brace of this scope joins the threads, so the lists are complete before they
        // are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Odd i asks for IPv6, so each thread takes 2500 addresses of each family. The
                // 10000 IPv4 addresses in total stay below the 130814 of one cycle, so a repeat
                // would be a real collision.
                for (int i = 0; i < kEach; ++i) got[t].push_back(pool.allocate(i % 2 == 1));
            });
        }
    }
    std::set<IpAddress> distinct;
    for (const auto& list : got) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FakeDnsMap, LooksUpReplacesAndTellsMissingFromUnknown) {
    fake_dns::FakeDnsMap map;
    map.insert("old.test", ip("198.18.1.1"));
    map.insert_with_real_ip("v6.test", ip("fd00:fa4e::1"), ip("2001:db8::7"));
    map.insert_with_real_ip_and_ttl("real.test", ip("198.18.1.2"), ip("192.0.2.7"), 600);

    // Taken before the same fake address is inserted again, to check further down that the old
    // text outlives its entry.
    auto held = map.domain_for(ip("198.18.1.1"));
    ASSERT_TRUE(held);
    // The pool came round again: the new mapping replaces the old one.
    map.insert_with_real_ip_and_ttl("new.test", ip("198.18.1.1"), ip("192.0.2.9"), 600);

    struct Case {
        const char* fake;
        const char* domain;  // null: no entry
        const char* real;    // null: none
    };
    const Case cases[] = {
        {"198.18.1.1", "new.test", "192.0.2.9"},
        {"198.18.1.2", "real.test", "192.0.2.7"},
        {"fd00:fa4e::1", "v6.test", "2001:db8::7"},
        {"198.18.1.3", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto domain = map.domain_for(ip(c.fake));
        auto real = map.real_ip_for(ip(c.fake));
        if (c.domain) {
            ASSERT_TRUE(domain) << c.fake;
            EXPECT_EQ(*domain, c.domain);
        } else {
            EXPECT_FALSE(domain) << c.fake;
        }
        // An unknown fake address must give nullopt here as well, just like a known one without a
        // real address; only domain_for tells the two apart.
        EXPECT_EQ(real, c.real ? std::optional(ip(c.real)) : std::nullopt) << c.fake;
    }
    // A reference taken before the replacement stays valid and unchanged.
    EXPECT_EQ(*held, "old.test");

    // Mapped without a real address: no real address, but the domain is there.
    fake_dns::FakeDnsMap bare;
    bare.insert("bare.test", ip("198.18.1.5"));
    EXPECT_FALSE(bare.real_ip_for(ip("198.18.1.5")));
    EXPECT_TRUE(bare.domain_for(ip("198.18.1.5")));
}

TEST(FakeDnsMap, SnapshotListsIpv4InOrderBeforeIpv6) {
    fake_dns::FakeDnsMap map;
    EXPECT_TRUE(map.snapshot().empty());
    map.insert("a.test", ip("198.18.1.10"));
    map.insert("b.test", ip("fd00:fa4e::1"));
    map.insert("c.test", ip("198.18.1.9"));
    map.insert("d.test", ip("198.19.0.1"));
    std::vector<std::string> order;
    for (const auto& item : map.snapshot()) order.push_back(item.fake.to_string() + "=" + *item.domain);
    EXPECT_EQ(order, (std::vector<std::string>{"198.18.1.9=c.test", "198.18.1.10=a.test", "198.19.0.1=d.test",
                                               "fd00:fa4e::1=b.test"}));
}

TEST(FakeDnsMap, FindsTheLiveFakeOfADomainAndRealAddress) {
    fake_dns::FakeDnsMap map;
    map.insert_with_real_ip("a.test", ip("198.18.1.1"), ip("192.0.2.7"));
    map.insert_with_real_ip("a.test", ip("fd00:fa4e::1"), ip("2001:db8::7"));
    // The same domain now has two IPv4 fakes, one with a real address and one without, so a lookup
    // has to tell them apart by the real address.
    map.insert_with_real_ip("a.test", ip("198.18.1.2"), std::nullopt);

    struct Case {
        const char* domain;
        std::optional<IpAddress> real;
        bool ipv6;
        const char* expected;  // null: none
    };
    const Case cases[] = {
        {"a.test", ip("192.0.2.7"), false, "198.18.1.1"},
        {"a.test", ip("2001:db8::7"), true, "fd00:fa4e::1"},
        {"a.test", std::nullopt, false, "198.18.1.2"},
        {"a.test", std::nullopt, true, nullptr},
        {"a.test", ip("192.0.2.8"), false, nullptr},
        {"b.test", ip("192.0.2.7"), false, nullptr},
    };
    for (const auto& c : cases) {
        auto got = map.live_fake_for(c.domain, c.real, c.ipv6);
        EXPECT_EQ(got, c.expected ? std::optional(ip(c.expected)) : std::nullopt) << c.domain << " " << c.expected;
    }

    // Once the fake is handed out for another name, it is no longer live for the old one.
    map.insert_with_real_ip("other.test", ip("198.18.1.1"), ip("192.0.2.99"));
    EXPECT_FALSE(map.live_fake_for("a.test", ip("192.0.2.7"), false));
    EXPECT_EQ(map.live_fake_for("other.test", ip("192.0.2.99"), false), ip("198.18.1.1"));
}

TEST(FakeDnsMap, ConcurrentInsertsAndLookupsStayConsistent) {
    fake_dns::FakeDnsMap map;
    constexpr int kFakes = 64;
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        while (!stop) {
            for (int i = 0; i < kFakes; ++i) {
                const auto fake = IpAddress::from_v4_number(0xC6120100u + static_cast<std::uint32_t>(i));
                if (auto domain = map.domain_for(fake)) {
                    // Every writer stores "w<n>.test": never a torn or foreign text.
                    EXPECT_EQ(domain->substr(0, 1), "w");
                }
                map.real_ip_for(fake);
            }
            map.snapshot();
        }
    });
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < 3; ++w) {
            writers.emplace_back([&, w] {
                for (int round = 0; round < 200; ++round) {
                    for (int i = 0; i < kFakes; ++i) {
                        const auto fake = IpAddress::from_v4_number(0xC6120100u + static_cast<std::uint32_t>(i));
                        // Domain and real address both encode the writer: w2.test goes with
                        // 0xC0000202, which is 192.0.2.2. A mix of two inserts would show as a
                        // mismatch in the final check.
                        map.insert_with_real_ip("w" + std::to_string(w) + ".test", fake,
                                                IpAddress::from_v4_number(0xC0000200u + static_cast<std::uint32_t>(w)));
                    }
                }
            });
        }
    }
    // Set after the writers have been joined, so the reader overlaps all of their work. It must
    // come before the test can return, because the reader's destructor joins a loop that ends only
    // on this flag.
    stop = true;
    // The 3 x 200 x 64 = 38400 inserts reuse 64 fake addresses, so replacing must leave exactly 64
    // entries.
    EXPECT_EQ(map.snapshot().size(), static_cast<std::size_t>(kFakes));
    // Domain and real address always come from the same insert.
    for (const auto& item : map.snapshot()) {
        ASSERT_TRUE(item.real);
        const auto writer = item.real->v4_number() - 0xC0000200u;
        EXPECT_EQ(*item.domain, "w" + std::to_string(writer) + ".test");
    }
}

}  // namespace
