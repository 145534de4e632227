/*
 * Builds the address bytes in order: type, address, port. An IPv4 target gives 1 + 4 + 2 = 7
 * bytes, an IPv6 target 19, and a domain its length plus 4.
 */
#include "net/shadowsocks/shadowsocks_address.hpp"


namespace net::shadowsocks {

namespace {

constexpr std::uint8_t kTypeV4 = 0x01;
constexpr std::uint8_t kTypeDomain = 0x03;
constexpr std::uint8_t kTypeV6 = 0x04;
constexpr std::size_t kMaxDomain = 255;

void append_raw(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

common::IoResult<std::vector<std::uint8_t>> encode_target_address(const ProxyConnectParam& target) {
    std::vector<std::uint8_t> out;
    if (const auto* v4 = target.v4()) {
        out.push_back(kTypeV4);
        // sin_addr is already in network byte order, so its bytes are copied as they lie in
        // memory.
        append_raw(out, &v4->sin_addr, sizeof v4->sin_addr);
    } else if (const auto* v6 = target.v6()) {
        out.push_back(kTypeV6);
        append_raw(out, &v6->sin6_addr, sizeof v6->sin6_addr);
    } else {
        const std::string_view host = target.domain()->host.view();
        if (host.size() > kMaxDomain) {
            return std::unexpected(common::IoError(common::IoErrorKind::InvalidInput, "domain is too long"));
        }
        out.push_back(kTypeDomain);
        // The check above makes the size fit one byte; a longer name would lose its high bits
        // here.
        out.push_back(static_cast<std::uint8_t>(host.size()));
        append_raw(out, host.data(), host.size());
    }
    const std::uint16_t port = target.port();
    // Shifting gives big-endian on every host: port 443 (0x01BB) becomes 0x01, 0xBB.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return out;
}

}  // namespace net::shadowsocks
