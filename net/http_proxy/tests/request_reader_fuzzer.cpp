// A local proxy client's bytes, in reads of changing sizes, through the request reader: it
// never reads past its limit or crashes, and a plain request it accepts is forwarded without
// the proxy-selection header.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_proxy/http_proxy_read.hpp"

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void check_forwarded_head(const net::http_proxy::HttpProxyRequest& request) {
    if (request.kind != net::http_proxy::HttpProxyRequest::Kind::Plain) return;
    const auto bytes = net::http_proxy::flatten_bytes_list(request.pending);
    const auto end = net::http_proxy::find_http_header_end(bytes);
    if (!end) std::abort();  // the rewritten head always ends the header
    const std::string head = lower(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*end)));
    if (head.find("\r\n" + lower(std::string(net::http_proxy::kProxyIdHeader)) + ":") != std::string::npos) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);  // one info line per accepted request
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    // The first byte sets the size of the reads the client's bytes arrive in.
    const std::size_t read_size = std::size_t{data[0]} * 67 + 1;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    zbytes::BytesListWriter writer(net::http_proxy::kMaxRequestHeader);
    for (;;) {
        const std::size_t n = writer.write(rest.first(std::min(read_size, rest.size())));
        rest = rest.subspan(n);
        if (writer.len() > net::http_proxy::kMaxRequestHeader) std::abort();
        auto taken = net::http_proxy::take_http_proxy_request(writer, n, rest.empty());
        if (taken) {
            if (*taken) check_forwarded_head((*taken)->request);
            return 0;
        }
        if (rest.empty()) std::abort();  // at the end of the stream the reader must decide
    }
}
