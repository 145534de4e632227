/*
 * Asks a SOCKS5 proxy on an already connected socket to connect to a loopback port, stopping at
 * the first step that fails.
 */
#include "testing_support/socks5_client.hpp"

#include <sys/socket.h>

#include <cstddef>

namespace testing_support {
namespace {

bool send_exact(int fd, const unsigned char* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// MSG_WAITALL waits for the full size; an early close gives a shorter count and so false.
bool recv_exact(int fd, unsigned char* data, std::size_t size) {
    return ::recv(fd, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

}  // namespace

bool socks5_connect_loopback(int fd, std::uint16_t port) {
    const unsigned char greeting[] = {5, 1, 0};
    // The port goes high byte first: 1080 is sent as 4, 56.
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port & 0xFF)};
    unsigned char chosen[2];
    unsigned char reply[10];
    return send_exact(fd, greeting, sizeof greeting) && recv_exact(fd, chosen, sizeof chosen) && chosen[1] == 0 &&
           send_exact(fd, request, sizeof request) && recv_exact(fd, reply, sizeof reply) && reply[1] == 0;
}

}  // namespace testing_support
