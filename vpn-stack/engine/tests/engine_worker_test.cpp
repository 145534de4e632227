// A worker handed a local-proxy client it cannot carry gives the client's count and record
// reservation back and closes it without a reply.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "runtime_testing/block_on.hpp"
#include "vpn_stack/engine/worker_thread.hpp"

namespace vpn_stack::worker {
namespace {

// A connected pair of sockets of `family`: (the client's end, the end the proxy accepted).
std::pair<common::OwnedFd, common::OwnedFd> connected_pair(int family) {
    if (family == AF_UNIX) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        return {common::OwnedFd(fds[0]), common::OwnedFd(fds[1])};
    }
    common::OwnedFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    common::OwnedFd client(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return {std::move(client), common::OwnedFd(::accept(listener.get(), nullptr, nullptr))};
}

TEST(WorkerThread, RefusedClientGivesBackItsCountAndReservation) {
    struct Case {
        std::string name;
        int family;
        // Prepares the worker's thread before the client arrives.
        std::function<void()> before;
    };
    const Case cases[] = {
        {"a socket the event loop cannot take", AF_UNIX, [] {}},
        {"a full task table", AF_INET, runtime::testing::fill_task_table},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = std::make_shared<connection_table::ConnectionTable>(300000);
        auto load = std::make_shared<runtime::WorkerLoad>(1);
        auto [client, accepted] = connected_pair(c.family);
        runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<void> {
            c.before();
            auto [sender, receiver] = runtime::unbounded<WorkerThreadMessage>();
            WorkerThread worker(std::move(receiver), nullptr, nullptr, table);
            worker.handle_worker_message(HttpProxyConnection{runtime::WorkerLoadGuard(load, 0), std::move(accepted)});
            co_return;
        });
        EXPECT_EQ(load->live(0), 0u);
        char byte;
        EXPECT_LE(::recv(client.get(), &byte, 1, 0), 0);  // closed, nothing sent
        // The reserved slot was given back: the next reservation takes it again.
        EXPECT_EQ(table->reserve().first, 0u);
    }
}

// Without a TUN side the worker drops a new TUN flow: its inbox closes, so the dispatcher's
// next segment for it fails and the flow is removed there.
TEST(WorkerThread, TunFlowWithoutTunSideIsDropped) {
    const net::tun::SocketId id{runtime::SocketAddr::v4({198, 18, 0, 9}, 443),
                                runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};
    auto [entry, task] = net::tun::nat_table::TunTcpConnectionDispatchEntry::create(id, 0);
    runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<void> {
        auto [sender, receiver] = runtime::unbounded<WorkerThreadMessage>();
        WorkerThread worker(std::move(receiver), nullptr, nullptr,
                            std::make_shared<connection_table::ConnectionTable>(16));
        worker.handle_worker_message(TunConnection{id, std::move(task)});
        co_return;
    });
    EXPECT_FALSE(entry->enqueue(net::tun::TunTcpSegment{.id = id}));
}

}  // namespace
}  // namespace vpn_stack::worker
