#pragma once
// Transfer handles for every libcurl user in the process. libcurl's global state must be set
// up once, before any handle, from one thread; this is the only place that does it.

#include <curl/curl.h>

#include <memory>

namespace common {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Sets up libcurl's global state on the first call; every later call returns at once.
void init_curl_once();

// A new transfer handle, after `init_curl_once` (null when libcurl can't make one).
CurlEasy new_curl_easy();

}  // namespace common
