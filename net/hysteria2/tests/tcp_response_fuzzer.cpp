// What a Hysteria2 server sends back: the TCP response framing, fed in reads of changing
// sizes, and the status of the authentication reply. The parser decides within its limit,
// hands on exactly the bytes after the header, and every error text is valid UTF-8.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "net/hysteria2/tcp_framing.hpp"

namespace {

void check_text(const std::string& text) {
    if (!common::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using net::hysteria2::TcpResponseParser;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The authentication reply's status as the server wrote it.
    const std::string status = net::hysteria2::utf8_lossy(raw);
    check_text(status);
    if (common::is_valid_utf8(raw) && status != raw) std::abort();
    check_text(net::hysteria2::auth_status_error(status).to_string());

    if (size == 0) return 0;
    const std::size_t read_size = std::size_t{data[0]} * 257 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    TcpResponseParser parser;
    for (std::size_t have = 0; have < stream.size() || have == 0;) {
        const std::size_t from = have;
        have = std::min(stream.size(), have + read_size);
        const bool fin = have == stream.size();
        auto outcome = parser.feed(stream.subspan(from, have - from), fin);
        switch (outcome.state) {
            case TcpResponseParser::State::Established:
                // The payload is the tail of what came, and only that.
                if (outcome.payload.size() > have ||
                    !std::equal(outcome.payload.begin(), outcome.payload.end(), stream.begin() + static_cast<std::ptrdiff_t>(have - outcome.payload.size()))) {
                    std::abort();
                }
                return 0;
            case TcpResponseParser::State::Failed:
                if (!outcome.error) std::abort();
                check_text(outcome.error->to_string());
                return 0;
            case TcpResponseParser::State::NeedMore:
                if (fin || have > net::hysteria2::kMaxTcpResponseHeader + read_size) std::abort();
                break;
        }
    }
    return 0;
}
