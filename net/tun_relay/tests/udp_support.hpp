/*
 * Supplies both ends a UDP relay test needs: a writer that keeps a copy of what is sent towards
 * the device, and a small server that answers datagrams according to their text. The server binds
 * both sockets before its thread starts and joins that thread before closing them. Requests arrive
 * on the main socket only; the second one just sends, so a test can produce a reply from an
 * address the client never contacted.
 */
#pragma once
// Test peers of the UDP NAT table: a recording device writer and a loopback UDP server that
// answers "size:N" with N bytes from its main socket and "other:N" from a second socket, and
// sends a datagram starting "echo:" back as it came.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tun/device_writer.hpp"
#include "packets.hpp"
#include "runtime/socket_addr.hpp"

namespace net::tun::relay_testing {

class RecordingWriter final : public TunPacketWriter {
public:
    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override {
        // The lock lets a test take a snapshot through packets() while another thread is still
        // writing.
        std::lock_guard lock(mu_);
        std::size_t total = 0;
        for (const auto& p : packets) {
            packets_.emplace_back(p.begin(), p.end());
            total += p.size();
        }
        return total;
    }
    std::vector<std::vector<std::uint8_t>> packets() {
        std::lock_guard lock(mu_);
        return packets_;
    }

private:
    std::mutex mu_;
    std::vector<std::vector<std::uint8_t>> packets_;
};

// Whether the UDP checksum of an IPv4 packet (no prefix) checks out.
inline bool udp_checksum_ok(const std::vector<std::uint8_t>& p) {
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 header bytes.
    const std::size_t ihl = (p[0] & 0x0f) * 4u;
    const std::size_t udp_len = p.size() - ihl;
    std::uint8_t pseudo[12] = {};
    // Bytes 12 to 19 of the IPv4 header are the source and destination addresses, which open the
    // pseudo header.
    std::memcpy(pseudo, p.data() + 12, 8);
    pseudo[9] = 17;
    pseudo[10] = static_cast<std::uint8_t>(udp_len >> 8);
    pseudo[11] = static_cast<std::uint8_t>(udp_len);
    std::uint32_t sum = ones_sum(pseudo, 12);
    sum = ones_sum(p.data() + ihl, udp_len, sum);
    // The stored checksum is part of the sum, so an intact packet adds up to all ones rather than
    // to zero.
    return sum == 0xffff;
}

class UdpReplyServer {
public:
    // Both sockets on `address` (in the calling thread's network namespace).
    explicit UdpReplyServer(std::array<std::uint8_t, 4> address = {127, 0, 0, 1})
        : main_(open_socket(address)), other_(open_socket(address)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpReplyServer() {
        stop_ = true;
        // Joining comes before the closes so that serve() never polls a closed descriptor; the 50
        // ms poll timeout bounds the wait on an idle socket.
        thread_.join();
        ::close(main_);
        ::close(other_);
    }
    runtime::SocketAddr address() const { return address_of(main_); }
    runtime::SocketAddr other_address() const { return address_of(other_); }

private:
    static int open_socket(std::array<std::uint8_t, 4> address) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves the port at 0, so the kernel picks a free one and address_of() has to ask
        // for it.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, address.data(), 4);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
    static runtime::SocketAddr address_of(int fd) {
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        return *runtime::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&s), len);
    }
    void serve() {
        // Larger than any UDP payload, so a request is never cut short.
        std::vector<std::uint8_t> buf(70000);
        while (!stop_) {
            pollfd pfd{main_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(main_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::string request(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
            if (request.starts_with("echo:")) {
                ::sendto(main_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
                continue;
            }
            const auto colon = request.find(':');
            if (colon == std::string::npos) continue;
            const std::size_t size = std::stoul(request.substr(colon + 1));
            std::vector<std::uint8_t> reply(size);
            // Position-dependent bytes (1, 8, 15, ...) that wrap at 256: index 37 gives 260,
            // stored as 4.
            for (std::size_t i = 0; i < size; ++i) reply[i] = static_cast<std::uint8_t>(i * 7 + 1);
            const int out = request.starts_with("other") ? other_ : main_;
            ::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int main_;
    int other_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace net::tun::relay_testing
