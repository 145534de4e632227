// The URL tests' own rules: status lines, millisecond rounding, and the worker pool's count,
// order, limit and refusal to start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "vpn_stack/url_test/url_test.hpp"
#include "vpn_stack/url_test/url_test_pool.hpp"

namespace vpn_stack::url_test {
namespace {

using namespace std::chrono_literals;

// The version after "HTTP/" may be anything, even empty, but the slash is required. The code may
// have a plus sign, must be a number to its last character and must fit 16 bits: 65535 passes,
// 65536 and 20x do not.
TEST(UrlTestStatusLine, Cases) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"HTTP/1.1 204 No Content\r\n", 204},
        {"HTTP/2 204", 204},
        {"HTTP/ 204", 204},
        {"  HTTP/1.0 +200 OK", 200},
        {"HTTP/1.1 65535 x", 65535},
        {"HTTP/1.1 65536", std::nullopt},
        {"HTTP/1.1 -1", std::nullopt},
        {"HTTP/1.1 20x", std::nullopt},
        {"HTTP/1.1 +", std::nullopt},
        {"HTTPS/1.1 200", std::nullopt},
        {"HTTP 200", std::nullopt},
        {"HTTP/1.1", std::nullopt},
        {"Content-Length: 0", std::nullopt},
        {"HTTP/1.1 200\xff", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, code] : cases) EXPECT_EQ(parse_http_status_line(line), code) << line;
}

// Any started millisecond counts: 12300us is 12.3 ms and gives 13. The last two cases sit on the
// 32-bit limit: 4294967295 ms fits exactly, and one nanosecond more would round up to 4294967296,
// so it stays at the maximum.
TEST(UrlTestLatency, RoundsUpToWholeMillisecondsAndSaturates) {
    const std::vector<std::pair<std::chrono::nanoseconds, std::uint32_t>> cases = {
        {0ns, 0},
        {1ns, 1},
        {1ms, 1},
        {1ms + 1ns, 2},
        {12300us, 13},
        {std::chrono::nanoseconds(4'294'967'295'000'000LL), 4294967295U},
        {std::chrono::nanoseconds(4'294'967'295'000'001LL), 4294967295U},
    };
    for (const auto& [elapsed, ms] : cases) EXPECT_EQ(latency_ms(elapsed), ms) << elapsed.count();
}

TEST(UrlTestPool, WorkerCount) {
    struct Case {
        std::size_t proxies, parallel, workers;
    };
    // The cases with a zero check the floor of one on each side separately: no proxies in the
    // first, no parallelism in the fourth.
    for (const Case c : {Case{0, 16, 1}, Case{3, 16, 3}, Case{20, 16, 16}, Case{5, 0, 1}, Case{1, 1, 1}}) {
        EXPECT_EQ(worker_count(c.proxies, c.parallel), c.workers) << c.proxies << " " << c.parallel;
    }
}

// Ids count from 1 and names from 0, so the first record is id 1 with name p0. The pool test below
// relies on both.
std::vector<vpn_config::ProxyRecord> proxies(std::size_t n) {
    std::vector<vpn_config::ProxyRecord> list;
    for (std::size_t i = 0; i < n; ++i) {
        vpn_config::ProxyRecord record;
        record.id = static_cast<std::int64_t>(i) + 1;
        record.name = "p" + std::to_string(i);
        list.push_back(record);
    }
    return list;
}

// Proxies finish in a random order, at most `parallel` at once; results come back by id and
// exactly worker_count threads were started.
TEST(UrlTestPool, ResultsSortedAndConcurrencyBounded) {
    struct Case {
        std::size_t proxies, parallel;
    };
    // In turn: more proxies than workers, fewer proxies than the limit, a limit of 0 that means
    // one at a time, and an empty list that still starts one thread.
    for (const Case c : {Case{20, 16}, Case{3, 16}, Case{7, 0}, Case{0, 16}}) {
        SCOPED_TRACE(::testing::Message() << c.proxies << " proxies, parallel " << c.parallel);
        std::atomic<int> running{0};
        std::atomic<int> peak{0};
        std::atomic<std::size_t> spawned{0};
        auto test_one = [&](std::int64_t id) -> common::Result<std::uint32_t> {
            const int now = ++running;
            // Raises peak to now if it is higher. A failed exchange reloads seen with the current
            // peak, so the loop ends once this thread has stored its value or another has stored
            // one at least as high.
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            // Each worker thread has its own generator, seeded by the first id it tests, so no
            // lock is needed. The sleeps of 0 to 19 ms mix up the finishing order.
            thread_local std::mt19937 random(static_cast<unsigned>(id));
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            --running;
            // Every third id fails, so errors and latencies are mixed: id 3 gives the error, id 4
            // gives 40. A result paired with the wrong proxy would show.
            if (id % 3 == 0) return common::fail("request failed: [7] refused");
            return static_cast<std::uint32_t>(id * 10);
        };
        auto spawn = [&](std::function<void()> body) {
            ++spawned;
            return spawn_plain_thread(std::move(body));
        };
        auto results = run_url_test_pool(proxies(c.proxies), c.parallel, test_one, spawn);
        ASSERT_TRUE(results);
        ASSERT_EQ(results->size(), c.proxies);
        for (std::size_t i = 0; i < results->size(); ++i) {
            const auto& r = (*results)[i];
            EXPECT_EQ(r.proxy.id, static_cast<std::int64_t>(i) + 1);
            EXPECT_EQ(r.proxy.name, "p" + std::to_string(i));
            // Two unequal booleans mean that exactly one of error and latency is set.
            EXPECT_NE(r.error.has_value(), r.latency_ms.has_value());
            if (r.proxy.id % 3 == 0) EXPECT_EQ(r.error, "request failed: [7] refused");
            else EXPECT_EQ(r.latency_ms, r.proxy.id * 10);
        }
        EXPECT_EQ(spawned.load(), worker_count(c.proxies, c.parallel));
        // Parallel 0 still runs one worker, so the bound is at least 1.
        EXPECT_LE(static_cast<std::size_t>(peak.load()), std::max<std::size_t>(c.parallel, 1));
    }
}

TEST(UrlTestPool, AWorkerThatCannotStartFailsTheRunWithoutEndingTheProcess) {
    std::atomic<int> spawned{0};
    std::atomic<int> tested{0};
    // The started workers hold their first proxy until the third spawn has failed, so the
    // queue is cleared with nearly all proxies still in it however slowly threads start.
    std::atomic<bool> spawn_failed{false};
    auto spawn = [&](std::function<void()> body) -> common::Result<std::thread> {
        // The pool calls spawn from one thread, in order, so the first two workers start and the
        // third call fails.
        if (++spawned == 3) {
            // The flag is set before the notification, so a worker that reaches its wait later
            // sees true and does not block.
            spawn_failed = true;
            spawn_failed.notify_all();
            return common::fail("Resource temporarily unavailable");
        }
        return spawn_plain_thread(std::move(body));
    };
    auto test_one = [&](std::int64_t) -> common::Result<std::uint32_t> {
        ++tested;
        // Blocks while the flag is false. The pool must therefore go on spawning without waiting
        // for a result, or this test would hang.
        spawn_failed.wait(false);
        return 1u;
    };
    auto results = run_url_test_pool(proxies(50), 16, test_one, spawn);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().message, "spawn url test worker failed: Resource temporarily unavailable");
    // 50 proxies with parallel 16 ask for 16 workers; a count of 3 shows that the pool stops at
    // the first failure and does not retry.
    EXPECT_EQ(spawned.load(), 3);
    // The two workers that did start were waited for; the queue was emptied for them.
    EXPECT_LT(tested.load(), 50);
}

TEST(UrlTestRequest, RefusedBeforeAnyRequest) {
    const auto listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 9);
    struct Case {
        std::int64_t id;
        std::string url;
        std::string error;
    };
    // The two ids lie one step outside the signed 32-bit range, above and below. The last URL
    // lacks its closing bracket; only the start of its message is compared, since the parser's own
    // text follows.
    const std::vector<Case> cases = {
        {2147483648LL, "http://127.0.0.1:9/", "proxy id 2147483648 is out of range for url test"},
        {-2147483649LL, "http://127.0.0.1:9/", "proxy id -2147483649 is out of range for url test"},
        {1, "ftp://127.0.0.1:9/file", "unsupported url test scheme: ftp"},
        {1, "http://[::1/", "parse url failed: "},
    };
    for (const auto& c : cases) {
        auto result = test_url_with_proxy_header(listen, c.id, c.url, 1s);
        ASSERT_FALSE(result) << c.url;
        EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    }
}

// A target without a store path is refused first. A bare file name then passes that check but has
// no directory part, so the next refusal is about the path.
TEST(UrlTestRequest, PreconditionsInTheirOrder) {
    UrlTestTarget target;
    auto none = test_all_proxy_latency(target, UrlTestOptions::defaults());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "url test requires database-backed routing");
    target.db_path = "vpn.db";
    auto single = test_proxy_latency(target, 1, UrlTestOptions::defaults());
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, "config db path has no parent directory");
}

TEST(UrlTestOptionsDefaults, FiveSecondsSixteenAndTheEnvironmentsUrl) {
    const auto options = UrlTestOptions::defaults();
    EXPECT_EQ(options.timeout, 5s);
    EXPECT_EQ(options.parallel, 16u);
    const char* configured = std::getenv("VPN_STACK_URL_TEST_URL");
    // A variable that is set but empty counts as not set and gives the built-in URL.
    EXPECT_EQ(options.url, configured && *configured ? configured : std::string(kDefaultUrlTestUrl));
}

}  // namespace
}  // namespace vpn_stack::url_test
