/*
 * Hashes a flow id with SipHash-1-3 under two 64-bit keys from the kernel's random source, so a
 * flow's place in a table differs from one keyed hasher to the next. Copies of a hasher share its
 * keys and agree.
 */
#include "net/tun_relay/socket_id_hash.hpp"

#include <sys/random.h>

#include "common/fatal.hpp"
#include "common/siphash.hpp"

namespace net::tun {

namespace {

std::uint64_t random_key() {
    std::uint64_t key = 0;
    auto* out = reinterpret_cast<std::uint8_t*>(&key);
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has.
    while (got < sizeof key) {
        const ssize_t n = ::getrandom(out + got, sizeof key - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            common::fatal("net::tun::nat_table", "getrandom for the flow table keys failed");
        }
    }
    return key;
}

void hash_endpoint(common::SipHasher13& h, const std::optional<runtime::SocketAddr>& a) {
    // Marks a missing endpoint, so that an id with only a source does not feed the same bytes as
    // one with only a destination.
    const std::uint8_t present = a ? 1 : 0;
    h.write({&present, 1});
    if (a) {
        const std::uint8_t family = static_cast<std::uint8_t>(a->family);
        const std::uint8_t port[2] = {static_cast<std::uint8_t>(a->port >> 8), static_cast<std::uint8_t>(a->port)};
        h.write({&family, 1});
        h.write(a->address);
        h.write(port);
    }
}

}  // namespace

SocketIdHash SocketIdHash::random() { return SocketIdHash{random_key(), random_key()}; }

std::size_t SocketIdHash::operator()(const SocketId& id) const noexcept {
    common::SipHasher13 h(k0, k1);
    hash_endpoint(h, id.source);
    hash_endpoint(h, id.destination);
    return static_cast<std::size_t>(h.finish());
}

}  // namespace net::tun
