/*
 * Supplies the peers that tests talk to on loopback: certificates made with the openssl program,
 * child processes for the trojan, HTTP and s_server programs, and two small servers that run on a
 * thread of this process. The process starters write a config file where the program needs one,
 * then hand the command line and port to start_listening. ReplyServer takes clients one after
 * another until its destructor writes to a pipe. TlsOneShotServer takes a single client, and its
 * results may be read once wait_done has joined its thread.
 */
#include "trojan_peer_rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "testing_support/net_wait.hpp"

namespace net::testing {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::listen_on_loopback;
using testing_support::start_listening;

namespace {

common::Result<void> run(const std::vector<std::string>& argv) {
    auto result = testing_support::run_command(argv);
    if (!result) return std::unexpected(result.error());
    // A program that ran but exited with a non-zero code is a failure too; its output goes into
    // the message, as it usually names the cause.
    if (result->exit_code != 0) {
        return common::fail(fmt::format("{} failed ({}): {}", argv.front(), result->exit_code, result->output));
    }
    return {};
}

common::Result<void> write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) return common::fail(fmt::format("cannot write {}", path.string()));
    return {};
}

// The EC key options shared by every certificate.
const std::vector<std::string> kKeyOptions = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

std::vector<std::string> with_key_options(std::vector<std::string> argv) {
    // The options go in after the first two words, so "openssl req -x509" becomes "openssl req
    // -newkey ec ... -nodes -x509". The list passed in must have at least two entries. Without
    // -nodes, openssl would ask for a passphrase for the new key.
    argv.insert(argv.begin() + 2, kKeyOptions.begin(), kKeyOptions.end());
    return argv;
}

// Collects the client's bytes until its side ends and returns how it ended: "close_notify",
// "reset", "eof" or "error". Bytes read before the end stay in received in each case.
std::string read_until_client_ends(SSL* ssl, std::string& received) {
    char buffer[4096];
    for (;;) {
        // Cleared before each read, because an old ECONNRESET left in errno would make a plain end
        // look like a reset.
        errno = 0;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        const int code = SSL_get_error(ssl, n);
        if (code == SSL_ERROR_ZERO_RETURN) return "close_notify";
        // Must come before the general syscall test below, which would report a reset as "eof".
        if (code == SSL_ERROR_SYSCALL && errno == ECONNRESET) return "reset";
        // The reason has to be read before the queue is cleared.
        const unsigned long reason = ERR_GET_REASON(ERR_peek_error());
        ERR_clear_error();
        // OpenSSL can report a connection that ended without close_notify as a syscall error or as
        // a protocol error with this reason; both count as "eof".
        if (code == SSL_ERROR_SYSCALL || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "eof";
        return "error";
    }
}

}  // namespace

common::Result<TestCertificates> make_test_certificates(const fs::path& dir, const std::string& server_name) {
    TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "self.pem", dir / "self.key"};
    const fs::path ca_key = dir / "ca.key";
    const fs::path csr = dir / "server.csr";
    const fs::path extensions = dir / "server.ext";
    if (auto written = write_file(extensions, fmt::format("subjectAltName=DNS:{}\nbasicConstraints=CA:FALSE\n"
                                                          "extendedKeyUsage=serverAuth\n",
                                                          server_name));
        !written) {
        return std::unexpected(written.error());
    }
    // The order matters: the third step signs the request from the second with the authority and
    // key from the first. The last step stands alone; its certificate is signed by its own key, so
    // a client that trusts only ca_cert refuses it.
    const std::vector<std::vector<std::string>> steps = {
        with_key_options({"openssl", "req", "-x509", "-keyout", ca_key, "-out", certs.ca_cert, "-days", "2", "-subj",
                          "/CN=Tarvo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"}),
        with_key_options({"openssl", "req", "-keyout", certs.server_key, "-out", csr, "-subj", "/CN=" + server_name}),
        {"openssl", "x509", "-req", "-in", csr, "-CA", certs.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
         certs.server_cert, "-days", "2", "-extfile", extensions},
        with_key_options({"openssl", "req", "-x509", "-keyout", certs.self_signed_key, "-out", certs.self_signed_cert,
                          "-days", "2", "-subj", "/CN=self.test", "-addext", "subjectAltName=DNS:self.test"}),
    };
    for (const auto& step : steps) {
        if (auto done = run(step); !done) return std::unexpected(done.error());
    }
    return certs;
}

common::Result<ChildProcess> start_trojan_server(const fs::path& dir, const TrojanServerOptions& options) {
    // The port is part of the name, so servers on different ports in one directory keep separate
    // config files.
    const fs::path config = dir / fmt::format("trojan-server-{}.json", options.port);
    // Log level 2: warnings only, not a line per connection.
    const std::string text = fmt::format(
        R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",)"
        R"("remote_port":{},"password":["{}"],"log_level":2,"ssl":{{"cert":"{}","key":"{}"}}}})",
        options.port, options.fallback_port, options.password, options.cert.string(), options.key.string());
    if (auto written = write_file(config, text); !written) return std::unexpected(written.error());
    return start_listening({"trojan", "-c", config}, options.port,
                           {.output_path = (dir / "trojan-server.log").string()});
}

common::Result<ChildProcess> start_trojan_client(const fs::path& dir, std::uint16_t socks_port,
                                                 const TrojanServerOptions& server, const std::string& server_name,
                                                 const fs::path& ca_cert) {
    const fs::path config = dir / fmt::format("trojan-client-{}.json", socks_port);
    // Doubled braces come out as single ones in the JSON. The values are inserted as they are, so
    // a password, name or path must not contain a quote or a backslash. Here "cert" is the
    // authority the client checks the server against, not a certificate of its own.
    const std::string text = fmt::format(
        R"({{"run_type":"client","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",)"
        R"("remote_port":{},"password":["{}"],"log_level":2,"ssl":{{"verify":true,"verify_hostname":true,)"
        R"("cert":"{}","sni":"{}"}}}})",
        socks_port, server.port, server.password, ca_cert.string(), server_name);
    if (auto written = write_file(config, text); !written) return std::unexpected(written.error());
    return start_listening({"trojan", "-c", config}, socks_port,
                           {.output_path = (dir / "trojan-client.log").string()});
}

common::Result<ChildProcess> start_http_server(const fs::path& root, std::uint16_t port) {
    return start_listening({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root,
                            std::to_string(port)},
                           port);
}

common::Result<ChildProcess> start_s_server(std::uint16_t port, const fs::path& cert, const fs::path& key,
                                            const fs::path& log) {
    // s_server ends when its standard input ends, so it reads from a pipe that stays open.
    return start_listening({"sh", "-c", "sleep 600 | exec openssl s_server \"$@\"", "s_server", "-accept",
                            fmt::format("127.0.0.1:{}", port), "-cert", cert, "-key", key, "-alpn", "http/1.1", "-msg"},
                           port, {.output_path = log.string()});
}

ReplyServer::ReplyServer(std::string reply) {
    // The listener opens before the thread starts, so a client can connect as soon as the
    // constructor returns.
    listener_ = listen_on_loopback(port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, reply = std::move(reply)] {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // The wake pipe is looked at before accept, so a request to stop wins over a client
            // that is already waiting.
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            // Read what the client sent before closing: unread bytes would turn the close
            // into a reset.
            char sink[4096];
            pollfd readable{client, POLLIN, 0};
            // Ends when the client closes, when the read fails, or after 500 ms without data. The
            // limit starts again with each read, so a client that keeps sending keeps this loop
            // going.
            while (::poll(&readable, 1, 500) > 0 && ::recv(client, sink, sizeof sink, 0) > 0) {
            }
            ::close(client);
        }
    });
}

// The byte in the pipe ends the poll, and the join waits for the thread to leave. Only then are
// the descriptors closed, because the thread uses them until it returns.
ReplyServer::~ReplyServer() {
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

TlsOneShotServer::TlsOneShotServer(const fs::path& cert, const fs::path& key, std::string reply, TlsServerEnd end) {
    listener_ = listen_on_loopback(port_);
    // The paths are captured by copy, because the caller's objects may be gone before the thread
    // reads them.
    thread_ = std::thread([this, cert, key, reply = std::move(reply), end] {
        // A write to a client that reset must fail with EPIPE, not end the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // The mask applies to this thread only; the rest of the process keeps its own handling of
        // the signal.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, cert.c_str());
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM);
        // No session tickets: after the handshake the server writes only what it is told to,
        // so a reset from the client is seen by the next read.
        SSL_CTX_set_num_tickets(context, 0);
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listener lands here when no client came, and the thread
        // ends with no result stored.
        if (client < 0) {
            SSL_CTX_free(context);
            return;
        }
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, client);
        // After a failed handshake no reply is sent and the chosen end is skipped, so client_end_
        // and received_ keep their initial values.
        if (SSL_accept(ssl) == 1) {
            if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            switch (end) {
                // A single call sends close_notify and does not wait for the client's answer.
                case TlsServerEnd::CloseNotify: SSL_shutdown(ssl); break;
                // The socket is closed below without a close_notify, so the client sees the TCP
                // stream end without the TLS one.
                case TlsServerEnd::PlainClose: break;
                case TlsServerEnd::AwaitClient: client_end_ = read_until_client_ends(ssl, received_); break;
                case TlsServerEnd::Reset: {
                    // Linger switched on with a time of zero makes the close below drop unsent
                    // data and send a reset instead of a normal end.
                    const linger abortive{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                    break;
                }
            }
        }
        // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close
        // it and the explicit close is needed.
        SSL_free(ssl);
        ::close(client);
        SSL_CTX_free(context);
    });
}

std::string TlsOneShotServer::wait_done() {
    // The join puts the thread's writes to client_end_ and received_ before the caller's reads. It
    // blocks until a client has come and gone. The joinable test allows a second call, and lets
    // the destructor run after this one.
    if (thread_.joinable()) thread_.join();
    return client_end_;
}

TlsOneShotServer::~TlsOneShotServer() {
    // Wakes the accept when no client came.
    ::shutdown(listener_, SHUT_RDWR);
    // The listener is closed only after the join, since the thread may still be inside accept on
    // it.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

}  // namespace net::testing
