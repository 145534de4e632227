#include <array>

#include "common/log.hpp"
#include "fake_dns/server/servers.hpp"
#include "runtime/runtime.hpp"

namespace fake_dns {

runtime::Task<void> answer_fake_dns_udp_query(std::vector<std::uint8_t> query, runtime::SocketAddr sender,
                                              std::shared_ptr<const FakeDnsContext> context,
                                              runtime::UdpSocket socket) {
    auto answer = co_await handle_fake_dns_query(std::move(context), std::move(query));
    if (answer) {
        (void)socket.send_to(*answer, sender);  // a lost answer is the client's to retry
    }
}

runtime::Task<void> run_fake_dns_udp_server(runtime::UdpSocket socket, std::shared_ptr<const FakeDnsContext> context) {
    // Several datagrams per receive call, each in its own 1500-byte slice of the buffer.
    std::vector<std::uint8_t> buffer(kUdpQueryBuffer * kUdpQueriesPerReceive);
    std::array<runtime::UdpRecvMeta, kUdpQueriesPerReceive> meta{};
    bool refusal_logged = false;
    while (true) {
        auto received = co_await socket.recv_batch(meta, meta.size(), buffer);
        if (!received) {
            LOG_WARN("fake_dns::server", "fake-dns: udp recv failed: {}", received.error().to_string());
            co_return;
        }
        for (std::size_t i = 0; i < *received; ++i) {
            const auto slice = buffer.begin() + static_cast<std::ptrdiff_t>(i * kUdpQueryBuffer);
            std::vector<std::uint8_t> query(slice, slice + static_cast<std::ptrdiff_t>(meta[i].len));
            // A full task table drops the query (the client retries) instead of ending the process.
            auto spawned =
                runtime::try_spawn(answer_fake_dns_udp_query(std::move(query), meta[i].source, context, socket));
            if (!spawned && !refusal_logged) {
                LOG_WARN("vpn_stack::fake_dns", "fake-dns: udp query dropped: {}", spawned.error().what());
            }
            refusal_logged = !spawned;
        }
    }
}

}  // namespace fake_dns
