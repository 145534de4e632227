// The TLS and Trojan stages against real peers on 127.0.0.1: Debian's trojan server with a
// test CA, openssl s_server, and small servers of this test. Each test starts its peers and
// stops them, also when it fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "net/tls/tls_stages.hpp"
#include "net/trojan/trojan_stage.hpp"
#include "runtime/io/pump.hpp"
#include "runtime_testing/block_on.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/temp_dir.hpp"
#include "trojan_chain.hpp"
#include "trojan_peer_rig.hpp"

namespace net {
namespace {

namespace fs = std::filesystem;
using runtime::testing::block_on;
using runtime::testing::on_fresh_thread;
using testing_support::ChildProcess;

// Drives chains of real stages over loopback connections and checks what each side sees. The
// fixture makes certificates and points the client's trust store at them. A test then starts a
// peer, builds a chain against its port, and works the chain on a thread of its own. The
// connection is lazy: the first write, even an empty one, makes the handshake, so tests write
// before they pump the source. Shutdown with or without an error then decides how the peer sees
// the end.
constexpr const char* kServerName = "trojan.test";
constexpr const char* kPassword = "correct horse";

// The port is given in host order and stored in network order, as `sockaddr_in` requires. The
// trojan server, not this process, connects to this address.
ProxyConnectParam loopback_target(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ProxyConnectParam(a);
}

TrojanEndpoint endpoint_at(std::uint16_t port, std::string password = kPassword, std::string sni = kServerName,
                           bool skip_cert_verify = false) {
    return TrojanEndpoint{std::move(password), "127.0.0.1", std::move(sni), port, skip_cert_verify};
}

// Everything readable from the chain's source until the end of the stream or an error.
struct Received {
    std::string bytes;
    std::optional<common::IoError> error;
};

// Pumps until the stream ends or fails and gathers all bytes on the way. `source` is held by
// reference across suspensions, so the chain must outlive the task; callers run it to the end with
// `block_on` while the chain is in scope.
runtime::Task<Received> read_to_end(runtime::SourceStage& source) {
    Received out;
    zbytes::BytesListWriter writer(1 << 20);
    for (;;) {
        auto progress = co_await source.pump_once(writer);
        std::vector<std::uint8_t> bytes;
        // The writer is emptied after every pump, or the next round would append the same bytes
        // again. This comes before the error and end checks, so bytes delivered together with the
        // end or an error still count.
        writer.list().write_all_to_vec_and_clear(bytes);
        out.bytes.append(bytes.begin(), bytes.end());
        if (!progress) {
            out.error = std::move(progress.error());
            co_return out;
        }
        if (progress->end_of_stream) co_return out;
    }
}

zbytes::BytesList list_of(std::string_view text) {
    return zbytes::BytesList(zbytes::Bytes::from_vec_with_start({text.begin(), text.end()}, 0));
}

// Each test gets a new fixture, and with it its own directory and CA. Peers are locals of the test
// body, so they are gone before `TearDown` runs and before `dir_`, which holds their files, is
// destroyed.
class TrojanPeers : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing program skips the test, while a failure to make the certificates below fails
        // it.
        for (const char* program : {"trojan", "openssl", "curl", "python3"}) {
            if (!testing_support::have_program(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        auto made = testing::make_test_certificates(dir_.path(), kServerName);
        ASSERT_TRUE(made) << made.error().what();
        certs_ = *made;
        // The client's trust store: the test CA only.
        const char* previous = std::getenv("SSL_CERT_FILE");
        // The value is copied because `setenv` may invalidate the pointer that `getenv` returned.
        // An empty optional means the variable was not set, which is different from set to an
        // empty string.
        if (previous != nullptr) saved_cert_file_ = previous;
        ::setenv("SSL_CERT_FILE", certs_.ca_cert.c_str(), 1);
    }

    void TearDown() override {
        if (saved_cert_file_) {
            ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

    // Asks for a new free port on each call, so a test keeps the result and uses the same `port`
    // for the server and for the client endpoint. The values are positional: certificate and key
    // are both paths, and swapping them would still compile.
    testing::TrojanServerOptions trojan_options(std::uint16_t fallback_port) const {
        return {testing_support::free_tcp_port(), kPassword, certs_.server_cert, certs_.server_key, fallback_port};
    }

    testing_support::TempDir dir_;
    testing::TestCertificates certs_;
    std::optional<std::string> saved_cert_file_;
};

// curl fetches a file from a local HTTP server through a small front: every connection it
// makes is relayed through the Trojan and TLS stages to the trojan server, which connects to
// the HTTP server.
TEST_F(TrojanPeers, RelaysCurlToHttpServer) {
    const fs::path root = dir_.path() / "www";
    fs::create_directory(root);
    // 3145745 bytes: large enough to need many reads and writes, and the odd 17 keeps the size off
    // a power-of-two buffer boundary, so the last piece is a partial one. The fixed seed gives the
    // same content on every run.
    std::string blob(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : blob) c = static_cast<char>(random());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the HTTP server can be asked for it.
    std::ofstream(root / "blob.bin", std::ios::binary) << blob;

    const std::uint16_t http_port = testing_support::free_tcp_port();
    auto http = testing::start_http_server(root, http_port);
    ASSERT_TRUE(http) << http.error().what();
    const auto options = trojan_options(http_port);
    auto server = testing::start_trojan_server(dir_.path(), options);
    ASSERT_TRUE(server) << server.error().what();

    std::uint16_t front_port = 0;
    // The front listens before curl starts, so curl's connection waits in the backlog even if it
    // arrives before the `poll` below.
    const int front = testing_support::listen_on_loopback(front_port);
    const fs::path fetched = dir_.path() / "fetched.bin";
    auto curl = ChildProcess::start({"curl", "-sS", "--max-time", "60", "-o", fetched.string(),
                                     fmt::format("http://127.0.0.1:{}/blob.bin", front_port)},
                                    {.output_path = (dir_.path() / "curl.log").string()});
    ASSERT_TRUE(curl) << curl.error().what();

    // A curl that failed to start must not leave the test waiting in accept.
    pollfd incoming{front, POLLIN, 0};
    // A `poll` result other than 1 (0 on timeout, -1 on error) gives -1, which the assertion below
    // turns into a failure with curl's log. One connection is accepted, enough for curl's single
    // request.
    const int client = ::poll(&incoming, 1, 60000) == 1 ? ::accept4(front, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(front);
    ASSERT_GE(client, 0) << "curl did not connect: "
                         << testing_support::read_file(dir_.path() / "curl.log").value_or("");
    std::optional<common::IoError> relay_error;
    // `relay_error` is captured by reference and read right after, which relies on
    // `on_fresh_thread` returning only when the lambda has finished.
    on_fresh_thread([&] {
        relay_error = block_on(testing::relay_through_trojan(client, endpoint_at(options.port), loopback_target(http_port)));
    });
    EXPECT_FALSE(relay_error) << relay_error->to_string();

    // The relay's success is not enough: curl's exit status tells whether it got a complete
    // response, and the comparison below whether the bytes are right.
    const auto exit = curl->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << testing_support::read_file(dir_.path() / "curl.log").value_or("");
    const auto body = testing_support::read_file(fetched);
    ASSERT_TRUE(body);
    // Compared inside `EXPECT_TRUE` so that a mismatch prints two sizes and not megabytes of
    // binary data.
    EXPECT_TRUE(*body == blob) << "fetched " << body->size() << " bytes of " << blob.size();
}

// Both cases name the same target in the Trojan header and differ only in the password. The two
// reply servers send different texts, so the text that comes back shows where the trojan server
// sent the connection.
TEST_F(TrojanPeers, WrongPasswordReachesFallback) {
    testing::ReplyServer fallback("fallback speaking\n");
    const auto options = trojan_options(fallback.port());
    auto server = testing::start_trojan_server(dir_.path(), options);
    ASSERT_TRUE(server) << server.error().what();
    testing::ReplyServer target("target speaking\n");

    struct Case {
        std::string password;
        std::string reply;
    };
    const Case cases[] = {{kPassword, "target speaking\n"}, {"wrong password", "fallback speaking\n"}};
    for (const Case& c : cases) {
        // An `ASSERT` inside the lambda leaves only the lambda, so the next case still runs after
        // a failure. The same holds for the other loops in this file.
        on_fresh_thread([&] {
            auto chain = testing::build_trojan_chain(endpoint_at(options.port, c.password), loopback_target(target.port()));
            ASSERT_TRUE(chain) << chain.error().to_string();
            auto request = list_of("hello\r\n");
            auto written = block_on(chain->sink.stage().write(request, chain->sink.next()));
            ASSERT_TRUE(written) << written.error().to_string();
            // The stream must end without an error in both cases: to the client, the fallback
            // looks like a normal server, and only the bytes differ.
            const Received received = block_on(read_to_end(*chain->source));
            EXPECT_FALSE(received.error) << c.password << ": " << received.error->to_string();
            EXPECT_EQ(received.bytes, c.reply) << c.password;
        });
    }
}

// A certificate for another name fails the handshake; the write and the source's pump
// report the same error.
TEST_F(TrojanPeers, WrongHostNameFailsBothDirections) {
    testing::ReplyServer fallback("unused\n");
    const auto options = trojan_options(fallback.port());
    auto server = testing::start_trojan_server(dir_.path(), options);
    ASSERT_TRUE(server) << server.error().what();

    // The server's certificate is issued for "trojan.test" and the client asks for "other.test",
    // so the CA is accepted and only the name check can fail.
    on_fresh_thread([&] {
        auto chain = testing::build_trojan_chain(endpoint_at(options.port, kPassword, "other.test"),
                                                 loopback_target(fallback.port()));
        ASSERT_TRUE(chain) << chain.error().to_string();
        auto request = list_of("hello");
        auto written = block_on(chain->sink.stage().write(request, chain->sink.next()));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind(), common::IoErrorKind::InvalidData);
        EXPECT_TRUE(written.error().to_string().starts_with("tls handshake failed: ")) << written.error().to_string();
        EXPECT_NE(written.error().to_string().find("certificate verify failed"), std::string::npos)
            << written.error().to_string();
        zbytes::BytesListWriter writer(1024);
        // The source has not been pumped before, so it can know of the failure only through what
        // it shares with the sink. Kind and text must both match the write's error.
        auto pumped = block_on(chain->source->pump_once(writer));
        ASSERT_FALSE(pumped);
        EXPECT_EQ(pumped.error().kind(), written.error().kind());
        EXPECT_EQ(pumped.error().to_string(), written.error().to_string());
        // The failed write took nothing: all 5 bytes of "hello" are still in the caller's list.
        EXPECT_EQ(request.len(), 5u);
    });
}

// Covers trust and name checks together. The last row uses a certificate for "self.test" with the
// name "another.test", which shows that skipping verification drops the name comparison as well as
// the chain check.
TEST_F(TrojanPeers, CertificateChecks) {
    struct Case {
        std::string name;
        bool self_signed_server;
        std::string sni;
        bool skip_cert_verify;
        bool handshake_ok;
    };
    const Case cases[] = {
        {"test CA, matching name", false, kServerName, false, true},
        {"self-signed, verified", true, "self.test", false, false},
        {"self-signed, verification skipped", true, "self.test", true, true},
        {"self-signed, skipped, no name compared", true, "another.test", true, true},
    };
    for (const Case& c : cases) {
        const auto& cert = c.self_signed_server ? certs_.self_signed_cert : certs_.server_cert;
        const auto& key = c.self_signed_server ? certs_.self_signed_key : certs_.server_key;
        // A server handles one connection, so each case needs its own.
        testing::TlsOneShotServer server(cert, key, "served\n", testing::TlsServerEnd::CloseNotify);
        on_fresh_thread([&] {
            auto chain = testing::build_tls_chain(TlsClientConfig{{"h2", "http/1.1"}, c.sni, c.skip_cert_verify},
                                                  server.port());
            ASSERT_TRUE(chain) << chain.error().to_string();
            zbytes::BytesList nothing;
            // An empty write carries no data but still makes the handshake, so its result is the
            // handshake's result. On success it returns 0, the number of payload bytes taken.
            auto written = block_on(chain->sink.stage().write(nothing, chain->sink.next()));
            EXPECT_EQ(written.has_value(), c.handshake_ok)
                << c.name << ": " << (written ? "" : written.error().to_string());
            if (written) {
                EXPECT_EQ(*written, 0u) << c.name;
                EXPECT_EQ(block_on(read_to_end(*chain->source)).bytes, "served\n") << c.name;
            }
        });
    }
}

// How the server ends the connection decides what the source reports.
TEST_F(TrojanPeers, ServerEnds) {
    struct Case {
        std::string name;
        testing::TlsServerEnd end;
        // Empty when the source must report a plain end of stream; otherwise the errno the
        // source's error must carry.
        std::optional<int> reset_errno;
    };
    const Case cases[] = {
        {"close notification", testing::TlsServerEnd::CloseNotify, std::nullopt},
        {"tcp close without close notification", testing::TlsServerEnd::PlainClose, std::nullopt},
        {"tcp reset", testing::TlsServerEnd::Reset, ECONNRESET},
    };
    for (const Case& c : cases) {
        testing::TlsOneShotServer server(certs_.server_cert, certs_.server_key, "bye\n", c.end);
        on_fresh_thread([&] {
            auto chain = testing::build_tls_chain(TlsClientConfig{{}, kServerName, false}, server.port());
            ASSERT_TRUE(chain) << chain.error().to_string();
            zbytes::BytesList nothing;
            ASSERT_TRUE(block_on(chain->sink.stage().write(nothing, chain->sink.next()))) << c.name;
            const Received received = block_on(read_to_end(*chain->source));
            // After a reset only the error is checked. TCP may discard data that has arrived but
            // was not yet read, so "bye\n" may or may not come through.
            if (c.reset_errno) {
                ASSERT_TRUE(received.error) << c.name;
                EXPECT_EQ(received.error->raw_os_error(), c.reset_errno) << c.name;
            } else {
                // A TCP close without close notification counts as a normal end here, the same as
                // an orderly one, and the reply must be complete in both.
                EXPECT_FALSE(received.error) << c.name << ": " << received.error->to_string();
                EXPECT_EQ(received.bytes, "bye\n") << c.name;
            }
        });
    }
}

// More than two pumps' worth of decrypted bytes wait at once; one pump takes at most its
// budget of them.
TEST_F(TrojanPeers, ReadBudgetPerPump) {
    constexpr std::size_t kBudget = tls::TlsClientInternetToDeviceSourceStage::kReadBudget;
    // Two full budgets leave 7000 bytes over, so the reply cannot be read in fewer than three
    // pumps. This is where the lower bound of 3 below comes from.
    const std::string reply(2 * kBudget + 7000, 'r');
    testing::TlsOneShotServer server(certs_.server_cert, certs_.server_key, reply, testing::TlsServerEnd::CloseNotify);
    on_fresh_thread([&] {
        auto chain = testing::build_tls_chain(TlsClientConfig{{}, kServerName, false}, server.port());
        ASSERT_TRUE(chain) << chain.error().to_string();
        zbytes::BytesList nothing;
        ASSERT_TRUE(block_on(chain->sink.stage().write(nothing, chain->sink.next())));
        // Nothing reads on this side until the server is done, so the reply has to fit in the
        // socket buffers. A much larger one could leave both sides waiting.
        server.wait_done();  // the whole reply is in this side's socket now

        zbytes::BytesListWriter writer(1 << 20);
        std::vector<std::size_t> pumps;
        for (;;) {
            auto progress = block_on(chain->source->pump_once(writer));
            ASSERT_TRUE(progress) << progress.error().to_string();
            // A pump that only reports the end moves no bytes and is not counted, so it cannot
            // help to reach the minimum of three.
            if (progress->bytes > 0) pumps.push_back(progress->bytes);
            if (progress->end_of_stream) break;
        }
        // Under load the last records may reach the socket only after the first pumps, so
        // only the budget of each is certain.
        EXPECT_EQ(writer.len(), reply.size());
        EXPECT_GE(pumps.size(), 3u);
        for (std::size_t bytes : pumps) EXPECT_LE(bytes, kBudget);
    });
}

// openssl s_server reports what the client offered and how it closed.
TEST_F(TrojanPeers, OffersAlpnAndSendsCloseNotify) {
    const std::uint16_t port = testing_support::free_tcp_port();
    const fs::path log = dir_.path() / "s_server.log";
    auto server = testing::start_s_server(port, certs_.server_cert, certs_.server_key, log);
    ASSERT_TRUE(server) << server.error().what();

    on_fresh_thread([&] {
        // Takes the TLS settings from the Trojan endpoint and not from a list written here, so the
        // ALPN check below covers what a Trojan connection really offers.
        auto chain = testing::build_tls_chain(endpoint_at(port).tls_config(), port);
        ASSERT_TRUE(chain) << chain.error().to_string();
        auto hello = list_of("hello\n");
        auto written = block_on(chain->sink.stage().write(hello, chain->sink.next()));
        ASSERT_TRUE(written) << written.error().to_string();
        EXPECT_EQ(*written, 6u);
        auto closed = block_on(chain->sink.stage().shutdown(std::nullopt, chain->sink.next()));
        EXPECT_TRUE(closed) << closed.error().to_string();
    });

    // s_server writes its log as the connection goes; wait for the alert line.
    std::string text;
    // Waits at most 200 times 50 ms, 10 seconds in all. A log that cannot be read yet counts as
    // empty text and is tried again.
    for (int i = 0; i < 200 && text.find("close_notify") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = testing_support::read_file(log).value_or("");
    }
    EXPECT_NE(text.find("ALPN protocols advertised by the client: h2, http/1.1"), std::string::npos) << text;
    EXPECT_NE(text.find("hello"), std::string::npos) << text;
    // In the `-msg` output "<<<" marks a received message, so this line proves that the
    // notification came from the client and not from s_server itself.
    EXPECT_NE(text.find("<<< TLS 1.3, Alert [length 0002], warning close_notify"), std::string::npos) << text;
}

// An orderly end sends the close notification; an abortive one resets the TCP connection,
// so the server cannot take a cut-off stream for a complete one.
TEST_F(TrojanPeers, ClientEnds) {
    struct Case {
        std::string name;
        // Passed to the sink's `shutdown`: empty asks for the orderly end, an error for the
        // abortive one.
        std::optional<common::IoError> error;
        std::string seen_by_server;
    };
    const Case cases[] = {
        {"orderly", std::nullopt, "close_notify"},
        {"aborted", common::IoError(common::IoErrorKind::ConnectionReset, "client went away"), "reset"},
    };
    for (const Case& c : cases) {
        testing::TlsOneShotServer server(certs_.server_cert, certs_.server_key, "", testing::TlsServerEnd::AwaitClient);
        on_fresh_thread([&] {
            auto chain = testing::build_tls_chain(TlsClientConfig{{}, kServerName, false}, server.port());
            ASSERT_TRUE(chain) << chain.error().to_string();
            auto upload = list_of("part of an upload");
            ASSERT_TRUE(block_on(chain->sink.stage().write(upload, chain->sink.next()))) << c.name;
            auto ended = block_on(chain->sink.stage().shutdown(c.error, chain->sink.next()));
            // Shutdown itself succeeds in the aborted case too; the error passed in says why the
            // stream ends and does not come back as a result.
            EXPECT_TRUE(ended) << c.name;
        });  // the TCP connection goes with the stages
        // Called after the lambda, when the chain is destroyed. Under `AwaitClient` the server
        // reads until the client ends, so waiting while the chain still holds its connection could
        // block.
        EXPECT_EQ(server.wait_done(), c.seen_by_server) << c.name;
    }
}

// A shutdown before the first write must not connect just to close again. It is also final: the
// empty write afterwards, which would otherwise start the handshake, fails with `NotConnected`.
TEST_F(TrojanPeers, ShutdownBeforeHandshakeTouchesNothing) {
    on_fresh_thread([&] {
        // Nothing listens on this port: a connect attempt would fail the shutdown.
        auto chain = testing::build_tls_chain(TlsClientConfig{{}, kServerName, false}, testing_support::free_tcp_port());
        ASSERT_TRUE(chain) << chain.error().to_string();
        EXPECT_TRUE(block_on(chain->sink.stage().shutdown(std::nullopt, chain->sink.next())));
        EXPECT_FALSE(chain->sink.stage().has_pending_work());
        zbytes::BytesList nothing;
        auto written = block_on(chain->sink.stage().write(nothing, chain->sink.next()));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind(), common::IoErrorKind::NotConnected);
        EXPECT_EQ(written.error().to_string(), "tls stage has no working tcp stream");
    });
}

}  // namespace
}  // namespace net
