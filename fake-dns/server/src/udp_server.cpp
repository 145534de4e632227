#include <array>

#include "common/log.hpp"
#include "fake_dns/server/servers.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"

namespace fake_dns {
namespace {

// Answers handed to the kernel in one batch send at most.
constexpr std::size_t kUdpAnswersPerSend = 64;

// Sends the queued answers: waits for one, takes whatever else is queued by then (the
// answers of the datagrams received together) and sends them in one batch. A send error
// drops that answer; its client retries.
runtime::Task<void> send_fake_dns_udp_answers(runtime::UdpSocket socket,
                                              runtime::Receiver<FakeDnsUdpAnswer> answers) {
    std::vector<FakeDnsUdpAnswer> batch;
    std::vector<runtime::UdpDatagram> datagrams;
    while (true) {
        auto first = co_await answers.recv();
        if (!first) co_return;
        batch.clear();
        batch.push_back(std::move(*first));
        for (auto more = answers.try_recv(); more; more = answers.try_recv()) {
            batch.push_back(std::move(*more));
            if (batch.size() == kUdpAnswersPerSend) break;
        }
        datagrams.clear();
        for (const auto& answer : batch) datagrams.push_back({answer.client, answer.bytes, std::nullopt});
        for (std::size_t done = 0; done < datagrams.size();) {
            auto sent = socket.try_send_batch(std::span(datagrams).subspan(done));
            done += sent ? *sent : 1;
        }
    }
}

runtime::Task<void> receive_fake_dns_udp_queries(runtime::UdpSocket socket,
                                                 std::shared_ptr<const FakeDnsContext> context,
                                                 FakeDnsUdpOutbox outbox) {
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
                runtime::try_spawn(answer_fake_dns_udp_query(std::move(query), meta[i].source, context, outbox));
            if (!spawned && !refusal_logged) {
                LOG_WARN("vpn_stack::fake_dns", "fake-dns: udp query dropped: {}", spawned.error().what());
            }
            refusal_logged = !spawned;
        }
    }
}

}  // namespace

runtime::Task<void> answer_fake_dns_udp_query(std::vector<std::uint8_t> query, runtime::SocketAddr sender,
                                              std::shared_ptr<const FakeDnsContext> context,
                                              FakeDnsUdpOutbox outbox) {
    auto answer = co_await handle_fake_dns_query(std::move(context), std::move(query));
    if (answer) {
        [[maybe_unused]] auto queued = outbox.try_send(FakeDnsUdpAnswer{std::move(*answer), sender});
    }
}

runtime::Task<void> run_fake_dns_udp_server(runtime::UdpSocket socket, std::shared_ptr<const FakeDnsContext> context) {
    auto [outbox, answers] = runtime::unbounded<FakeDnsUdpAnswer>();
    auto receiving = receive_fake_dns_udp_queries(socket, std::move(context), std::move(outbox));
    auto sending = send_fake_dns_udp_answers(socket, std::move(answers));
    // The server ends with receiving; sending never ends first, since receiving holds the outbox.
    co_await runtime::select(receiving, sending);
}

}  // namespace fake_dns
