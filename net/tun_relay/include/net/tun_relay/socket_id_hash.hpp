#pragma once
// The keyed hash of flow tables: SipHash-1-3 of both endpoints under two random keys drawn
// per table, so a sender can't aim its flows at one bucket.

#include <cstddef>
#include <cstdint>

#include "net/tun/segment.hpp"

namespace net::tun {

struct SocketIdHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    // Fresh keys from the kernel's random source.
    static SocketIdHash random();
    std::size_t operator()(const SocketId& id) const noexcept;
};

}  // namespace net::tun
