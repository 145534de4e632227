#pragma once
// Outbound chains as the engine builds them, for tests and the benchmark: a connector, the
// TLS stages, and for Trojan the Trojan stage in front. Built and used on one runtime thread.

#include <memory>

#include "net/endpoints/endpoint.hpp"
#include "net/tcp/tcp_connector.hpp"
#include "net/tcp/tcp_literal_resolver.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "net/tls/tls_stages.hpp"
#include "net/trojan/trojan_stage.hpp"
#include "runtime/future.hpp"
#include "runtime/io/pump.hpp"

namespace net::testing {

struct OutboundChain {
    // Device to internet: the client-to-server chain, prepared with the proxy server's address.
    runtime::SinkNode sink;
    // Internet to device: the server-to-client source.
    std::unique_ptr<runtime::SourceStage> source;
};

inline std::shared_ptr<tcp::TcpConnector> loopback_connector() {
    return std::make_shared<tcp::TcpConnector>(std::make_shared<tcp::LiteralResolver>());
}

// The TLS stages alone, prepared for 127.0.0.1:`port`.
inline common::IoResult<OutboundChain> build_tls_chain(const TlsClientConfig& config, std::uint16_t port) {
    auto stages = tls::new_tls_client_stages(config, loopback_connector());
    if (!stages) return std::unexpected(std::move(stages.error()));
    OutboundChain chain{runtime::SinkNode(std::move(stages->sink)), std::move(stages->source)};
    chain.sink.prepare(runtime::ConnectAddr::from_domain("127.0.0.1", port));
    return chain;
}

// The Trojan chain for `target` through the server of `endpoint`.
inline common::IoResult<OutboundChain> build_trojan_chain(const TrojanEndpoint& endpoint, ProxyConnectParam target) {
    auto stages = tls::new_tls_client_stages(endpoint.tls_config(), loopback_connector());
    if (!stages) return std::unexpected(std::move(stages.error()));
    const ProxyConnectParam first_hop = proxy::connection_param(endpoint, target);
    OutboundChain chain{runtime::SinkNode(std::make_unique<trojan::TrojanClientDeviceToInternetSinkStage>(
                            endpoint, std::move(target))),
                        std::move(stages->source)};
    chain.sink.set_next(runtime::SinkNode(std::move(stages->sink)));
    chain.sink.prepare(first_hop);
    return chain;
}

// Relays the accepted client socket `client` through a Trojan chain in both directions until
// both ends are done; the connection's error, if any.
inline runtime::Task<std::optional<common::IoError>> relay_through_trojan(int client, TrojanEndpoint endpoint,
                                                                          ProxyConnectParam target) {
    auto chain = build_trojan_chain(endpoint, std::move(target));
    if (!chain) co_return std::move(chain.error());
    auto stream = runtime::TcpStream::try_from_std(common::OwnedFd(client));
    if (!stream) co_return std::move(stream.error());
    auto [read_half, write_half] = stream->split();
    runtime::DirectionPair device_to_internet(std::make_unique<tcp::TcpReadSourceStage>(read_half),
                                              std::move(chain->sink));
    runtime::DirectionPair internet_to_device(std::move(chain->source),
                                              runtime::SinkNode(std::make_unique<tcp::TcpWriteSinkStage>(write_half)));
    // One signal for both directions: a failure on one side ends the other.
    const runtime::AbortSignal signal;
    auto outcome =
        co_await runtime::pump_connection(std::move(device_to_internet), std::move(internet_to_device), signal);
    co_return std::move(outcome.error);
}

}  // namespace net::testing
