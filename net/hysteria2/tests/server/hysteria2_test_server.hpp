#pragma once
// A Hysteria2 server for tests: QUIC (ngtcp2 server side) with TLS from a certificate the
// test made, HTTP/3 authentication through nghttp3, and TCP requests on later
// bidirectional streams relayed to their target. It decodes every byte itself and shares
// nothing with the client code, so a framing mistake in one is not hidden by the other.
// It runs on a thread of its own, on 127.0.0.1 (or `bind_address`, and the same port on
// `extra_bind_addresses`) with an ephemeral port; started from a thread inside a network
// namespace, it lives there (sockets and thread).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hysteria2_test {

enum class TcpMode {
    Relay,       // connect the target, answer status 0, relay both ways
    Refuse,      // answer a non-zero status with `refusal_message` and end the stream
    Reset,       // reset the stream once the request is read
    CloseFirst,  // answer status 0 and end the server's direction at once; keep reading
};

enum class Congestion {
    Cubic,  // the QUIC library's default
    Bbr,    // keeps its rate through random loss, as Hysteria2 servers do
};

struct ServerOptions {
    std::string cert_file;
    std::string key_file;
    std::string bind_address = "127.0.0.1";
    // More IPv4 addresses the server answers on, with the port of `bind_address`.
    std::vector<std::string> extra_bind_addresses;
    std::string password = "secret";
    // When set, every authentication is answered with this status.
    std::optional<int> auth_status;
    // The status for a wrong password or path.
    int refusal_status = 404;
    // Answer authentication without a ":status" field (only "x-test").
    bool auth_without_status = false;
    // Reset the authentication stream with this code instead of answering.
    std::optional<std::uint64_t> auth_reset_code;
    TcpMode tcp_mode = TcpMode::Relay;
    std::string refusal_message = "error";
    // Answer every new connection's first packet with a close (CONNECTION_REFUSED).
    bool refuse_connections = false;
    // Padding bytes in each TCP response.
    std::size_t response_padding = 0;
    Congestion congestion = Congestion::Cubic;
    // Names the server resolves itself, as its hosts file would (others go to the system's
    // resolver): the address for each.
    std::map<std::string, std::string> hosts;
};

struct AuthRequest {
    std::int64_t stream_id = -1;
    // The server address ("ip:port") the connection came in on.
    std::string server_address;
    // Header fields in the order they were decoded.
    std::vector<std::pair<std::string, std::string>> fields;
};

struct TcpRequest {
    std::int64_t stream_id = -1;
    std::string server_address;  // as in `AuthRequest`
    std::string address;
    std::uint64_t padding_length = 0;
};

class Hysteria2TestServer {
public:
    // Binds `bind_address` port 0 and starts the thread; none (with a message on stderr) on
    // failure.
    static std::unique_ptr<Hysteria2TestServer> start(ServerOptions options);
    ~Hysteria2TestServer();
    Hysteria2TestServer(const Hysteria2TestServer&) = delete;
    Hysteria2TestServer& operator=(const Hysteria2TestServer&) = delete;

    std::uint16_t port() const noexcept;

    // What the server decoded so far (copies).
    std::size_t handshakes_completed() const;
    // The largest UDP payload that arrived.
    std::size_t largest_datagram() const;
    std::vector<AuthRequest> auth_requests() const;
    std::vector<TcpRequest> tcp_requests() const;
    // Bytes the client sent on a TCP stream after its request, and whether its end arrived.
    std::pair<std::string, bool> received(std::int64_t stream_id) const;
    // Processor time the server's thread has used, in nanoseconds.
    std::int64_t cpu_time_ns() const;

    struct Impl;

private:
    explicit Hysteria2TestServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hysteria2_test
