/*
 * Serves one accepted HTTP proxy client from its request header to the end of the connection. It
 * reads the request, turns it and the two stream halves into an InboundResult, and hands that to a
 * Runner, which routes the connection and pumps the data. The client's abort signal is first raced
 * against the header read and later passed to the runner, so it covers both stages.
 */
#include "vpn_stack/engine/http_listener_connection.hpp"

#include <utility>

#include "net/http_proxy/http_proxy_read.hpp"
#include "net/http_proxy/http_proxy_stage.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "runtime/future.hpp"

namespace vpn_stack::http_proxy {

runtime::Task<void> run_http_proxy_connection(HttpProxyClient client) {
    auto [reader, writer] = client.stream->split();
    // A network change while the client is still sending its header ends the client too.
    auto aborted = client.abort_signal.wait();
    auto raced = co_await runtime::select(net::http_proxy::read_http_proxy_request(reader), aborted);
    // Index 1 is the abort signal, the second argument of select; index 0 holds the read result.
    if (raced.index() == 1) {
        co_return;
    }
    auto& read = std::get<0>(raced);
    if (!read) {
        co_return;  // closed without a reply; nothing is logged
    }
    net::http_proxy::HttpProxyRequest& request = read->request;

    const bool connect = request.kind == net::http_proxy::HttpProxyRequest::Kind::Connect;
    net::InboundResult inbound{
        .forced_proxy_id = request.proxy_id,
        .target = std::move(request.target),
        .device_to_internet = std::make_unique<net::tcp::TcpReadSourceStage>(std::move(reader)),
        .internet_to_device = net::http_proxy::HttpProxyRemoteToClientSinkStage::create(std::move(writer), connect),
    };
    // Bytes that arrived behind the header are already out of the stream, so they must travel with
    // the inbound result or the upload would lose its start.
    inbound = std::move(inbound).with_device_to_internet_prefetched(std::move(request.pending), read->client_finished);

    std::optional<std::pair<runtime::SocketAddr, runtime::SocketAddr>> process_lookup;
    // The process lookup needs both ends of the client's socket; with either missing, the runner
    // skips it.
    if (client.peer && client.local) {
        process_lookup.emplace(*client.peer, *client.local);
    }
    runner::Runner runner{
        .resolver = std::move(client.resolver),
        .routing = std::move(client.routing),
        .connections = std::move(client.connections),
        .seed = runner::RecordSeed{std::move(client.reservation), client.peer.value_or(runtime::SocketAddr{}),
                                   process_lookup, runner::kTransportTcp},
    };
    // The runner has closed the record with the outcome; nothing more to report.
    (void)co_await runner::Runner::run(std::move(runner), std::move(inbound), client.abort_signal);
}

}  // namespace vpn_stack::http_proxy
