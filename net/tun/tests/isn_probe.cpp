// Prints the keyed sequence-number hash of one fixed flow, for the test that compares it
// across processes.

#include <cstdio>

#include "net/tun/tcb.hpp"

int main() {
    const net::tun::SocketId flow{runtime::SocketAddr::v4({198, 18, 0, 9}, 443),
                                  runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};
    std::printf("%u\n", net::tun::tcp::initial_sequence_hash(flow));
    return 0;
}
