/*
 * Fetches a URL into memory with libcurl, under a time limit and a size limit, and returns the
 * body or a readable error. The caller chooses whether file URLs are allowed, but a redirect can
 * lead only to http or https. The write callback gathers the body in a sink local to
 * get_url_content, and the status is judged once the transfer has ended. fetch_profile_text adds
 * the standard time-out and refuses a body that is not UTF-8.
 */
#include "vpn_config/database/download.hpp"

#include <curl/curl.h>

#include <memory>
#include <strings.h>

#include <fmt/format.h>

#include "common/curl.hpp"
#include "common/utf8.hpp"

namespace vpn_config {

namespace {

// Shared by get_url_content and its write callback. libcurl reports a refused chunk as a general
// write error, so too_large records that the size limit was the cause.
struct BodySink {
    std::string body;
    bool too_large = false;
};

// Called by libcurl for each chunk received. A chunk that would take the body past the limit is
// refused whole; a body of exactly kMaxDownloadBytes still passes.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t length = size * count;
    if (sink->body.size() + length > kMaxDownloadBytes) {
        sink->too_large = true;
        return 0;  // makes libcurl abort the transfer
    }
    sink->body.append(data, length);
    return length;
}

// "[code] description", with libcurl's detail message when it left one.
std::string curl_error_text(CURLcode code, const char* detail) {
    if (detail && *detail) return fmt::format("[{}] {} ({})", static_cast<int>(code), curl_easy_strerror(code), detail);
    return fmt::format("[{}] {}", static_cast<int>(code), curl_easy_strerror(code));
}

bool is_http_scheme(const char* scheme) {
    return scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
}

}  // namespace

common::Result<std::string> get_url_content(std::string_view url, std::chrono::milliseconds timeout,
                                            AllowedSchemes schemes) {
    common::CurlEasy handle = common::new_curl_easy();
    if (!handle) return common::fail("create curl handle failed");
    CURL* curl = handle.get();
    // Zeroed so that curl_error_text can tell whether libcurl left a message.
    char detail[CURL_ERROR_SIZE] = {};

    const auto setup_failure = [&](const char* step, CURLcode code) {
        return common::fail(fmt::format("{} failed: {}", step, curl_error_text(code, detail)));
    };

    // Signals can't carry time-outs in a threaded program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    if (auto rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())); rc != CURLE_OK) {
        return setup_failure("set timeout", rc);
    }
    // libcurl needs a terminated C string, which a string_view does not promise.
    const std::string url_text(url);
    if (auto rc = curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str()); rc != CURLE_OK) {
        return setup_failure("set url", rc);
    }
    const char* protocols = schemes == AllowedSchemes::WebAndFile ? "http,https,file" : "http,https";
    if (auto rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols); rc != CURLE_OK) {
        return setup_failure("set allowed protocols", rc);
    }
    if (auto rc = curl_easy_setopt(curl, CURLOPT_USERAGENT, "Surge iOS/3652"); rc != CURLE_OK) {
        return setup_failure("set user-agent", rc);
    }
    if (auto rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L); rc != CURLE_OK) {
        return setup_failure("enable redirect follow", rc);
    }
    // Without this limit on redirects, the wider list above would be the only one in sight; here
    // file is left out even under WebAndFile.
    if (auto rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"); rc != CURLE_OK) {
        return setup_failure("set redirect protocols", rc);
    }

    BodySink sink;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    if (auto rc = curl_easy_perform(curl); rc != CURLE_OK) {
        // Tested first, because the general message would only say that writing the body failed.
        if (sink.too_large) {
            return common::fail(fmt::format("request failed: response body exceeds {} bytes", kMaxDownloadBytes));
        }
        return setup_failure("request", rc);
    }

    // Judge the status by the scheme actually used, whatever case the URL was written in
    // and wherever redirects led.
    const char* scheme = nullptr;
    if (auto rc = curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme); rc != CURLE_OK) {
        return setup_failure("read response scheme", rc);
    }
    // A file transfer has no status code, so only http and https are judged. With redirects
    // followed, the code is that of the last response.
    if (is_http_scheme(scheme)) {
        long status = 0;
        if (auto rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status); rc != CURLE_OK) {
            return setup_failure("read response status", rc);
        }
        if (status < 200 || status > 299) return common::fail(fmt::format("http status error: {}", status));
    }
    return std::move(sink.body);
}

common::Result<std::string> fetch_profile_text(std::string_view url, AllowedSchemes schemes) {
    auto body = get_url_content(url, kDownloadTimeout, schemes);
    if (!body) return body;
    if (auto valid = common::check_utf8(*body); !valid) {
        return common::fail(fmt::format("invalid utf8 in response: {}", valid.error().message));
    }
    return body;
}

bool is_fetchable_url(std::string_view text) noexcept {
    return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("file://");
}

}  // namespace vpn_config
