/*
 * Concurrent first callers wait in std::call_once until curl_global_init finishes, then create
 * their handles.
 */
#include "common/curl.hpp"

#include <mutex>

namespace common {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy new_curl_easy() {
    init_curl_once();
    return CurlEasy(curl_easy_init());
}

}  // namespace common
