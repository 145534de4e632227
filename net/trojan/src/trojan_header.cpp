/*
 * Turns a password and a connect target into the bytes that open a Trojan connection.
 * build_request_header checks the host length first, then appends the digest text, the command,
 * the address in the form the target holds and the port to one vector, which it moves into a
 * single chunk. The digest comes from password_digest_hex, which hashes the password anew on each
 * call, so no state is kept between calls.
 */
#include "net/trojan/trojan_header.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/fatal.hpp"

namespace net::trojan {

namespace {

constexpr std::size_t kDigestLength = 28;  // SHA-224
constexpr std::size_t kMaxHostLength = 255;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kAddressV4 = 0x01;
constexpr std::uint8_t kAddressDomain = 0x03;
constexpr std::uint8_t kAddressV6 = 0x04;

std::array<std::uint8_t, kDigestLength> sha224(std::string_view text) {
    std::array<std::uint8_t, kDigestLength> digest{};
    unsigned int length = 0;
    // A one-shot digest over memory only fails when the library cannot allocate.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha224(), nullptr) != 1 ||
        length != kDigestLength) {
        runtime::fatal("sha-224 digest failed");
    }
    return digest;
}

void append_crlf(std::vector<std::uint8_t>& out) {
    out.push_back(0x0D);
    out.push_back(0x0A);
}

}  // namespace

std::string password_digest_hex(std::string_view password) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(kDigestLength * 2);
    for (std::uint8_t byte : sha224(password)) {
        // The high half comes first: 0xA7 gives index 10, the letter a, and then index 7, the
        // digit 7.
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0F]);
    }
    return hex;
}

common::IoResult<zbytes::Bytes> build_request_header(std::string_view password, const ProxyConnectParam& target) {
    const auto* domain = target.domain();
    // The length goes out as a single byte further down, where 256 would wrap to 0, so longer
    // hosts must be refused before that cast.
    if (domain != nullptr && domain->host.size() > kMaxHostLength) {
        return common::io_fail(common::IoErrorKind::InvalidInput, "trojan domain target too long");
    }

    std::vector<std::uint8_t> header;
    // Room for the longest header, 56 + 2 + 2 + 1 + 255 + 2 + 2 = 320 bytes, so the vector does
    // not grow while it is filled.
    header.reserve(kDigestLength * 2 + 2 + 2 + 1 + kMaxHostLength + 2 + 2);
    const std::string digest = password_digest_hex(password);
    header.insert(header.end(), digest.begin(), digest.end());
    append_crlf(header);
    header.push_back(kCommandConnect);

    if (const sockaddr_in* v4 = target.v4()) {
        header.push_back(kAddressV4);
        // The socket structure already holds the address in network byte order, so its bytes are
        // copied as they lie in memory.
        const auto* octets = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
        header.insert(header.end(), octets, octets + 4);
    } else if (const sockaddr_in6* v6 = target.v6()) {
        // Flow information and scope id stay local.
        header.push_back(kAddressV6);
        const auto* octets = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
        header.insert(header.end(), octets, octets + 16);
    } else {
        // This branch relies on domain() having returned a host, since the target is neither IPv4
        // nor IPv6.
        header.push_back(kAddressDomain);
        header.push_back(static_cast<std::uint8_t>(domain->host.size()));
        header.insert(header.end(), domain->host.view().begin(), domain->host.view().end());
    }

    const std::uint16_t port = target.port();
    // The port goes out high byte first: 443 is 0x01BB, so 0x01 and then 0xBB.
    header.push_back(static_cast<std::uint8_t>(port >> 8));
    header.push_back(static_cast<std::uint8_t>(port & 0xFF));
    append_crlf(header);
    return zbytes::Bytes::from_vec_with_start(std::move(header), 0);
}

}  // namespace net::trojan
