/*
 * Chooses the initial sequence number of a TCP connection by adding a clock to a keyed hash of its
 * two endpoints. The hash gives each flow its own starting point, fixed for the life of the
 * process, and the clock moves a reused flow onwards. Both parts depend on secrets and a start
 * time that are set up together on first use.
 */
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/fatal.hpp"
#include "common/siphash.hpp"
#include "net/tun/tcb.hpp"

namespace net::tun::tcp {

namespace {

// Drawn once per process from the kernel's generator, so sequence numbers of one flow can't
// be predicted from another run or another flow.
struct IsnSecrets {
    std::chrono::steady_clock::time_point start;
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::uint32_t secret = 0;
};

const IsnSecrets& secrets() {
    // A function-local static is initialised once even if several threads arrive together.
    static const IsnSecrets s = [] {
        IsnSecrets out;
        out.start = std::chrono::steady_clock::now();
        std::uint8_t bytes[20];
        std::size_t got = 0;
        // getrandom may return fewer bytes than asked for or be interrupted, so the loop continues
        // until all 20 are there.
        while (got < sizeof bytes) {
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                common::fatal("net::tun::tcp", "getrandom for the sequence number secret failed");
            }
            got += static_cast<std::size_t>(n);
        }
        std::memcpy(&out.k0, bytes, 8);
        std::memcpy(&out.k1, bytes + 8, 8);
        std::memcpy(&out.secret, bytes + 16, 4);
        return out;
    }();
    return s;
}

// The leading byte is 0, 4 or 6 and fixes how many bytes follow, so different endpoint pairs can't
// produce the same input stream.
void feed_endpoint(common::SipHasher13& h, const std::optional<runtime::SocketAddr>& endpoint) {
    if (!endpoint) {
        const std::uint8_t none = 0;
        h.write(std::span(&none, 1));
        return;
    }
    const std::uint8_t family = endpoint->family == runtime::SocketAddr::Family::V4 ? 4 : 6;
    const std::uint8_t port[2] = {static_cast<std::uint8_t>(endpoint->port >> 8),
                                  static_cast<std::uint8_t>(endpoint->port)};
    h.write(std::span(&family, 1));
    h.write(std::span(endpoint->address.data(), family == 4 ? 4 : 16));
    h.write(port);
}

}  // namespace

std::uint32_t initial_sequence_hash(const SocketId& id) {
    const IsnSecrets& s = secrets();
    common::SipHasher13 h(s.k0, s.k1);
    // Order matters: swapping the two endpoints gives a different hash.
    feed_endpoint(h, id.source);
    feed_endpoint(h, id.destination);
    std::uint8_t secret[4];
    std::memcpy(secret, &s.secret, 4);
    h.write(secret);
    return static_cast<std::uint32_t>(h.finish());
}

std::uint32_t initial_sequence_number(const SocketId& id) {
    const IsnSecrets& s = secrets();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s.start);
    // The shift makes one tick 65.536 microseconds, so a second adds about 15258 and the 32-bit
    // value wraps after roughly 78 hours.
    const std::uint64_t ticks = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) >> 16 : 0;
    // Unsigned addition wraps modulo 2^32, as TCP sequence numbers do.
    return initial_sequence_hash(id) + static_cast<std::uint32_t>(ticks);
}

}  // namespace net::tun::tcp
