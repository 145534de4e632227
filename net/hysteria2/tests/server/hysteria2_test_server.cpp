/*
 * Runs a small Hysteria2 server on a thread of its own, over real UDP sockets, and lets a test
 * read back what it saw. start() loads the certificate, binds the sockets and launches
 * Impl::run(), which drives the connections: datagrams go to ngtcp2, whose callbacks pass stream
 * bytes to nghttp3 for authentication or to a TCP relay. Answers are queued per stream and leave
 * through Connection::write_all(). The records that the getters return are shared between the
 * threads and guarded by Impl::mutex.
 */
#include "hysteria2_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace hysteria2_test {
namespace {

// QUIC requires TLS 1.3, so all versions are removed first and that one is added back; ciphers and
// groups are narrowed the same way. The compatibility mode is off because QUIC has no use for its
// extra messages.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 takes its timestamps in nanoseconds. Connection start, packet reads and writes and expiry
// checks must share this one clock, or timers would fire at the wrong moment.
std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
    while (len > 0) {
        ssize_t got = getrandom(dest, len, 0);
        if (got <= 0) continue;
        dest += got;
        len -= static_cast<std::size_t>(got);
    }
}

// RFC 9000 variable-length integer: none when the bytes end first.
std::optional<std::uint64_t> read_varint(const std::vector<std::uint8_t>& buf, std::size_t& pos) {
    if (pos >= buf.size()) return std::nullopt;
    // The top two bits of the first byte give the length as a power of two: 1, 2, 4 or 8 bytes. In
    // 0x44 0x01 they are 01, so two bytes are read and the value is 0x04 * 256 + 1 = 0x401.
    const std::size_t len = std::size_t{1} << (buf[pos] >> 6);
    if (buf.size() - pos < len) return std::nullopt;
    std::uint64_t value = buf[pos] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) value = (value << 8) | buf[pos + i];
    // pos moves on success alone, so after a failure the caller can wait for more bytes and parse
    // again.
    pos += len;
    return value;
}

// Writes the one, two and four byte forms, so value has to stay below 2^30. 300 is 0x012c and
// becomes 0x41 0x2c; 16384 becomes 0x80 0x00 0x40 0x00.
void append_varint(std::string& out, std::uint64_t value) {
    if (value < 64) {
        out.push_back(static_cast<char>(value));
    } else if (value < 16384) {
        out.push_back(static_cast<char>(0x40 | (value >> 8)));
        out.push_back(static_cast<char>(value & 0xff));
    } else {
        for (int i = 3; i >= 0; --i) {
            std::uint8_t b = static_cast<std::uint8_t>(value >> (8 * i));
            if (i == 3) b = static_cast<std::uint8_t>((b & 0x3f) | 0x80);
            out.push_back(static_cast<char>(b));
        }
    }
}

// The order is status byte, message length, message, padding length, padding. Success with neither
// message nor padding is three zero bytes.
std::string tcp_response(std::uint8_t status, const std::string& message, std::size_t padding) {
    std::string out;
    out.push_back(static_cast<char>(status));
    append_varint(out, message.size());
    out += message;
    append_varint(out, padding);
    out.append(padding, 'p');
    return out;
}

// Host and port of "host:port" or "[v6]:port", connected with a blocking socket; a name in
// `hosts` stands for its address.
int connect_target(const std::string& address, const std::map<std::string, std::string>& hosts) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Looked up after the brackets are stripped, so the keys of hosts are bare names without a
    // port.
    if (auto known = hosts.find(host); known != hosts.end()) host = known->second;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Addresses are tried in the resolver's order until one accepts. The connect blocks the
        // server's thread, so other connections wait meanwhile. After a failure fd goes back to
        // -1, or the caller would get a closed descriptor when the last address fails.
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

struct Connection;

// One stream of a connection. Client bidirectional streams start undecided: the first two
// bytes tell a TCP request (0x44 0x01) from an HTTP/3 request.
struct Stream {
    enum class Kind { Undecided, Http3, Tcp };
    Kind kind = Kind::Undecided;
    // Bytes held back while something is still being recognised: first the two that decide the
    // kind, then a TCP request until it is complete.
    std::vector<std::uint8_t> head;
    bool request_done = false;
    int tcp_fd = -1;
    bool tcp_eof = false;
    // Outgoing bytes stay until acknowledged (the QUIC library keeps pointers into them).
    std::deque<std::string> out;
    // These are stream offsets with out_base <= out_written <= out_end. Bytes between the first
    // two await acknowledgement, those between the last two have yet to go out. With chunks of 100
    // and 200 bytes, 150 bytes written and none acknowledged, they are 0, 150 and 300.
    std::uint64_t out_base = 0;     // offset of out.front()
    std::uint64_t out_written = 0;  // handed to QUIC
    std::uint64_t out_end = 0;
    // fin_wanted says that no more bytes will follow. fin_sent takes the stream out of
    // write_all(), either because QUIC has the end mark or because the write side is shut.
    bool fin_wanted = false;
    bool fin_sent = false;
    // Set when QUIC refuses data for lack of credit and cleared by the extend_max_stream_data
    // callback. write_all() passes over the stream in between.
    bool blocked = false;
    std::string received;
    bool peer_fin = false;
};

}  // namespace

// Once the thread runs, this state belongs to it until the destructor has joined it. The
// exceptions are the atomic stop flag, the mutex with the records it guards, and what is fixed
// before the start, such as port and wake_fd.
struct Hysteria2TestServer::Impl {
    ServerOptions options;
    // One socket per address, all on `port`.
    std::vector<int> udp_fds;
    int wake_fd = -1;
    std::uint16_t port = 0;
    gnutls_certificate_credentials_t credentials = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};

    // Guards the block of members below, down to received. It isn't recursive, so code that holds
    // it must not call record() or a getter.
    mutable std::mutex mutex;
    std::size_t handshakes = 0;
    std::size_t largest_datagram = 0;
    std::vector<AuthRequest> auths;
    std::vector<TcpRequest> tcps;
    // Keyed by stream id alone: streams with the same id on different connections add to one
    // entry. The flag tells whether the client has ended the stream.
    std::map<std::int64_t, std::pair<std::string, bool>> received;

    std::map<std::string, std::unique_ptr<Connection>> connections;
    std::vector<std::uint8_t> receive_buffer;

    // Defined further down, where Connection is a complete type, because destroying the map of
    // unique_ptrs needs that.
    ~Impl();
    void run();
    void receive_all(int fd);
    void on_datagram(int fd, const sockaddr_storage& from, socklen_t from_len, const std::uint8_t* data,
                     std::size_t len);
};

namespace {

// A connection is its client address on one of the server's sockets.
std::string connection_key(int fd, const sockaddr_storage& addr, socklen_t len) {
    // The raw address includes the port, so a client that returns from another port counts as new.
    // Its datagram is then dropped unless it can open a connection.
    return std::to_string(fd) + ":" + std::string(reinterpret_cast<const char*>(&addr), len);
}

std::string address_text(const sockaddr_storage& addr) {
    if (addr.ss_family != AF_INET) return "?";
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
}

// How many relayed bytes a stream may hold unacknowledged before the server stops reading
// its target: a large download moves at the client's pace, not into the server's memory.
constexpr std::uint64_t kRelayWindow = 4 * 1024 * 1024;

// Holds the QUIC connection of one client with its TLS session, HTTP/3 state and streams. It must
// keep its address, because ngtcp2 has it as user data and the TLS session points to its ref
// member; that is why it lives behind a unique_ptr.
struct Connection {
    Hysteria2TestServer::Impl* server = nullptr;
    int fd = -1;  // the server socket the client reached
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    nghttp3_conn* h3 = nullptr;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    std::map<std::int64_t, Stream> streams;
    std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> request_headers;
    // Marks the connection for removal. Handlers set this instead of erasing, since their callers
    // still hold references; run() erases the entry on its next turn.
    bool dead = false;

    ~Connection() {
        for (auto& [id, stream] : streams) {
            if (stream.tcp_fd >= 0) close(stream.tcp_fd);
        }
        if (h3 != nullptr) nghttp3_conn_del(h3);
        // Deleted before the TLS session, which it holds as its native handle.
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (session != nullptr) gnutls_deinit(session);
    }

    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
                           {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len},
                           nullptr};
    }

    void record(auto&& fn) {
        std::lock_guard lock(server->mutex);
        fn();
    }

    // Nothing is sent here: write_all() picks the bytes up later. Adding to a deque leaves the
    // strings already in it where they are, and the pointers that QUIC keeps into them rely on
    // that.
    void queue_out(std::int64_t id, std::string bytes, bool fin) {
        Stream& s = streams[id];
        if (!bytes.empty()) {
            s.out_end += bytes.size();
            s.out.push_back(std::move(bytes));
        }
        if (fin) s.fin_wanted = true;
    }

    // HTTP/3 set-up once the handshake is done: control and QPACK streams.
    int setup_h3() {
        nghttp3_callbacks callbacks{};
        callbacks.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
        callbacks.recv_header = [](nghttp3_conn*, std::int64_t stream_id, std::int32_t, nghttp3_rcbuf* name,
                                   nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
            auto* self = static_cast<Connection*>(user);
            nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
            nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
            self->request_headers[stream_id].emplace_back(std::string(reinterpret_cast<char*>(n.base), n.len),
                                                          std::string(reinterpret_cast<char*>(v.base), v.len));
            return 0;
        };
        callbacks.end_stream = [](nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
            return static_cast<Connection*>(user)->answer_auth(stream_id);
        };
        callbacks.stream_close = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
        // These bytes were held back by nghttp3 when feed_h3() passed them in, so their
        // flow-control credit wasn't returned then. It is returned here, once they have been
        // processed.
        callbacks.deferred_consume = [](nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* user,
                                        void*) {
            auto* self = static_cast<Connection*>(user);
            ngtcp2_conn_extend_max_stream_offset(self->conn, stream_id, consumed);
            ngtcp2_conn_extend_max_offset(self->conn, consumed);
            return 0;
        };
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        if (nghttp3_conn_server_new(&h3, &callbacks, &settings, nullptr, this) != 0) return -1;
        nghttp3_conn_set_max_client_streams_bidi(h3, 100);
        std::int64_t control = -1, encoder = -1, decoder = -1;
        // HTTP/3 needs three streams from the server: one for control and one for each direction
        // of QPACK.
        if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
            ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) != 0 ||
            ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) != 0) {
            return -1;
        }
        if (nghttp3_conn_bind_control_stream(h3, control) != 0 ||
            nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) != 0) {
            return -1;
        }
        return 0;
    }

    // Runs when a request has been read to its end. The request is recorded before the answer is
    // chosen, so refused ones appear in auth_requests() too.
    int answer_auth(std::int64_t stream_id) {
        const auto& fields = request_headers[stream_id];
        record([&] { server->auths.push_back(AuthRequest{stream_id, address_text(local), fields}); });
        auto field = [&](std::string_view name) -> std::string {
            for (const auto& [n, v] : fields) {
                if (n == name) return v;
            }
            return {};
        };
        // Later rules win: the refusal status comes first, then 233 for a POST to /auth with the
        // right password, then a status forced by auth_status. A reset code replaces the response
        // altogether.
        int status = server->options.refusal_status;
        if (field(":method") == "POST" && field(":path") == "/auth" &&
            field("hysteria-auth") == server->options.password) {
            status = 233;
        }
        if (server->options.auth_status) status = *server->options.auth_status;
        if (server->options.auth_reset_code) {
            // nghttp3 has to stop offering data for the stream as well, or write_all() would go on
            // trying to write to a stream that QUIC has reset.
            nghttp3_conn_shutdown_stream_write(h3, stream_id);
            ngtcp2_conn_shutdown_stream(conn, stream_id, *server->options.auth_reset_code);
            return 0;
        }
        std::string status_text = std::to_string(status);
        // The response then carries one field, x-test, and lacks the :status that HTTP/3 requires.
        std::string name = server->options.auth_without_status ? "x-test" : ":status";
        nghttp3_nv nv[] = {{reinterpret_cast<std::uint8_t*>(name.data()),
                            reinterpret_cast<std::uint8_t*>(status_text.data()), name.size(), status_text.size(),
                            NGHTTP3_NV_FLAG_NONE}};
        // nghttp3 copies the fields.
        return nghttp3_conn_submit_response(h3, stream_id, nv, 1, nullptr) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    }

    // Bytes of a client bidirectional stream that carries a TCP request.
    void on_tcp_bytes(std::int64_t id, Stream& s, const std::uint8_t* data, std::size_t len, bool fin) {
        if (!s.request_done) {
            // A request can arrive in pieces of any size. A call adds to head, parses from the
            // start and returns while a part is missing. With a 14-byte address and no padding it
            // is complete at 2 + 1 + 14 + 1 = 18 bytes.
            s.head.insert(s.head.end(), data, data + len);
            std::size_t pos = 0;
            auto type = read_varint(s.head, pos);
            auto addr_len = read_varint(s.head, pos);
            // pos is at most head.size(), so the subtraction can't wrap. Adding addr_len to pos
            // instead could overflow, as the client chooses that length.
            if (!type || !addr_len || s.head.size() - pos < *addr_len) return;
            std::string address(s.head.begin() + static_cast<std::ptrdiff_t>(pos),
                                s.head.begin() + static_cast<std::ptrdiff_t>(pos + *addr_len));
            pos += *addr_len;
            auto pad_len = read_varint(s.head, pos);
            if (!pad_len || s.head.size() - pos < *pad_len) return;
            pos += *pad_len;
            s.request_done = true;
            // The client may send payload right behind the request, without waiting for the
            // answer. start_tcp() must run before these bytes are delivered, because it opens the
            // socket they go to.
            std::string rest(s.head.begin() + static_cast<std::ptrdiff_t>(pos), s.head.end());
            s.head.clear();
            record([&] { server->tcps.push_back(TcpRequest{id, address_text(local), address, *pad_len}); });
            start_tcp(id, s, address);
            deliver_tcp(id, streams[id], rest, fin);
            return;
        }
        deliver_tcp(id, s, std::string(reinterpret_cast<const char*>(data), len), fin);
    }

    // Queues the answer that tcp_mode asks for. Refuse and CloseFirst end the stream with it,
    // Reset queues nothing, and a successful Relay leaves the stream open until pump_tcp() sees
    // the target close.
    void start_tcp(std::int64_t id, Stream& s, const std::string& address) {
        const ServerOptions& options = server->options;
        switch (options.tcp_mode) {
            case TcpMode::Refuse:
                queue_out(id, tcp_response(1, options.refusal_message, options.response_padding), true);
                return;
            case TcpMode::Reset:
                ngtcp2_conn_shutdown_stream(conn, id, 0x101);
                return;
            case TcpMode::CloseFirst:
                queue_out(id, tcp_response(0, "", options.response_padding), true);
                return;
            case TcpMode::Relay: {
                int fd = connect_target(address, options.hosts);
                if (fd < 0) {
                    queue_out(id, tcp_response(1, std::string("connect failed: ") + std::strerror(errno),
                                               options.response_padding),
                              true);
                    return;
                }
                s.tcp_fd = fd;
                queue_out(id, tcp_response(0, "", options.response_padding), false);
                return;
            }
        }
    }

    void deliver_tcp(std::int64_t id, Stream& s, const std::string& bytes, bool fin) {
        s.received += bytes;
        if (fin) s.peer_fin = true;
        // Recorded whether or not there is a target, so a test can read the payload in the other
        // modes too. Once set, the end flag stays set.
        record([&] {
            auto& entry = server->received[id];
            entry.first += bytes;
            entry.second = entry.second || fin;
        });
        if (s.tcp_fd >= 0) {
            std::size_t off = 0;
            while (off < bytes.size()) {
                // The socket is blocking, so a slow target holds up the server's thread.
                // MSG_NOSIGNAL keeps a target that has gone away from ending the process with
                // SIGPIPE.
                ssize_t n = send(s.tcp_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            // Closes the sending half alone, so the target can still answer a client that has
            // finished sending.
            if (fin) shutdown(s.tcp_fd, SHUT_WR);
        }
    }

    int on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
        // The low two bits of a stream id tell who opened it and whether it goes both ways. 00
        // means client and bidirectional, as in 0, 4 and 8. The client's one-way streams skip the
        // check and go to HTTP/3.
        const bool client_bidi = (id & 0x3) == 0;
        Stream& s = streams[id];
        if (client_bidi && s.kind == Stream::Kind::Undecided) {
            s.head.insert(s.head.end(), data, data + len);
            // One byte can't decide the kind, so it is kept and its credit returned at once. If
            // the stream ends there, no more will come and it is treated as HTTP/3.
            if (s.head.size() < 2 && !fin) {
                credit(id, len);
                return 0;
            }
            std::vector<std::uint8_t> head = std::move(s.head);
            s.head.clear();
            if (head.size() >= 2 && head[0] == 0x44 && head[1] == 0x01) {
                s.kind = Stream::Kind::Tcp;
                credit(id, len);
                on_tcp_bytes(id, s, head.data(), head.size(), fin);
                return 0;
            }
            s.kind = Stream::Kind::Http3;
            credit(id, len - std::min(len, head.size()));
            return feed_h3(id, head.data(), head.size(), fin);
        }
        if (s.kind == Stream::Kind::Tcp) {
            credit(id, len);
            on_tcp_bytes(id, s, data, len, fin);
            return 0;
        }
        s.kind = Stream::Kind::Http3;
        return feed_h3(id, data, len, fin);
    }

    int feed_h3(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
        // Either this or the handshake callback sets up HTTP/3, whichever runs first; the null
        // check keeps it from happening twice.
        if (h3 == nullptr && setup_h3() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        nghttp3_ssize consumed = nghttp3_conn_read_stream(h3, id, data, len, fin ? 1 : 0);
        if (consumed < 0) {
            std::fprintf(stderr, "test server: http/3 read failed: %s\n", nghttp3_strerror(static_cast<int>(consumed)));
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // consumed can be less than len. Credit for bytes that nghttp3 holds back follows through
        // deferred_consume.
        credit(id, static_cast<std::size_t>(consumed));
        return 0;
    }

    // Both windows have to grow, the stream's and the connection's. Without this a client would
    // stall after 1 MiB on a stream or 16 MiB in all, the initial limits in accept_connection().
    void credit(std::int64_t id, std::size_t len) {
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
    }

    void send_datagram(const std::uint8_t* data, std::size_t len) {
        (void)sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&remote), remote_len);
    }

    // Datagrams of one write turn leave together: equal-sized ones (the last may be shorter)
    // as one segmentation-offload send, so that the server's system calls don't limit a
    // benchmark.
    struct Burst {
        static constexpr std::size_t kMaxSegments = 64;
        // Stays below 65,507 bytes, the largest UDP payload over IPv4. With packets of 1,452 bytes
        // this limit comes before the segment count: 44 of them hold 63,888 bytes and a 45th would
        // pass it.
        static constexpr std::size_t kMaxBytes = 65'000;
        std::vector<std::uint8_t> bytes;
        std::size_t segment = 0;
        std::size_t count = 0;
        bool closed = false;  // a shorter segment ended it
    };
    Burst burst;

    void send_burst() {
        if (burst.count == 0) return;
        iovec iov{burst.bytes.data(), burst.bytes.size()};
        msghdr msg{};
        msg.msg_name = &remote;
        msg.msg_namelen = remote_len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        // A single datagram goes out as it is. With more, the kernel cuts the buffer into pieces
        // of this size, and what is left over forms the last one.
        if (burst.count > 1) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(burst.segment);
            std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
        }
        (void)sendmsg(fd, &msg, 0);
        // Cleared whatever the send returned: to QUIC a datagram that didn't leave is a lost one,
        // and its loss recovery deals with it.
        burst.bytes.clear();
        burst.count = 0;
        burst.closed = false;
    }

    // Sizes of 1200, 1200 and 700 make one burst, and the 700 closes it, since only the last piece
    // may be shorter. A further 1200 first sends that burst and then starts a new one, and so does
    // a datagram longer than the first.
    void add_to_burst(const std::uint8_t* data, std::size_t len) {
        if (burst.count > 0 && (burst.closed || len > burst.segment || burst.count == Burst::kMaxSegments ||
                                burst.bytes.size() + len > Burst::kMaxBytes)) {
            send_burst();
        }
        if (burst.count == 0) burst.segment = len;
        burst.bytes.insert(burst.bytes.end(), data, data + len);
        ++burst.count;
        if (len < burst.segment) burst.closed = true;
    }

    // One write turn: HTTP/3 data first, then the TCP streams, then control-only packets.
    void write_all() {
        if (dead) return;
        std::uint8_t buf[1452];
        // One iteration makes at most one packet. The loop ends when ngtcp2 returns 0, having
        // nothing to send or no leave to send now, and the bound keeps one connection from holding
        // the thread for ever.
        for (int guard = 0; guard < 10000; ++guard) {
            std::int64_t stream_id = -1;
            int fin = 0;
            nghttp3_vec h3vec[16];
            ngtcp2_vec vec[16];
            std::size_t veccnt = 0;
            bool from_h3 = false;
            Stream* tcp = nullptr;
            // Skipped while the connection has no credit left, since nghttp3 would offer stream
            // data that ngtcp2 can't take.
            if (h3 != nullptr && ngtcp2_conn_get_max_data_left(conn) > 0) {
                nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &stream_id, &fin, h3vec, 16);
                if (n < 0) {
                    dead = true;
                    return;
                }
                if (stream_id >= 0) {
                    from_h3 = true;
                    veccnt = static_cast<std::size_t>(n);
                    for (std::size_t i = 0; i < veccnt; ++i) vec[i] = ngtcp2_vec{h3vec[i].base, h3vec[i].len};
                }
            }
            if (!from_h3) {
                // Takes the first stream in id order with something to send, so a lower id goes
                // ahead of higher ones for as long as it has bytes and credit.
                for (auto& [id, s] : streams) {
                    if (s.blocked || s.fin_sent) continue;
                    if (s.out_written < s.out_end || s.fin_wanted) {
                        stream_id = id;
                        tcp = &s;
                        break;
                    }
                }
                if (tcp != nullptr) {
                    std::uint64_t offset = tcp->out_base;
                    for (std::string& chunk : tcp->out) {
                        if (veccnt == 16) break;
                        const std::uint64_t end = offset + chunk.size();
                        if (end > tcp->out_written && veccnt < 16) {
                            // Resumes inside a chunk. With chunks of 100 and 200 bytes and
                            // out_written at 150, the first is passed over; for the second, skip
                            // is 150 - 100 = 50 and its last 150 bytes are offered.
                            const std::uint64_t skip = tcp->out_written > offset ? tcp->out_written - offset : 0;
                            vec[veccnt++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(chunk.data()) + skip,
                                                       chunk.size() - skip};
                        }
                        offset = end;
                    }
                    fin = tcp->fin_wanted ? 1 : 0;
                }
            }
            ngtcp2_ssize datalen = -1;
            ngtcp2_pkt_info pi{};
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            const std::uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
            // With stream_id still -1 this can write acknowledgements and other packets without
            // stream data. datalen stays -1 unless the packet took stream data or an end mark.
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof(buf), &datalen, flags,
                                                       stream_id, veccnt ? vec : nullptr, veccnt, now_ns());
            if (n < 0) {
                // This error and the next concern one stream, not the connection. The marks keep
                // the following iterations from picking that stream again; without them the loop
                // would spin on it up to its bound.
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    if (from_h3) nghttp3_conn_block_stream(h3, stream_id);
                    if (tcp) tcp->blocked = true;
                    continue;
                }
                if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
                    if (from_h3) nghttp3_conn_shutdown_stream_write(h3, stream_id);
                    if (tcp) tcp->fin_sent = true;
                    continue;
                }
                dead = true;
                return;
            }
            if (datalen >= 0) {
                if (from_h3) {
                    nghttp3_conn_add_write_offset(h3, stream_id, static_cast<std::size_t>(datalen));
                } else if (tcp != nullptr) {
                    // ngtcp2 may take less than was offered, and the next iteration goes on from
                    // here. The bytes stay in out, because a retransmission reads them from there.
                    tcp->out_written += static_cast<std::uint64_t>(datalen);
                    if (fin && tcp->out_written == tcp->out_end) tcp->fin_sent = true;
                }
            }
            if (n == 0) break;
            add_to_burst(buf, static_cast<std::size_t>(n));
        }
        send_burst();
    }

    void release_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
        // Odd ids belong to streams the server opened. Those are the control and QPACK streams
        // from setup_h3(), so nghttp3 gets the acknowledgement.
        if (h3 != nullptr && (id & 0x3) != 0 && (id & 0x1) == 1) {
            nghttp3_conn_add_ack_offset(h3, id, len);
            return;
        }
        auto it = streams.find(id);
        if (it == streams.end() || it->second.kind != Stream::Kind::Tcp) {
            if (h3 != nullptr) nghttp3_conn_add_ack_offset(h3, id, len);
            return;
        }
        Stream& s = it->second;
        const std::uint64_t acked_to = offset + len;
        // A chunk is freed once all of it is acknowledged: with chunks of 100 and 200 bytes and
        // acked_to at 150, the first goes and the second stays. Moving out_base also reopens the
        // window that wants_target_bytes() checks.
        while (!s.out.empty() && s.out_base + s.out.front().size() <= acked_to) {
            s.out_base += s.out.front().size();
            s.out.pop_front();
        }
    }

    // run() polls and pump_tcp() reads by this same test. A target that is left unread must not be
    // polled, or poll() would return at once, turn after turn. The window is tested before a read,
    // so a stream can pass it by less than one 64 KiB buffer.
    static bool wants_target_bytes(const Stream& s) {
        return s.tcp_fd >= 0 && !s.tcp_eof && s.out_end - s.out_base < kRelayWindow;
    }

    void pump_tcp() {
        for (auto& [id, s] : streams) {
            if (!wants_target_bytes(s)) continue;
            char buf[65536];
            for (;;) {
                ssize_t n = recv(s.tcp_fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    queue_out(id, std::string(buf, static_cast<std::size_t>(n)), false);
                    if (!wants_target_bytes(s)) break;
                    continue;
                }
                // End of data and a hard error both end the stream towards the client. EAGAIN and
                // EINTR just stop this round, and the socket is polled again. The descriptor stays
                // open, so the client can go on sending.
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    s.tcp_eof = true;
                    s.fin_wanted = true;
                }
                break;
            }
        }
    }
};

Connection* conn_of(void* user) { return static_cast<Connection*>(user); }

// ngtcp2's TLS code gets from the session to the connection through this. It reads conn at the
// time of the call, so ref can be filled in before conn exists.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn; }

std::unique_ptr<Connection> accept_connection(Hysteria2TestServer::Impl& server, int fd, const sockaddr_storage& from,
                                              socklen_t from_len, const std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd;
    // Fails for a datagram that can't open a connection, such as a late packet of one already
    // removed. The caller drops it.
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    auto c = std::make_unique<Connection>();
    c->server = &server;
    c->fd = fd;
    c->remote = from;
    c->remote_len = from_len;
    c->local_len = sizeof(c->local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&c->local), &c->local_len);

    // On the early returns from here on, ~Connection frees what has been set up so far.
    if (gnutls_init(&c->session, GNUTLS_SERVER) != 0) return nullptr;
    if (ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0) return nullptr;
    if (gnutls_priority_set_direct(c->session, kPriority, nullptr) != 0) return nullptr;
    if (gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, server.credentials) != 0) return nullptr;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    c->ref.get_conn = get_conn;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->session, &c->ref);

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { random_bytes(dest, n); };
    // Supplies further ids that the client may switch to. They aren't stored, because
    // on_datagram() finds a connection by the client's address, not by its id.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t n, void*) {
        std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
        random_bytes(bytes, n);
        ngtcp2_cid_init(cid, bytes, n);
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
        Connection* self = conn_of(user);
        self->record([&] { ++self->server->handshakes; });
        if (self->h3 == nullptr && self->setup_h3() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* d, std::size_t n, void* user, void*) {
        return conn_of(user)->on_stream_data(id, d, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t n,
                                     void* user, void*) {
        conn_of(user)->release_acked(id, offset, n);
        return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* user, void*) {
        Connection* self = conn_of(user);
        auto it = self->streams.find(id);
        // Both directions of the stream are finished, so the target socket is closed and the
        // queued bytes go with the entry. Streams of other kinds are closed in nghttp3, and their
        // entry stays in the map.
        if (it != self->streams.end() && it->second.kind == Stream::Kind::Tcp) {
            if (it->second.tcp_fd >= 0) close(it->second.tcp_fd);
            self->streams.erase(it);
            return 0;
        }
        if (self->h3 != nullptr) nghttp3_conn_close_stream(self->h3, id, code);
        return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
        Connection* self = conn_of(user);
        if (self->h3 != nullptr) nghttp3_conn_shutdown_stream_read(self->h3, id);
        return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        Connection* self = conn_of(user);
        auto it = self->streams.find(id);
        // The client has granted more credit. The TCP queue or nghttp3 may have set the stream
        // aside when it ran out, and without this it would not be tried again.
        if (it != self->streams.end()) it->second.blocked = false;
        if (self->h3 != nullptr) nghttp3_conn_unblock_stream(self->h3, id);
        return 0;
    };

    std::uint8_t scid_bytes[18];
    random_bytes(scid_bytes, sizeof(scid_bytes));
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_bytes, sizeof(scid_bytes));

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    if (server.options.congestion == Congestion::Bbr) settings.cc_algo = NGTCP2_CC_ALGO_BBR;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The same number is given to nghttp3 in setup_h3(). The three one-way streams allowed below
    // are what an HTTP/3 client needs for control and QPACK.
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 3;
    params.initial_max_data = 16 * 1024 * 1024;
    params.initial_max_stream_data_bidi_local = 1024 * 1024;
    params.initial_max_stream_data_bidi_remote = 1024 * 1024;
    params.initial_max_stream_data_uni = 1024 * 1024;
    // When a client has been silent this long, ngtcp2_conn_handle_expiry() returns an error in
    // run() and the connection is removed.
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // A QUIC server has to return the destination id of the client's first packet in its transport
    // parameters, or the client rejects the handshake.
    params.original_dcid = hd.dcid;

    ngtcp2_path path = c->path();
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
        // Keeps ~Connection from deleting a connection that was not made.
        c->conn = nullptr;
        return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    return c;
}

}  // namespace

void Hysteria2TestServer::Impl::on_datagram(int fd, const sockaddr_storage& from, socklen_t from_len,
                                            const std::uint8_t* data, std::size_t len) {
    const std::string key = connection_key(fd, from, from_len);
    auto it = connections.find(key);
    // The datagram that opens a connection is also read below like later ones, since
    // ngtcp2_accept() looks at its header without processing it.
    if (it == connections.end()) {
        auto c = accept_connection(*this, fd, from, from_len, data, len);
        if (!c) return;
        it = connections.emplace(key, std::move(c)).first;
    }
    Connection& c = *it->second;
    if (c.dead) return;
    ngtcp2_path path = c.path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ns());
    // The refusal waits until the packet has been read, because that gives ngtcp2 the keys for a
    // close the client can decrypt. Once the dead entry is erased, another attempt from the same
    // address makes a new connection and is refused again.
    if (rv == 0 && options.refuse_connections) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
        std::uint8_t buf[1452];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof(buf), &ccerr, now_ns());
        if (n > 0) c.send_datagram(buf, static_cast<std::size_t>(n));
        c.dead = true;
        return;
    }
    if (rv != 0) {
        // Draining means that the client has closed the connection, which calls for no close in
        // return. For other errors the client is told, so it needn't wait for a timeout.
        if (rv != NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            std::uint8_t buf[1452];
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof(buf), &ccerr,
                                                                now_ns());
            if (n > 0) c.send_datagram(buf, static_cast<std::size_t>(n));
        }
        c.dead = true;
    }
}

// Reads everything queued on `fd`, several datagrams per call.
void Hysteria2TestServer::Impl::receive_all(int fd) {
    constexpr std::size_t kBatch = 32;
    // Larger than any UDP payload, so no datagram is cut short. The buffer of 32 x 64 KiB = 2 MiB
    // is allocated on first use and then kept.
    constexpr std::size_t kSlot = 65536;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    std::array<sockaddr_storage, kBatch> names{};
    if (receive_buffer.empty()) receive_buffer.resize(kBatch * kSlot);
    for (;;) {
        // Filled in anew for each round, because recvmmsg() overwrites msg_namelen with the length
        // of the address it stored.
        for (std::size_t i = 0; i < kBatch; ++i) {
            iovs[i] = iovec{receive_buffer.data() + i * kSlot, kSlot};
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        {
            // The lock is released before the datagrams are handled, as their handlers lock the
            // same mutex in record().
            std::lock_guard lock(mutex);
            for (int i = 0; i < n; ++i) largest_datagram = std::max<std::size_t>(largest_datagram, msgs[i].msg_len);
        }
        for (int i = 0; i < n; ++i) {
            on_datagram(fd, names[i], msgs[i].msg_hdr.msg_namelen,
                        receive_buffer.data() + static_cast<std::size_t>(i) * kSlot, msgs[i].msg_len);
        }
        // A batch that isn't full has emptied the socket. Whatever arrives later wakes the next
        // poll().
        if (static_cast<std::size_t>(n) < kBatch) return;
    }
}

// A turn handles timers, waits, receives, reads the targets and writes. Receiving comes before the
// last two so that acknowledgements and credit just read can be used in the same turn.
void Hysteria2TestServer::Impl::run() {
    while (!stop.load()) {
        // Expired or dead connections go; the rest get their timers handled.
        std::uint64_t next = UINT64_MAX;
        for (auto it = connections.begin(); it != connections.end();) {
            Connection& c = *it->second;
            if (!c.dead) {
                const std::uint64_t expiry = ngtcp2_conn_get_expiry(c.conn);
                if (expiry <= now_ns()) {
                    if (ngtcp2_conn_handle_expiry(c.conn, now_ns()) != 0) c.dead = true;
                    c.write_all();
                }
                // Asked for again, because handling the timer and writing can move the expiry.
                next = std::min(next, ngtcp2_conn_get_expiry(c.conn));
            }
            if (c.dead) {
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
        for (int fd : udp_fds) fds.push_back({fd, POLLIN, 0});
        for (auto& [key, c] : connections) {
            for (auto& [id, s] : c->streams) {
                if (Connection::wants_target_bytes(s)) fds.push_back({s.tcp_fd, POLLIN, 0});
            }
        }
        int timeout = 100;
        if (next != UINT64_MAX) {
            const std::uint64_t now = now_ns();
            // Rounded up so that poll() doesn't return just before the timer is due: 2.5 ms left
            // gives 3. The cap of 100 ms is applied before the cast, so the value fits an int.
            timeout = next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((next - now) / 1'000'000 + 1, 100));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        for (int fd : udp_fds) receive_all(fd);
        for (auto& [key, c] : connections) {
            c->pump_tcp();
            c->write_all();
        }
    }
}

Hysteria2TestServer::Impl::~Impl() {
    // Connections go first, because their TLS sessions use the credentials freed at the end.
    connections.clear();
    for (int fd : udp_fds) close(fd);
    if (wake_fd >= 0) close(wake_fd);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

Hysteria2TestServer::Hysteria2TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null on failure, and ~Impl then releases what was opened so far. The thread starts last,
// when everything it uses is in place.
std::unique_ptr<Hysteria2TestServer> Hysteria2TestServer::start(ServerOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (gnutls_certificate_allocate_credentials(&impl->credentials) != 0) return nullptr;
    if (int rv = gnutls_certificate_set_x509_key_file(impl->credentials, impl->options.cert_file.c_str(),
                                                      impl->options.key_file.c_str(), GNUTLS_X509_FMT_PEM);
        rv < 0) {
        std::fprintf(stderr, "test server: loading the certificate failed: %s\n", gnutls_strerror(rv));
        return nullptr;
    }
    std::vector<std::string> addresses{impl->options.bind_address};
    addresses.insert(addresses.end(), impl->options.extra_bind_addresses.begin(),
                     impl->options.extra_bind_addresses.end());
    for (const std::string& address : addresses) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The first socket takes an ephemeral port; the others share it.
        addr.sin_port = htons(impl->port);
        if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
            std::fprintf(stderr, "test server: not an IPv4 address: %s\n", address.c_str());
            return nullptr;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            std::perror("test server: socket");
            return nullptr;
        }
        // Stored before bind(), so that ~Impl closes it if the bind fails.
        impl->udp_fds.push_back(fd);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            std::fprintf(stderr, "test server: bind %s: %s\n", address.c_str(), std::strerror(errno));
            return nullptr;
        }
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // In the first round the port is 0 and the system chooses one. Reading the address back
        // gives the number that later rounds ask for, and if it is taken on one of their
        // addresses, the start fails.
        impl->port = ntohs(addr.sin_port);
    }
    impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // This pointer stays valid when the unique_ptr is moved into the server object, because the
    // Impl itself doesn't move.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Hysteria2TestServer>(new Hysteria2TestServer(std::move(impl)));
}

Hysteria2TestServer::~Hysteria2TestServer() {
    // Set before the wake-up, so the loop sees it when poll() returns. The join must finish before
    // impl_ is destroyed, as the thread works on it.
    impl_->stop = true;
    std::uint64_t one = 1;
    (void)write(impl_->wake_fd, &one, sizeof(one));
    impl_->thread.join();
}

// Needs no lock: the port is set before the thread starts and doesn't change afterwards.
std::uint16_t Hysteria2TestServer::port() const noexcept { return impl_->port; }

std::size_t Hysteria2TestServer::handshakes_completed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

std::size_t Hysteria2TestServer::largest_datagram() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->largest_datagram;
}

// The copy is made under the lock, so the caller can go through it while the server keeps
// recording.
std::vector<AuthRequest> Hysteria2TestServer::auth_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->auths;
}

std::vector<TcpRequest> Hysteria2TestServer::tcp_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tcps;
}

std::int64_t Hysteria2TestServer::cpu_time_ns() const {
    clockid_t clock{};
    timespec ts{};
    // Reads the CPU clock of the server's thread, which leaves out time spent waiting in poll().
    // The thread isn't joined before the destructor, so its handle is valid here. Failure gives 0.
    if (pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::pair<std::string, bool> Hysteria2TestServer::received(std::int64_t stream_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->received.find(stream_id);
    // An unknown stream gives an empty string and false, the same as one that has delivered no
    // bytes and no end yet.
    if (it == impl_->received.end()) return {};
    return it->second;
}

}  // namespace hysteria2_test
