#pragma once
// Real peers for the TLS and Trojan tests and the benchmark, all on 127.0.0.1 and stopped
// with their handles: a test CA with a server certificate, a self-signed certificate,
// Debian's trojan (server or client mode), openssl s_server, a static HTTP server and a
// one-reply TCP server.

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "testing_support/process.hpp"

namespace net::testing {

struct TestCertificates {
    std::filesystem::path ca_cert;
    // Issued by the CA for the server name given.
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    // Self-signed, for "self.test"; not under the CA.
    std::filesystem::path self_signed_cert;
    std::filesystem::path self_signed_key;
};

// Makes a fresh CA and the certificates with `openssl` in `dir`.
common::Result<TestCertificates> make_test_certificates(const std::filesystem::path& dir,
                                                        const std::string& server_name);

struct TrojanServerOptions {
    std::uint16_t port = 0;
    std::string password;
    std::filesystem::path cert;
    std::filesystem::path key;
    // Where connections without the right password go.
    std::uint16_t fallback_port = 0;
};

// Starts `trojan` as a server and waits until it listens.
common::Result<testing_support::ChildProcess> start_trojan_server(const std::filesystem::path& dir,
                                                                 const TrojanServerOptions& options);

// Starts `trojan` as a client: a SOCKS5 listener on `socks_port` relaying to the server.
common::Result<testing_support::ChildProcess> start_trojan_client(const std::filesystem::path& dir,
                                                                 std::uint16_t socks_port,
                                                                 const TrojanServerOptions& server,
                                                                 const std::string& server_name,
                                                                 const std::filesystem::path& ca_cert);

// Starts a static HTTP server over `root` and waits until it listens.
common::Result<testing_support::ChildProcess> start_http_server(const std::filesystem::path& root, std::uint16_t port);

// Starts `openssl s_server` with `-msg` (every record and alert in `log`), answering ALPN with
// "http/1.1", and waits until it listens.
common::Result<testing_support::ChildProcess> start_s_server(std::uint16_t port, const std::filesystem::path& cert,
                                                            const std::filesystem::path& key,
                                                            const std::filesystem::path& log);

// A TCP server on 127.0.0.1 that answers every connection with `reply` and closes it.
class ReplyServer {
public:
    explicit ReplyServer(std::string reply);
    ~ReplyServer();
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// How `TlsOneShotServer` ends its connection after the reply. `AwaitClient` reads until the
// client ends and records how (see `client_end`).
enum class TlsServerEnd { CloseNotify, PlainClose, Reset, AwaitClient };

// A TLS server in this process for one connection: handshake, `reply`, then the chosen end.
class TlsOneShotServer {
public:
    TlsOneShotServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::string reply,
                     TlsServerEnd end);
    ~TlsOneShotServer();
    TlsOneShotServer(const TlsOneShotServer&) = delete;
    TlsOneShotServer& operator=(const TlsOneShotServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Waits until the server is done with its connection (everything it sent is on its way),
    // then tells how the client ended it under `AwaitClient`: "close_notify", "reset", "eof"
    // (TCP close without close notification) or "error".
    std::string wait_done();
    // What the client sent under `AwaitClient`; read after `wait_done`.
    const std::string& received() const noexcept { return received_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string client_end_;
    std::string received_;
};

}  // namespace net::testing
