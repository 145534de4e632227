#pragma once
// One UDP datagram of a TUN flow, as the dispatcher hands it to the UDP thread.

#include <cstdint>

#include "net/tun/segment.hpp"
#include "zbytes/bytes.hpp"

namespace net::tun {

struct TunUdpSegment {
    // `source` is the datagram's destination, `destination` the application's endpoint.
    SocketId id;
    // The UDP header as received.
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint16_t length = 0;
    std::uint16_t checksum = 0;
    // The IPv4 and UDP headers consumed from the front.
    zbytes::Bytes payload;
};

}  // namespace net::tun
