/*
 * Checks the way from a local TCP address to the name of the program that owns the socket. The
 * lookup parses the kernel's socket tables, picks rows whose local address matches, goes from a
 * row's inode to the processes holding it, and takes the first name it can get. Most tests feed it
 * invented tables through a replaceable source; others use a real zombie child and a live curl
 * connection. The resolver loop wraps the same lookup in channels, answering queued requests until
 * the last sender is gone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "testing_support/process.hpp"
#include "vpn_stack/records/process_name_lookup.hpp"
#include "runtime_testing/block_on.hpp"
#include "socket_addr_text.hpp"

namespace vpn_stack::routing_runtime {
namespace {

using testing::socket_addr;

// Column headings as Linux prints them in /proc/net/tcp. The parser gets them together with the
// rows and must not return them as a socket.
constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Builds one table row in which only the local address and the inode vary. The remote address,
// state and user are fixed, so a lookup result can depend only on those two values and the row
// order.
std::string tcp_row(const char* local, std::uint64_t inode) {
    return fmt::format("   0: {} 00000000:0000 01 00000000:00000000 00:00000000 00000000     0        0 {} 1 0\n",
                       local, inode);
}

// 198.18.0.1:50000 as the kernel prints it (the address word in host order).
constexpr const char* kTunClient = "010012C6:C350";
constexpr const char* kWildcard = "00000000:C350";
// ::ffff:198.18.0.1 port 50000
constexpr const char* kMappedTunClient = "0000000000000000FFFF0000010012C6:C350";
// 2001:db8::c612:1 port 50000 (last four bytes equal to 198.18.0.1)
constexpr const char* kV6SameTail = "B80D01200000000000000000010012C6:C350";
// The two literals join into one: 32 hex digits of address, then the port, 1F90 or 8080. Each
// group of eight digits is a 32-bit word in host order, so the final 5 shows up as 05000000.
constexpr const char* kV6Client = "B80D01200000000000000000" "05000000:1F90";  // [2001:db8::5]:8080

TEST(TcpSocketTableTest, ParsesRowsOfBothTables) {
    // Two of the three rows are broken, one by its shape and one by a port that is not hex. They
    // are skipped without spoiling the good row before them.
    const auto v4 = parse_tcp_socket_table(std::string(kTcpHeader) + tcp_row(kTunClient, 4242) +
                                               "garbage row\n" + tcp_row("0100007F:ZZZZ", 1),
                                           false);
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_TRUE(v4[0].ipv4);
    EXPECT_FALSE(v4[0].ipv6);
    EXPECT_EQ(v4[0].local_port, 50000);
    EXPECT_EQ(v4[0].inode, 4242u);
    EXPECT_TRUE(socket_entry_matches(v4[0], socket_addr("198.18.0.1:50000")));

    const auto v6 = parse_tcp_socket_table(std::string(kTcp6Header) + tcp_row(kV6Client, 7) +
                                               tcp_row(kMappedTunClient, 8),
                                           true);
    ASSERT_EQ(v6.size(), 2u);
    EXPECT_TRUE(v6[0].ipv6);
    EXPECT_FALSE(v6[0].ipv4);
    EXPECT_TRUE(socket_entry_matches(v6[0], socket_addr("[2001:db8::5]:8080")));
    // A mapped address belongs to both families, because an IPv6 socket can carry an IPv4
    // connection. This is what lets an IPv4 request match a row of the IPv6 table.
    EXPECT_TRUE(v6[1].ipv4 && v6[1].ipv6);
}

// Replaces the kernel's tables with plain members that a test fills in before the lookup.
struct FakeSystem {
    std::string tcp = kTcpHeader;
    std::string tcp6 = kTcp6Header;
    bool readable = true;
    std::map<std::uint64_t, std::vector<pid_t>> holders;
    std::map<pid_t, std::string> names;

    // The callbacks capture this object by pointer and read its members when called, so it must
    // outlive the returned source, and changes made later are still seen.
    ProcessTableSource source() const {
        return ProcessTableSource{
            [this](bool ipv6) -> std::optional<std::string> {
                if (!readable) return std::nullopt;
                return ipv6 ? tcp6 : tcp;
            },
            [this](std::uint64_t inode) {
                const auto it = holders.find(inode);
                // An inode without holders gives an empty list, as when the owner has already
                // exited, and the search simply finds no name there.
                return it == holders.end() ? std::vector<pid_t>{} : it->second;
            },
            [this](pid_t pid) -> std::optional<std::string> {
                const auto it = names.find(pid);
                if (it == names.end()) return std::nullopt;
                return it->second;
            },
        };
    }
};

// Matching rows are tried in order, and within a row its holders in order, until one has a name. A
// holder or row without a name does not end the search: inode 2 passes over pid 200 and answers
// Helper, and inode 3 gives way to the next row.
TEST(ProcessNameLookupTest, FindsTheOwnerOfTheMatchingSocket) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint64_t>> tcp_rows;
        std::vector<std::pair<const char*, std::uint64_t>> tcp6_rows;
        const char* request;
        std::optional<std::string> want;
    };
    // Holders: inode 1 -> pid 100 (Example), inode 2 -> gone pid 200 then pid 201 (Helper),
    // inode 3 -> only pid 300 without a name.
    const Case cases[] = {
        {"same address and port", {{kTunClient, 1}}, {}, "198.18.0.1:50000", "Example"},
        {"first holder without a name", {{kTunClient, 2}}, {}, "198.18.0.1:50000", "Helper"},
        {"nameless owner, later row named", {{kTunClient, 3}, {kTunClient, 1}}, {}, "198.18.0.1:50000",
         "Example"},
        {"socket not listed", {{kTunClient, 1}}, {}, "198.18.0.1:50001", std::nullopt},
        {"owner already gone", {{kTunClient, 0}}, {}, "198.18.0.1:50000", std::nullopt},
        {"wildcard does not match a concrete address", {{kWildcard, 1}}, {}, "198.18.0.1:50000", std::nullopt},
        {"wildcard matches a wildcard request", {{kWildcard, 1}}, {}, "0.0.0.0:50000", "Example"},
        {"IPv4-mapped row of an IPv6 socket", {}, {{kMappedTunClient, 2}}, "198.18.0.1:50000", "Helper"},
        {"IPv6 row with the same last bytes is not IPv4", {}, {{kV6SameTail, 1}}, "198.18.0.1:50000",
         std::nullopt},
        {"IPv6 request", {{kTunClient, 3}}, {{kV6Client, 1}}, "[2001:db8::5]:8080", "Example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        // Rows are appended in the order the case lists them, which matters where a nameless owner
        // comes before a named one.
        for (const auto& [local, inode] : c.tcp_rows) system.tcp += tcp_row(local, inode);
        for (const auto& [local, inode] : c.tcp6_rows) system.tcp6 += tcp_row(local, inode);
        system.holders = {{1, {100}}, {2, {200, 201}}, {3, {300}}};
        system.names = {{100, "Example"}, {201, "Helper"}};
        EXPECT_EQ(find_process_name(socket_addr(c.request), system.source()), c.want);
    }
}

// A table that cannot be read gives the same result as a socket that is not listed: no name, and
// no error for the caller to handle.
TEST(ProcessNameLookupTest, UnreadableTablesGiveNoName) {
    FakeSystem system;
    system.readable = false;
    EXPECT_EQ(find_process_name(socket_addr("127.0.0.1:1"), system.source()), std::nullopt);
}

TEST(ProcessNameLookupTest, ExecutableNameIsTheLastPathComponent) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    // Slashes and backslashes both separate components, trailing separators are ignored and outer
    // blanks are trimmed. An invalid UTF-8 byte becomes the three-byte replacement character,
    // while valid non-ASCII text passes through. A last component of blanks only gives no name; it
    // does not fall back to the directory before it.
    const Case cases[] = {
        {"/Applications/Example.app/Contents/MacOS/Example", "Example"},
        {"/usr/bin/curl/", "curl"},
        {"C:\\Tools\\probe.exe", "probe.exe"},
        {"/opt/tools/ my tool \t", "my tool"},
        {"/opt/caf\xC3\xA9", "caf\xC3\xA9"},
        {"/opt/bad\xFFname", "bad\xEF\xBF\xBDname"},
        {"///", std::nullopt},
        {"/usr/bin/  ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(executable_name_from_path(c.path), c.want) << c.path;
    }
}

TEST(ProcessNameLookupTest, ProcessWithoutReadableExecutableFallsBackToItsShortName) {
    EXPECT_EQ(process_name_of_pid(0), std::nullopt);
    // A zombie has no executable link any more but keeps its short name.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Linux keeps at most 15 characters of this name, and zombie-name has 11, so it is not
        // cut.
        prctl(PR_SET_NAME, "zombie-name", 0, 0, 0);
        // Leaves at once, so the forked copy does not run the test program's exit handlers or the
        // remaining tests.
        _exit(0);
    }
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child as a zombie. An ordinary wait would reap it,
    // and its short name would be gone before the lookup below.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(process_name_of_pid(child), "zombie-name");
    // Now reaps the child for real, so that no zombie outlives the test.
    waitpid(child, nullptr, 0);
}

TEST(ProcessNameLookupTest, ResolverAnswersInOrderSkipsGoneRequestersAndEndsWithItsSenders) {
    FakeSystem system;
    system.tcp += tcp_row(kTunClient, 1);
    system.holders = {{1, {100}}};
    system.names = {{100, "Example"}};

    auto [requests, incoming] = runtime::bounded<ProcessNameRequest>(4096);
    // Each reply channel carries a single answer, so room for one is enough and the resolver need
    // not wait for the test to read it.
    auto [gone_reply, gone_answers] = runtime::bounded<std::optional<std::string>>(1);
    auto [first_reply, first_answers] = runtime::bounded<std::optional<std::string>>(1);
    auto [second_reply, second_answers] = runtime::bounded<std::optional<std::string>>(1);
    { auto dropped = std::move(gone_answers); }  // this requester has gone
    // The request whose receiver is gone is queued first on purpose: a loop that stopped at a
    // failed reply would leave the next two unanswered.
    ASSERT_TRUE(requests.try_send({socket_addr("198.18.0.1:50000"), std::nullopt, std::move(gone_reply)}));
    ASSERT_TRUE(requests.try_send({socket_addr("198.18.0.1:50000"), std::nullopt, std::move(first_reply)}));
    ASSERT_TRUE(requests.try_send({socket_addr("198.18.0.1:50001"), std::nullopt, std::move(second_reply)}));
    { auto last_sender = std::move(requests); }

    // Returns only because every sender is gone.
    runtime::testing::block_on_fresh_thread([&, rx = std::move(incoming)]() mutable {
        return process_name_resolver_loop(std::move(rx), system.source());
    });
    // The loop has already ended, so both answers must be waiting and no blocking receive is
    // needed.
    const auto first = first_answers.try_recv();
    const auto second = second_answers.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "Example");
    // Port 50001 is in no row. The requester still gets an answer, one that holds no name, which
    // differs from getting no answer at all.
    EXPECT_EQ(*second, std::nullopt);
}

// A loopback listener that accepts one client and keeps the connection open.
class HoldingListener {
public:
    explicit HoldingListener(bool ipv6) : ipv6_(ipv6) {
        // Close-on-exec keeps the curl process, started later, from inheriting the listening
        // socket.
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (ipv6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&addr);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        }
        // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname
        // writes it back into addr for the line below. The calls must run in this order, and the
        // first failure leaves ok_ false.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 4) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    ~HoldingListener() {
        // The accepted connection stays open until here. Its peer's socket must remain in the
        // kernel's table while a test looks it up.
        if (client_ >= 0) close(client_);
        close(fd_);
    }

    bool ok() const { return ok_; }
    std::string url() const {
        // An IPv6 address needs brackets in a URL, so that its colons are not taken for the port
        // separator.
        return ipv6_ ? fmt::format("http://[::1]:{}/", port_) : fmt::format("http://127.0.0.1:{}/", port_);
    }
    // The accepted client's address: the local address of the client's own socket.
    std::optional<SocketAddr> accept_client() {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // Blocks until a client connects, so the program that connects must be started first.
        client_ = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (client_ < 0) return std::nullopt;
        return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), len);
    }

private:
    bool ipv6_;
    int fd_ = -1;
    int client_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

TEST(ProcessNameLookupTest, NamesCurlForItsLiveSocket) {
    if (!testing_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        HoldingListener listener(ipv6);
        if (!listener.ok()) {
            // IPv4 loopback is required, so its absence fails the test; a machine without IPv6
            // only skips that round.
            ASSERT_TRUE(ipv6) << "no IPv4 loopback listener";
            std::cout << "no IPv6 loopback here; IPv6 case skipped\n";
            continue;
        }
        // The listener never sends a response, so curl keeps waiting with its socket open, for up
        // to 60 seconds. That is the time in which both lookups must finish.
        auto curl = testing_support::ChildProcess::start({"curl", "-s", "--max-time", "60", listener.url()});
        ASSERT_TRUE(curl) << curl.error().what();
        const auto source = listener.accept_client();
        ASSERT_TRUE(source);

        // Without a source argument the lookup reads the real system tables.
        EXPECT_EQ(find_process_name(*source), "curl");

        // The same answer through the process-wide resolver thread.
        auto sender = process_name_lookup_worker();
        ASSERT_TRUE(sender) << sender.error();
        auto [reply, answers] = runtime::bounded<std::optional<std::string>>(1);
        ASSERT_TRUE(sender->send_blocking({*source, std::nullopt, std::move(reply)}));
        auto answer = answers.try_recv();
        // Polls for at most 3000 * 10 ms, about 30 seconds, which is inside curl's own limit. Only
        // an empty channel is worth waiting on; any other error ends the loop at once and fails
        // the check below.
        for (int i = 0; i < 3000 && !answer && answer.error() == runtime::ChannelError::Empty; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answer = answers.try_recv();
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "curl");
    }
}

}  // namespace
}  // namespace vpn_stack::routing_runtime
