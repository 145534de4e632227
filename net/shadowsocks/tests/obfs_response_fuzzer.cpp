// The server's bytes in front of the Shadowsocks stream, fed to the HTTP obfuscation's
// response reader as they arrive: it decides within its limit, its first decision is the one
// the same bytes get in one read, and the header it accepts is an HTTP/1.x header that ends at
// its first CR LF CR LF, whatever the later reads bring.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "net/shadowsocks/obfs_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = static_cast<std::size_t>(data[0] & 0x7f) * 131 + 1;
    // With the first byte's high bit, a run of filler after the input's first 16 bytes takes
    // the header near its limit, which inputs of a few KiB can't reach by themselves.
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 0x80) != 0) {
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(16, bytes.size())),
                     net::shadowsocks::kMaxObfsResponseHeader - 64, 'a');
    }
    const std::span<const std::uint8_t> stream(bytes);
    net::shadowsocks::ObfsHttpResponseReader reader;
    std::optional<std::size_t> accepted;
    for (std::size_t have = 0;;) {
        have = std::min(stream.size(), have + read_size);
        const bool at_end = have == stream.size();
        const auto received = stream.first(have);
        auto judged = reader.header_len(received, at_end);
        if (!accepted && (!judged || *judged)) {
            const auto whole = net::shadowsocks::ObfsHttpResponseReader().header_len(received, at_end);
            if (whole.has_value() != judged.has_value() || (whole && *whole != *judged) ||
                (!whole && whole.error().kind() != judged.error().kind())) {
                std::abort();
            }
        }
        if (!judged) {
            if (accepted) std::abort();  // more bytes never undo an accepted header
            return 0;
        }
        if (*judged) {
            const std::size_t len = **judged;
            const std::string_view header(reinterpret_cast<const char*>(received.data()), len);
            if (len > received.size() || len > net::shadowsocks::kMaxObfsResponseHeader || !header.ends_with("\r\n\r\n") ||
                header.find("\r\n\r\n") != len - 4 ||
                !(header.starts_with("HTTP/1.1 ") || header.starts_with("HTTP/1.0 "))) {
                std::abort();
            }
            if (accepted && *accepted != len) std::abort();
            accepted = len;
        } else if (at_end || have > net::shadowsocks::kMaxObfsResponseHeader + read_size) {
            std::abort();  // at the end, or past the limit, the reader must decide
        }
        if (at_end) return 0;
    }
}
