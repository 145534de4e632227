/*
 * Serves HTTP from its own threads so relay tests have a TCP endpoint whose bytes can be checked
 * without storing them. The accept loop hands each new connection to a serving thread, which reads
 * one request, answers it and closes the connection. Downloads are generated from a byte pattern
 * that depends on the offset, and uploads are answered with a hash made with the same keys as the
 * pattern hash helper. Destruction stops the accept loop first and then waits for the connections.
 */
#pragma once
// A small HTTP/1.1 peer for the relay tests: "GET /<n>" answers n bytes of a fixed pattern,
// "PUT" answers the SipHash of the body it read (hex). One thread per connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/siphash.hpp"

namespace net::tun::relay_testing {

// The value depends on the offset alone, so lost, repeated or shifted data shows up. Offset 0
// gives 0x00 and offset 1 gives 0xbb (2654435761 >> 13 is 0x4f1bb, cut to its low byte).
inline std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// Hashes the first n pattern bytes with the keys that `serve` uses for PUT, so a test can compare
// this with the hex reply. For n = 70000 it writes blocks of 65536 and 4464 bytes.
inline std::uint64_t pattern_hash(std::uint64_t n) {
    common::SipHasher13 h(1, 2);
    std::vector<std::uint8_t> block(65536);
    for (std::uint64_t at = 0; at < n; at += block.size()) {
        const std::size_t len = std::min<std::uint64_t>(block.size(), n - at);
        for (std::size_t i = 0; i < len; ++i) block[i] = pattern_byte(at + i);
        h.write(std::span(block).first(len));
    }
    return h.finish();
}

class HttpPeer {
public:
    // Listens on address:port in the calling thread's namespace.
    HttpPeer(std::array<std::uint8_t, 4> address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        std::memcpy(&a.sin_addr, address.data(), 4);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 512) == 0;
        // Started whether or not the bind worked, so the destructor can join it unconditionally.
        accept_ = std::thread([this] { accept_loop(); });
    }
    // The accept thread is joined first because it alone appends to `connections_`; after that the
    // vector can be walked without a lock. Joining a connection waits until its client has closed,
    // so clients must be finished before the peer is destroyed.
    ~HttpPeer() {
        stop_ = true;
        accept_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // The 50 ms timeout lets the loop see `stop_` when no client connects.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) connections_.emplace_back([c] { serve(c); });
        }
    }

    static bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test process.
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    static void serve(int fd) {
        std::string head;
        std::vector<std::uint8_t> buf(65536);
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            head.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        }
        // One recv can return the headers and the start of the body together; what follows the
        // blank line is kept as body.
        std::string body = head.substr(end + 4);
        head.resize(end);
        if (head.starts_with("PUT")) {
            const auto at = head.find("Content-Length: ");
            std::uint64_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
            common::SipHasher13 h(1, 2);
            h.write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            // The min keeps the unsigned count from wrapping below zero.
            left -= std::min<std::uint64_t>(left, body.size());
            while (left > 0) {
                const ssize_t n = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left), 0);
                if (n <= 0) break;
                h.write(std::span(buf).first(static_cast<std::size_t>(n)));
                left -= static_cast<std::uint64_t>(n);
            }
            const std::string hex = fmt::format("{:016x}", h.finish());
            const std::string reply =
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", hex.size(), hex);
            send_all(fd, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
        } else {
            // "GET /70000 HTTP/1.1" becomes "70000 HTTP/1.1" here, and the cut at the space leaves
            // 70000.
            const auto path = head.substr(head.find('/') + 1);
            const std::uint64_t n = std::stoull(path.substr(0, path.find(' ')));
            const std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", n);
            bool ok = send_all(fd, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
            for (std::uint64_t at = 0; ok && at < n; at += buf.size()) {
                const std::size_t len = std::min<std::uint64_t>(buf.size(), n - at);
                for (std::size_t i = 0; i < len; ++i) buf[i] = pattern_byte(at + i);
                ok = send_all(fd, buf.data(), len);
            }
        }
        ::shutdown(fd, SHUT_WR);
        // Reads until the client closes, because closing a socket with unread input can make the
        // kernel send a reset that costs the client the end of the reply.
        while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
        ::close(fd);
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::vector<std::thread> connections_;
};

}  // namespace net::tun::relay_testing
