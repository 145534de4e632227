#pragma once
// Blocking downloads of profiles and rule lists over libcurl.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpn_config {

// Which URL schemes a download may use. A URL the user typed may name a local file; a URL
// found inside downloaded text may not. Redirects are always limited to http and https.
enum class AllowedSchemes { WebAndFile, WebOnly };

inline constexpr std::chrono::milliseconds kDownloadTimeout{5000};
inline constexpr std::size_t kMaxDownloadBytes = 32 * 1024 * 1024;

// The body as raw bytes (not checked for UTF-8). The status of an http(s) transfer must be
// 200 to 299 ("http status error: {}").
common::Result<std::string> get_url_content(std::string_view url, std::chrono::milliseconds timeout,
                                            AllowedSchemes schemes = AllowedSchemes::WebAndFile);

// get_url_content with the standard time-out, then the body must be UTF-8
// ("invalid utf8 in response: {}").
common::Result<std::string> fetch_profile_text(std::string_view url,
                                               AllowedSchemes schemes = AllowedSchemes::WebAndFile);

// True when `text` begins with "http://", "https://" or "file://" (exact case).
bool is_fetchable_url(std::string_view text) noexcept;

}  // namespace vpn_config
