#pragma once
// Latency of each stored proxy, measured from outside the engine: a HEAD request with libcurl
// to the engine's own local HTTP proxy, naming the proxy in "X-Zev-Proxy-Id", timed from the
// request's start to the first status line of the target's answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "runtime/socket_addr.hpp"
#include "vpn_config/records/records.hpp"

namespace vpn_stack {
class VpnStack;
}

namespace vpn_stack::url_test {

// The default test URL; `VPN_STACK_URL_TEST_URL` replaces it.
inline constexpr std::string_view kDefaultUrlTestUrl = "http://www.gstatic.com/generate_204";

struct UrlTestOptions {
    std::string url;
    // Total and connect time-out of each request.
    std::chrono::nanoseconds timeout{};
    // Upper bound of concurrent requests of a full run.
    std::size_t parallel = 0;

    // The default URL (or the environment's), 5 s, 16.
    static UrlTestOptions defaults();
};

// `VPN_STACK_URL_TEST_URL` when set and not empty, else the built-in default.
std::string default_url_test_url();

// One tested proxy: exactly one of error and latency_ms is present.
struct UrlTestResult {
    vpn_config::ProxyRecord proxy;
    std::optional<std::string> error;
    std::optional<std::uint32_t> latency_ms;
};

// What a run needs of an engine: its configuration database and its listener.
struct UrlTestTarget {
    std::optional<std::string> db_path;
    std::optional<runtime::SocketAddr> listen;
};

UrlTestTarget target_of(const VpnStack& stack);

// One stored proxy; fails only when the run can't start or the id is not stored.
common::Result<UrlTestResult> test_proxy_latency(const UrlTestTarget& target, std::int64_t proxy_id,
                                                 const UrlTestOptions& options);
// Every stored proxy, at most `parallel` at a time, sorted by proxy id.
common::Result<std::vector<UrlTestResult>> test_all_proxy_latency(const UrlTestTarget& target,
                                                                  const UrlTestOptions& options);

inline common::Result<UrlTestResult> test_proxy_latency(const VpnStack& stack, std::int64_t proxy_id,
                                                        const UrlTestOptions& options) {
    return test_proxy_latency(target_of(stack), proxy_id, options);
}
inline common::Result<std::vector<UrlTestResult>> test_all_proxy_latency(const VpnStack& stack,
                                                                         const UrlTestOptions& options) {
    return test_all_proxy_latency(target_of(stack), options);
}

// One request through the listener at `listen`; the latency in milliseconds or the error text.
common::Result<std::uint32_t> test_url_with_proxy_header(const runtime::SocketAddr& listen, std::int64_t proxy_id,
                                                         const std::string& url, std::chrono::nanoseconds timeout);

// The status code of an HTTP status line ("HTTP/1.1 204 No Content"); none for other lines.
std::optional<std::uint16_t> parse_http_status_line(std::string_view line);

// Whole milliseconds, rounded up, saturating at the u32 maximum.
std::uint32_t latency_ms(std::chrono::nanoseconds elapsed);

// How many workers a full run of `proxies` starts: min(max(n, 1), max(parallel, 1)).
std::size_t worker_count(std::size_t proxies, std::size_t parallel);

}  // namespace vpn_stack::url_test
