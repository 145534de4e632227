// The fake-DNS servers as clients see them: dig over UDP and TCP, hand-written TCP framing,
// the limits one TCP client meets, and a release that ends the threads and frees the ports.
// The upstream is dnsmasq on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "dns/resolver/cares_resolver.hpp"
#include "dns_test_support.hpp"
#include "fake_dns/server/servers.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Port 0 makes the kernel pick a free port when a server binds. The tests rely on that and then
// read the real port back from the server's own address.
runtime::SocketAddr loopback(std::uint16_t port) { return runtime::SocketAddr::v4({127, 0, 0, 1}, port); }

// Named plain threads stand in for the engine's own (stack size aside).
const fake_dns::ServerThreadSpawner kSpawnThread = [](std::string name, std::size_t, std::string_view,
                                                     std::move_only_function<void()> body) {
    // The thread is already running when it gets its name. The kernel limit is 16 bytes with the
    // terminator and a longer name is refused outright, hence the cut to 15 characters.
    // fake_dns_threads() finds the threads by that name.
    std::thread thread(std::move(body));
    ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
    // The returned callable owns the thread and joins it when called. It has to be called:
    // destroying a std::thread that is still joinable terminates the process. The lambda is
    // mutable because join() changes the captured thread.
    return std::move_only_function<void()>([thread = std::move(thread)]() mutable { thread.join(); });
};

// Builds a one-question query in wire form. The result of write_message is dereferenced unchecked,
// so callers must pass a name that can be encoded.
Bytes query_bytes(std::uint16_t id, const std::string& name, std::uint16_t type) {
    dns::Message query;
    query.id = id;
    query.recursion_desired = true;
    dns::Question question;
    // Splits the name at its dots. For "site.test" the first pass finds the dot at 4 and pushes
    // "site"; the second finds none, so min() gives the size 9, "test" is pushed and start becomes
    // 10, which ends the loop. A trailing dot adds no empty label, and an empty name gives no
    // labels.
    for (std::size_t start = 0; start < name.size();) {
        const auto dot = std::min(name.find('.', start), name.size());
        question.name.labels.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    question.type = type;
    question.klass = dns::kClassIn;
    query.questions.push_back(question);
    return *dns::write_message(query);
}

Bytes framed(const Bytes& message) {
    // DNS over TCP puts a two-byte big-endian length before each message: 300 bytes become 1, 44.
    // The message must not exceed 65535 bytes, or the prefix would no longer match it.
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// A loopback TCP client with a receive time-out that only guards against a hang.
class TcpClient {
public:
    explicit TcpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval guard{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_storage address{};
        const socklen_t length = loopback(port).to_sockaddr(address);
        // A failed connect is only recorded here, since gtest's ASSERT macros cannot be used in a
        // constructor; tests check connected() themselves.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~TcpClient() { ::close(fd_); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would
    // otherwise kill the whole test process. A failed ASSERT leaves only this function, so the
    // calling test carries on.
    void send(const Bytes& bytes) const { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Closes only the sending half: the server sees the end of the stream while this client can
    // still read.
    void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

    // The next framed message; none when the server closed the connection (or the guard ran out).
    std::optional<dns::Message> receive() const {
        Bytes length(2);
        if (!read_exactly(length)) return std::nullopt;
        // The inverse of framed(): 1, 44 gives 256 + 44 = 300. A zero length gives an empty body,
        // which read_exactly accepts without reading.
        Bytes body((std::size_t{length[0]} << 8) | length[1]);
        if (!read_exactly(body)) return std::nullopt;
        auto parsed = dns::parse_message(body);
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    // True when the server closed the connection (rather than the guard running out).
    bool closed_by_server() const {
        std::uint8_t byte;
        const auto n = ::recv(fd_, &byte, 1, 0);
        // A reset counts as a close because a server that closes with unread input may send one in
        // place of an orderly end. A time-out sets another errno and gives false. So does a
        // pending reply byte, which this call consumes, so read expected replies first.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool read_exactly(Bytes& out) const {
        std::size_t got = 0;
        while (got < out.size()) {
            // TCP may deliver any part of what was asked for, so reads continue until the buffer
            // is full. An end of stream, an error or the time-out in between all give false, and
            // the bytes read so far are dropped.
            const auto n = ::recv(fd_, out.data() + got, out.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
};

std::optional<dns::Message> udp_exchange(std::uint16_t port, const Bytes& query) {
    dns_test::LoopbackUdpSocket socket;
    sockaddr_storage address{};
    const socklen_t length = loopback(port).to_sockaddr(address);
    ::sendto(socket.fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
    pollfd ready{socket.fd(), POLLIN, 0};
    // A lost or withheld answer ends as nullopt after 20 seconds, so the test fails and does not
    // hang.
    if (::poll(&ready, 1, 20000) != 1) return std::nullopt;
    Bytes reply(65535);
    const auto n = ::recv(socket.fd(), reply.data(), reply.size(), 0);
    if (n <= 0) return std::nullopt;
    reply.resize(static_cast<std::size_t>(n));
    auto parsed = dns::parse_message(reply);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Linux lists each thread of the process as a directory under /proc/self/task, whose comm file
// holds the name set by pthread_setname_np.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    while (auto* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

// The prefix is shorter than the 15 characters kept by kSpawnThread, so cutting a name cannot hide
// a thread from this count.
std::size_t fake_dns_threads() {
    const auto names = thread_names();
    return static_cast<std::size_t>(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("fake-dns"); }));
}

class FakeDnsServersTest : public testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::have_program("dig") || !testing_support::have_program("dnsmasq")) {
            GTEST_SKIP() << "dig or dnsmasq is not installed";
        }
        auto started = dns_test::Dnsmasq::start({"/site.test/192.0.2.10"}, "127.0.0.1", std::nullopt,
                                                {"--mx-host=site.test,mail.site.test,10"});
        ASSERT_TRUE(started) << started.error().what();
        dnsmasq_.emplace(std::move(*started));
        // gtest builds a new fixture for each test, so each one starts with an empty map. Tests
        // that count mappings depend on this.
        context_ = std::make_shared<fake_dns::FakeDnsContext>(fake_dns::FakeDnsContext{
            std::make_shared<dns::CaresResolver>(std::vector<std::string>{dnsmasq_->server()}),
            std::shared_ptr<fake_dns::FakeIpPool>(new fake_dns::FakeIpPool(fake_dns::FakeIpPool::engine_default())),
            std::make_shared<fake_dns::FakeDnsMap>(), 600});
    }

    std::unique_ptr<fake_dns::FakeDnsServers> start(fake_dns::TcpClientLimits limits = {}) {
        fake_dns::FakeDnsServerSettings settings{loopback(0), loopback(0), limits};
        return std::make_unique<fake_dns::FakeDnsServers>(fake_dns::FakeDnsServers::start(settings, context_, kSpawnThread));
    }

    std::string dig(std::uint16_t port, std::vector<std::string> args) {
        // With +short dig prints just the record data, one per line, which lets tests compare
        // whole outputs. A single try keeps a lost answer from being hidden by a retry.
        std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=5", "+short"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = testing_support::run_command(argv);
        // EXPECT is used because ASSERT cannot return from a function with a result; a failed run
        // yields an empty string.
        EXPECT_TRUE(run) << run.error().what();
        return run ? run->output : "";
    }

    std::optional<dns_test::Dnsmasq> dnsmasq_;
    std::shared_ptr<fake_dns::FakeDnsContext> context_;
};

TEST_F(FakeDnsServersTest, DigGetsTheSameFakeAnswerOverUdpAndTcp) {
    auto servers = start();
    ASSERT_TRUE(servers->udp_addr() && servers->tcp_addr());
    const auto udp = servers->udp_addr()->port;
    const auto tcp = servers->tcp_addr()->port;

    const std::string first = dig(udp, {"site.test", "A"});
    ASSERT_TRUE(first.starts_with("198.18.")) << first;
    // dig ends its output with a newline, which must be cut off before the address is parsed. The
    // lookup then shows that the fake address leads back to the name.
    EXPECT_EQ(*context_->map->domain_for(*dns::IpAddress::parse(first.substr(0, first.find('\n')))), "site.test");

    struct Case {
        std::uint16_t port;
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {udp, {"site.test", "A"}, first},
        {tcp, {"+tcp", "site.test", "A"}, first},
        {tcp, {"+tcp", "site.test", "A"}, first},
        // Not an address query: dnsmasq's own record comes back.
        {udp, {"site.test", "MX"}, "10 mail.site.test.\n"},
        {tcp, {"+tcp", "site.test", "MX"}, "10 mail.site.test.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dig(c.port, c.args), c.expected) << c.args.back();
    }
}

TEST_F(FakeDnsServersTest, MalformedQueriesChangeNothing) {
    auto servers = start();
    const auto udp = servers->udp_addr()->port;
    const auto tcp = servers->tcp_addr()->port;

    // A DNS header is 12 bytes; all zero apart from the ID, it is a well-formed message without a
    // question.
    Bytes no_question(12, 0);
    no_question[1] = 7;  // ID 7, QDCOUNT 0
    auto reply = udp_exchange(udp, no_question);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, dns::kRcodeFormErr);
    EXPECT_EQ(reply->id, 7);

    // Bytes that are no DNS message get no answer; the connection stays open for the next.
    TcpClient client(tcp);
    ASSERT_TRUE(client.connected());
    client.send(framed({1, 2, 3}));
    client.send(framed({}));
    client.send(framed(no_question));
    // The first reply to arrive belongs to the third frame, which shows that the two unparsable
    // frames before it were passed over in silence.
    reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, dns::kRcodeFormErr);
    client.send(framed(query_bytes(8, "site.test", dns::kTypeA)));
    reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 8);
    EXPECT_EQ(reply->answers.size(), 1u);

    EXPECT_EQ(context_->map->snapshot().size(), 1u);  // only the good query's mapping
}

TEST_F(FakeDnsServersTest, AUdpQueryIsCutTo1500Bytes) {
    auto servers = start();
    // A query padded to exactly 1500 bytes, then 500 bytes more: only the cut datagram parses
    // (trailing bytes make a message invalid), so an answer shows the cut.
    dns::Message query = *dns::parse_message(query_bytes(5, "site.test", dns::kTypeA));
    query.edns = dns::Edns{.udp_payload_size = 1232, .options = {{12, {}}}};
    // The size is measured with the option present but empty, so its header is already counted.
    // Filling its data with the difference then brings the message to exactly 1500 bytes.
    const std::size_t unpadded = dns::write_message(query)->size();
    query.edns->options.front().data.assign(1500 - unpadded, 0);
    Bytes datagram = *dns::write_message(query);
    ASSERT_EQ(datagram.size(), 1500u);
    datagram.resize(2000, 0xff);
    auto reply = udp_exchange(servers->udp_addr()->port, datagram);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 5);
    EXPECT_EQ(reply->answers.size(), 1u);
}

TEST_F(FakeDnsServersTest, ABurstOfUdpQueriesGetsEveryAnswerBackToItsClient) {
    auto servers = start();
    sockaddr_storage server{};
    const socklen_t server_length = loopback(servers->udp_addr()->port).to_sockaddr(server);
    // Two clients send all their queries before reading, so the server receives and answers
    // them in batches; names of different lengths give answers of different sizes.
    constexpr std::uint16_t kQueries = 40;
    // The index times 37 varies the digits: query 0 asks for "q0.site.test" and query 39 for
    // "q1443.site.test".
    auto name_of = [](std::uint16_t i) { return "q" + std::to_string(i * 37) + ".site.test"; };
    dns_test::LoopbackUdpSocket clients[2];
    for (std::uint16_t c = 0; c < 2; ++c) {
        for (std::uint16_t i = 0; i < kQueries; ++i) {
            // The ID carries both client and query, so client 1's query 7 is 1007. The checks
            // below take it apart with / 1000 and % 1000.
            const Bytes query = query_bytes(static_cast<std::uint16_t>(c * 1000 + i), name_of(i), dns::kTypeA);
            ASSERT_EQ(::sendto(clients[c].fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&server),
                               server_length),
                      static_cast<ssize_t>(query.size()));
        }
    }
    std::map<std::string, std::string> fake_of_name;
    for (std::uint16_t c = 0; c < 2; ++c) {
        // Answers may come in any order, so the loop collects distinct IDs until all 40 are there.
        // A duplicate fails the test and does not count towards the total.
        std::set<std::uint16_t> ids;
        while (ids.size() < kQueries) {
            pollfd ready{clients[c].fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "client " << c << " got " << ids.size() << " answers";
            Bytes reply(1500);
            const auto n = ::recv(clients[c].fd(), reply.data(), reply.size(), 0);
            ASSERT_GT(n, 0);
            reply.resize(static_cast<std::size_t>(n));
            auto parsed = dns::parse_message(reply);
            ASSERT_TRUE(parsed);
            ASSERT_EQ(parsed->id / 1000, c);
            const std::uint16_t i = parsed->id % 1000;
            EXPECT_TRUE(ids.insert(i).second) << "answered twice: " << parsed->id;
            ASSERT_EQ(parsed->questions.size(), 1u);
            const std::string name = parsed->questions.front().name.to_dotted();
            EXPECT_EQ(name, name_of(i));
            ASSERT_EQ(parsed->answers.size(), 1u);
            const auto& data = parsed->answers.front().data;
            ASSERT_EQ(data.size(), 4u);
            const auto fake = dns::IpAddress(dns::Ipv4Bytes{data[0], data[1], data[2], data[3]});
            EXPECT_EQ(*context_->map->domain_for(fake), name);
            // The second client's answer for a name is the first client's.
            auto known = fake_of_name.emplace(name, fake.to_string()).first;
            EXPECT_EQ(known->second, fake.to_string()) << name;
        }
    }
}

TEST_F(FakeDnsServersTest, TcpFramingAcrossAndWithinSegments) {
    auto servers = start();
    const auto tcp = servers->tcp_addr()->port;

    {  // two messages in one segment are answered, in order
        TcpClient client(tcp);
        Bytes both = framed(query_bytes(1, "site.test", dns::kTypeA));
        const Bytes second = framed(query_bytes(2, "site.test", dns::kTypeMx));
        both.insert(both.end(), second.begin(), second.end());
        client.send(both);
        auto one = client.receive();
        auto two = client.receive();
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->id, 1);
        EXPECT_EQ(two->id, 2);
    }
    {  // a message split over several segments is answered once complete
        TcpClient client(tcp);
        const Bytes whole = framed(query_bytes(3, "site.test", dns::kTypeA));
        // The query is 27 bytes and its prefix 2, so the 29 bytes go out as five pieces of 5 and
        // one of 4. The pause gives the server a chance to see them separately.
        for (std::size_t i = 0; i < whole.size(); i += 5) {
            client.send(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(i),
                              whole.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5, whole.size()))));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id, 3);
    }
    {  // a length prefix and then the end: no answer, the connection ends
        TcpClient client(tcp);
        // Announces a body of 40 bytes that never comes.
        client.send({0, 40});
        client.shutdown_write();
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST_F(FakeDnsServersTest, OneTcpClientCannotHoldTheServer) {
    auto servers = start({.max_query_size = 512, .idle_timeout = std::chrono::milliseconds(200), .max_clients = 2});
    const auto tcp = servers->tcp_addr()->port;

    {  // a length beyond the query limit closes the connection without waiting for its body
        TcpClient client(tcp);
        // 0x0201 is 513, one more than the limit of 512.
        client.send({0x02, 0x01});
        EXPECT_TRUE(client.closed_by_server());
    }
    {  // a client that sends nothing is dropped
        TcpClient client(tcp);
        EXPECT_TRUE(client.closed_by_server());
    }
    {  // clients beyond the limit are closed at once; the ones inside keep being answered
        TcpClient first(tcp);
        TcpClient second(tcp);
        // A connect can succeed before the server has accepted it. A full exchange on both
        // connections proves they occupy the two places before the third arrives.
        for (const TcpClient* client : {&first, &second}) {
            client->send(framed(query_bytes(9, "site.test", dns::kTypeA)));
            ASSERT_TRUE(client->receive());
        }
        TcpClient third(tcp);
        EXPECT_TRUE(third.closed_by_server());
    }
}

TEST_F(FakeDnsServersTest, ABindFailureLeavesTheOtherServer) {
    // Holds its port for the whole test, so the UDP server cannot bind there.
    dns_test::LoopbackUdpSocket taken;
    fake_dns::FakeDnsServerSettings settings{loopback(taken.port()), loopback(0), {}};
    fake_dns::FakeDnsServers servers = fake_dns::FakeDnsServers::start(settings, context_, kSpawnThread);
    EXPECT_FALSE(servers.udp_addr());
    ASSERT_TRUE(servers.tcp_addr());
    EXPECT_EQ(dig(servers.tcp_addr()->port, {"+tcp", "site.test", "MX"}), "10 mail.site.test.\n");
}

TEST_F(FakeDnsServersTest, ReleaseEndsTheThreadsAndFreesThePorts) {
    // Counted first so that the checks compare differences.
    const std::size_t before = fake_dns_threads();
    auto servers = start();
    // The addresses are copied because they are needed after the servers are gone.
    const auto udp = *servers->udp_addr();
    const auto tcp = *servers->tcp_addr();
    EXPECT_EQ(fake_dns_threads(), before + 3);
    TcpClient idle(tcp.port);  // a connected client does not hold the release up
    ASSERT_TRUE(idle.connected());
    servers.reset();
    // The count is exact right after reset() only if the release joins its threads before it
    // returns.
    EXPECT_EQ(fake_dns_threads(), before);
    EXPECT_TRUE(idle.closed_by_server());

    // The same addresses at once.
    fake_dns::FakeDnsServers again =
        fake_dns::FakeDnsServers::start(fake_dns::FakeDnsServerSettings{udp, tcp, {}}, context_, kSpawnThread);
    // Explicit ports this time: binding them again works only if the release really let them go,
    // even though the idle client's socket is still open.
    EXPECT_EQ(again.udp_addr(), udp);
    EXPECT_EQ(again.tcp_addr(), tcp);
    EXPECT_EQ(dig(udp.port, {"site.test", "MX"}), "10 mail.site.test.\n");
}

}  // namespace
