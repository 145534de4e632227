/*
 * Times requests sent through the engine's HTTP listener, for one stored proxy or for all of them.
 * Both runs first go through open_store, which checks the preconditions and loads the proxies; a
 * single run then sends its request directly, while a full run hands the work to the pool. During
 * a transfer libcurl passes header lines to a callback that fills a HeaderTiming owned by the
 * request, and the time recorded there becomes the latency. Errors before the requests begin fail
 * the run, while a failed request is reported in that proxy's own result.
 */
#include "vpn_stack/url_test/url_test.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/curl.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/engine/engine.hpp"
#include "vpn_stack/url_test/url_test_pool.hpp"

namespace vpn_stack::url_test {
namespace {

constexpr std::string_view kProxyIdHeader = "X-Zev-Proxy-Id";
constexpr std::string_view kUserAgent = "Surge iOS/3652";

struct SListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// The header list of one request; freed when the request is over, whatever its outcome.
using CurlSList = std::unique_ptr<curl_slist, SListDeleter>;

// "[code] description", then " (detail)" when libcurl left one in the error buffer.
std::string curl_error_text(CURLcode code, const char* detail) {
    std::string text = fmt::format("[{}] {}", static_cast<int>(code), curl_easy_strerror(code));
    if (detail && *detail) {
        text += fmt::format(" ({})", detail);
    }
    return text;
}

using Clock = std::chrono::steady_clock;

// Lives on the stack of test_url_with_proxy_header: the header callback fills it during the
// transfer, and the function reads it once the transfer is over.
struct HeaderTiming {
    std::mutex mutex;
    Clock::time_point start;
    // Set once, by the first status line not taken for the proxy's CONNECT answer; later header
    // lines leave it alone.
    std::optional<Clock::duration> target_status_at;
    // Serves only the error text for a tunnel that opened without a target answer.
    std::optional<Clock::duration> connect_ok_at;
    // True from the proxy's "connection established" line to the blank line that ends that header
    // block.
    bool in_connect_response = false;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Tells the proxy's CONNECT answer from the target's. For https the lines may be "HTTP/1.1 200
// Connection established" at 60 ms, a blank line, then "HTTP/1.1 204 No Content" at 180 ms: the
// first sets connect_ok_at, the blank line clears the flag, and the third sets target_status_at to
// 180 ms.
void on_header_line(HeaderTiming& timing, std::string_view line) {
    std::lock_guard lock(timing.mutex);
    // Taken before any parsing, so that the work on the line is not counted.
    const auto elapsed = Clock::now() - timing.start;
    if (timing.target_status_at) {
        return;
    }
    // libcurl also delivers the blank line that closes a header block; after a CONNECT answer, the
    // next status line is the target's.
    if (line.empty() || line == "\n" || line == "\r\n") {
        timing.in_connect_response = false;
        return;
    }
    if (common::is_valid_utf8(line)) {
        const std::string_view trimmed = trim_ascii(line);
        // Status 200 alone is not enough, since a target may well answer "200 OK"; the reason
        // phrase decides, compared without regard to case.
        if (!trimmed.empty() && parse_http_status_line(trimmed) == 200) {
            std::string lower(trimmed);
            for (char& c : lower) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            if (lower.find("connection established") != std::string::npos) {
                timing.in_connect_response = true;
                timing.connect_ok_at = elapsed;
                return;
            }
        }
    }
    // A refused CONNECT, such as a 502, is recorded here too, but libcurl then fails the transfer
    // and that error is returned before this time is read.
    if (!timing.in_connect_response && parse_http_status_line(line)) {
        timing.target_status_at = elapsed;
    }
}

size_t header_callback(char* buffer, size_t size, size_t count, void* user) {
    on_header_line(*static_cast<HeaderTiming*>(user), std::string_view(buffer, size * count));
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

// The header goes to the proxy only: in the CONNECT request, or in the absolute-form request.
common::Result<CurlSList> set_proxy_id_header(CURL* handle, std::int64_t proxy_id) {
    const std::string text = fmt::format("{}: {}", kProxyIdHeader, proxy_id);
    if (text.find('\0') != std::string::npos) {
        return common::fail(fmt::format("invalid curl header: {}", text));
    }
    CurlSList list(curl_slist_append(nullptr, text.c_str()));
    if (!list) {
        return common::fail("append curl proxy header failed");
    }
    // libcurl keeps only the pointer, so the list is returned to the caller, who must hold it
    // until the transfer ends.
    if (const CURLcode c = curl_easy_setopt(handle, CURLOPT_PROXYHEADER, list.get()); c != CURLE_OK) {
        return common::fail(fmt::format("{} failed: curl code {}", "set proxy header", static_cast<int>(c)));
    }
    // Separate mode makes libcurl use the proxy list and keeps its headers out of what is sent to
    // the target through a tunnel.
    if (const CURLcode c = curl_easy_setopt(handle, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)); c != CURLE_OK) {
        return common::fail(fmt::format("{} failed: curl code {}", "set header option", static_cast<int>(c)));
    }
    return list;
}

// The URL's scheme by the URL rules; any scheme parses, the caller decides which it accepts.
common::Result<std::string> url_scheme(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) {
        return common::fail("parse url failed: out of memory");
    }
    // No default scheme is supplied, so a URL without one, like "example.com/x", is an error here.
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return common::fail(fmt::format("parse url failed: {}", curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    if (const CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
        return common::fail(fmt::format("parse url failed: {}", curl_url_strerror(rc)));
    }
    // Copied first, because the string belongs to libcurl and has to go back through curl_free.
    std::string result(scheme);
    curl_free(scheme);
    return result;
}

// The loaded proxies together with a listener address known to be present.
struct Store {
    std::vector<vpn_config::ProxyRecord> proxies;
    runtime::SocketAddr listen;
};

// The preconditions of both runs, in their order, then the stored proxies.
common::Result<Store> open_store(const UrlTestTarget& target) {
    if (!target.db_path) {
        return common::fail("url test requires database-backed routing");
    }
    // The store is opened by its directory, not by its file: "data/a.db" opens "data", while a
    // bare "a.db" has no parent and fails.
    const std::filesystem::path parent = std::filesystem::path(*target.db_path).parent_path();
    if (parent.empty()) {
        return common::fail("config db path has no parent directory");
    }
    // Only read: the root helper runs these tests on a user's store.
    auto manager = vpn_config::ConfigManager::open_read_only(parent);
    if (!manager) {
        return std::unexpected(manager.error());
    }
    // Checked after the store is opened, so a store that can't be opened is reported ahead of a
    // disabled listener.
    if (!target.listen) {
        return common::fail("HTTP proxy listener is disabled");
    }
    auto proxies = manager->list_proxies();
    if (!proxies) {
        return std::unexpected(proxies.error());
    }
    return Store{std::move(*proxies), *target.listen};
}

}  // namespace

std::string default_url_test_url() {
    const char* configured = std::getenv("VPN_STACK_URL_TEST_URL");
    return configured && *configured ? std::string(configured) : std::string(kDefaultUrlTestUrl);
}

UrlTestOptions UrlTestOptions::defaults() { return UrlTestOptions{default_url_test_url(), std::chrono::seconds(5), 16}; }

UrlTestTarget target_of(const VpnStack& stack) { return UrlTestTarget{stack.db_path, stack.http_proxy_addr}; }

// Takes the second word as the code and ignores the reason phrase, so "HTTP/2 204" gives 204. The
// code is limited only by 16 bits, not to the usual HTTP range.
std::optional<std::uint16_t> parse_http_status_line(std::string_view line) {
    if (!common::is_valid_utf8(line)) {
        return std::nullopt;
    }
    const auto words = common::split_white_space(trim_ascii(line));
    if (words.size() < 2 || words[0].size() < 5 || !words[0].starts_with("HTTP/")) {
        return std::nullopt;
    }
    std::string_view code = words[1];
    if (code.starts_with('+')) {
        code.remove_prefix(1);
    }
    if (code.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and can't overflow, however long
        // the word is.
        if (value > 0xFFFF) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::uint32_t latency_ms(std::chrono::nanoseconds elapsed) {
    const auto total = elapsed.count();
    if (total <= 0) {
        return 0;
    }
    // The limit is the u32 maximum in milliseconds, written in nanoseconds; testing it first also
    // keeps the addition below from overflowing.
    if (total > 4'294'967'295'000'000LL) {
        return 4294967295U;
    }
    // 1,000,000 ns gives 1 and 1,000,001 ns gives 2.
    return static_cast<std::uint32_t>((total + 999'999) / 1'000'000);
}

common::Result<std::uint32_t> test_url_with_proxy_header(const runtime::SocketAddr& listen, std::int64_t proxy_id,
                                                         const std::string& url, std::chrono::nanoseconds timeout) {
    // Ids are 64 bits wide in the interface, but only those that fit a signed 32-bit integer are
    // sent.
    if (proxy_id < INT32_MIN || proxy_id > INT32_MAX) {
        return common::fail(fmt::format("proxy id {} is out of range for url test", proxy_id));
    }
    // Comes before url_scheme, which already calls into libcurl.
    common::init_curl_once();
    auto scheme = url_scheme(url);
    if (!scheme) {
        return std::unexpected(scheme.error());
    }
    // An https target is reached through a CONNECT tunnel; an http target gets an absolute-form
    // request, so its first status line is already the answer.
    bool tunnel = false;
    if (*scheme == "https") {
        tunnel = true;
    } else if (*scheme != "http") {
        return common::fail(fmt::format("unsupported url test scheme: {}", *scheme));
    }

    common::CurlEasy handle = common::new_curl_easy();
    if (!handle) {
        return common::fail("request failed: curl_easy_init failed");
    }
    CURL* h = handle.get();
    // libcurl writes its error details here through a stored pointer, so the buffer must outlive
    // the transfer.
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    const auto set = [&](CURLoption option, auto value, std::string_view what) -> common::Result<void> {
        if (const CURLcode c = curl_easy_setopt(h, option, value); c != CURLE_OK) {
            return common::fail(fmt::format("{} failed: {}", what, curl_error_text(c, detail)));
        }
        return {};
    };
    const long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    const std::string proxy = "http://" + listen.to_string();
    // Each later option is set only while ok still holds, so the first failure is the one
    // reported.
    common::Result<void> ok = set(CURLOPT_URL, url.c_str(), "set url");
    if (ok) ok = set(CURLOPT_PROXY, proxy.c_str(), "set proxy");
    if (ok) ok = set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP), "set proxy type");
    // The proxy is always used, whatever no_proxy the environment names.
    if (ok) ok = set(CURLOPT_NOPROXY, "", "set no proxy");
    // Trust roots as the engine's own TLS takes them: the system store, or the variables' files.
    if (const char* file = std::getenv("SSL_CERT_FILE"); ok && file && *file) {
        ok = set(CURLOPT_CAINFO, file, "set ca file");
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); ok && dir && *dir) {
        ok = set(CURLOPT_CAPATH, dir, "set ca path");
    }
    if (ok && tunnel) ok = set(CURLOPT_HTTPPROXYTUNNEL, 1L, "enable proxy tunnel");
    // The view covers a whole string literal, so data() ends in the null byte that libcurl needs.
    if (ok) ok = set(CURLOPT_USERAGENT, kUserAgent.data(), "set user-agent");
    // Redirects don't move the measured time: a 302 at 90 ms followed by a 200 at 240 ms gives 90.
    // The later hops must still succeed, or the request fails.
    if (ok) ok = set(CURLOPT_FOLLOWLOCATION, 1L, "enable redirect follow");
    if (ok) ok = set(CURLOPT_NOBODY, 1L, "enable HEAD request");
    if (ok) ok = set(CURLOPT_TIMEOUT_MS, timeout_ms, "set timeout");
    if (ok) ok = set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms, "set connect timeout");
    // The connection is closed after the transfer; with a new handle for each call, every
    // measurement includes connecting.
    if (ok) ok = set(CURLOPT_FORBID_REUSE, 1L, "disable connection reuse");
    if (!ok) {
        return std::unexpected(ok.error());
    }
    HeaderTiming timing;
    // The clock starts before the connection is opened, so the latency covers connecting, any
    // tunnel and TLS set-up, and the wait for the answer.
    timing.start = Clock::now();
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &timing);
    if (auto r = set(CURLOPT_HEADERFUNCTION, &header_callback, "set header callback"); !r) {
        return std::unexpected(r.error());
    }
    // This variable keeps the header list alive through curl_easy_perform.
    auto header = set_proxy_id_header(h, proxy_id);
    if (!header) {
        return std::unexpected(header.error());
    }
    // Drops text left by the option calls, so that a failure shows only this transfer's detail.
    detail[0] = '\0';
    // A failed transfer is an error even if a target status line was already timed, for example
    // when a redirect hop times out.
    if (const CURLcode c = curl_easy_perform(h); c != CURLE_OK) {
        return common::fail(fmt::format("request failed: {}", curl_error_text(c, detail)));
    }
    std::lock_guard lock(timing.mutex);
    if (timing.target_status_at) {
        return latency_ms(*timing.target_status_at);
    }
    // Separates a tunnel that opened but brought no target answer from a transfer without any
    // usable status line.
    if (timing.connect_ok_at) {
        return common::fail(fmt::format("target response status line was not observed after proxy CONNECT 200 at {} ms",
                                        latency_ms(*timing.connect_ok_at)));
    }
    return common::fail("target response status line was not observed");
}

common::Result<UrlTestResult> test_proxy_latency(const UrlTestTarget& target, std::int64_t proxy_id,
                                                 const UrlTestOptions& options) {
    auto store = open_store(target);
    if (!store) {
        return std::unexpected(store.error());
    }
    for (auto& proxy : store->proxies) {
        if (proxy.id == proxy_id) {
            auto outcome = test_url_with_proxy_header(store->listen, proxy_id, options.url, options.timeout);
            // A failed request still returns a result, with the error text inside it. The record
            // can be moved out because the search ends here.
            return make_result(std::move(proxy), std::move(outcome));
        }
    }
    return common::fail(fmt::format("proxy {} not found", proxy_id));
}

common::Result<std::vector<UrlTestResult>> test_all_proxy_latency(const UrlTestTarget& target,
                                                                  const UrlTestOptions& options) {
    auto store = open_store(target);
    if (!store) {
        return std::unexpected(store.error());
    }
    // The lambda gets its own copies of these values. Workers can call it at the same time,
    // because each call builds its own handle, error buffer and timing.
    const runtime::SocketAddr listen = store->listen;
    const std::string url = options.url;
    const auto timeout = options.timeout;
    return run_url_test_pool(std::move(store->proxies), options.parallel, [listen, url, timeout](std::int64_t id) {
        return test_url_with_proxy_header(listen, id, url, timeout);
    });
}

}  // namespace vpn_stack::url_test
