/*
 * Turns a route decision and the two inbound stages into an OutboundChain: the address to connect
 * to, plus a source and a sink chain for each direction. Runner::build_chain looks at the
 * decision's endpoint and picks the builder for direct, Trojan, Shadowsocks or Hysteria2. The
 * inbound source feeds the device-to-internet sinks and the inbound sink ends the
 * internet-to-device ones; the builders differ in the stages between. The TCP shapes use one
 * connector for both directions, while Hysteria2 shares a stream object. A builder that can't
 * create its stages returns the error instead of a chain.
 */
#include <utility>
#include <variant>

#include "net/hysteria2/stages.hpp"
#include "net/shadowsocks/shadowsocks_stages.hpp"
#include "net/tcp/tcp_connector.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "net/tls/tls_stages.hpp"
#include "net/trojan/trojan_stage.hpp"
#include "vpn_stack/engine/runner.hpp"

namespace vpn_stack::runner {
namespace {

using runtime::SinkNode;

// The inbound stages and where the chain connects; what every shape starts from.
struct ChainInputs {
    runtime::ConnectAddr connect_addr;
    std::unique_ptr<runtime::SourceStage> inbound_source;
    std::unique_ptr<runtime::SinkStage> inbound_sink;
};

// Two sink stages linked head to tail.
SinkNode linked(std::unique_ptr<runtime::SinkStage> head, std::unique_ptr<runtime::SinkStage> tail) {
    // Data enters at the head, so an upload chain puts the encoding stage first and the stage that
    // writes to the network second.
    SinkNode node(std::move(head));
    node.set_next(SinkNode(std::move(tail)));
    return node;
}

std::shared_ptr<net::tcp::TcpConnector> observed_connector(const Runner& runner,
                                                           std::shared_ptr<connection_table::ConnectionRecord> record) {
    auto connector = std::make_shared<net::tcp::TcpConnector>(runner.resolver);
    // Set before any stage holds the connector, so that no connect can start unobserved.
    connector->set_observer(std::move(record));
    return connector;
}

common::IoResult<OutboundChain> direct_chain(ChainInputs in, std::shared_ptr<net::tcp::TcpConnector> connector) {
    return OutboundChain{
        .connect_addr = std::move(in.connect_addr),
        .device_to_internet_source = std::move(in.inbound_source),
        .device_to_internet_sink = SinkNode(std::make_unique<net::tcp::TcpConnectorWriteSinkStage>(connector)),
        .internet_to_device_source = std::make_unique<net::tcp::TcpConnectorReadSourceStage>(connector),
        .internet_to_device_sink = SinkNode(std::move(in.inbound_sink)),
    };
}

common::IoResult<OutboundChain> trojan_chain(ChainInputs in, const net::TrojanEndpoint& endpoint,
                                             const net::ProxyConnectParam& target,
                                             std::shared_ptr<net::tcp::TcpConnector> connector) {
    // Both TLS halves come from this one call and belong to one TLS session; below, the sink
    // becomes the tail of the upload chain and the source starts the download.
    auto tls = net::tls::new_tls_client_stages(endpoint.tls_config(), std::move(connector));
    if (!tls) {
        return std::unexpected(std::move(tls.error()));
    }
    // The TLS stage writes to the connector's stream itself: no connector write stage.
    return OutboundChain{
        .connect_addr = std::move(in.connect_addr),
        .device_to_internet_source = std::move(in.inbound_source),
        .device_to_internet_sink =
            linked(std::make_unique<net::trojan::TrojanClientDeviceToInternetSinkStage>(endpoint, target),
                   std::move(tls->sink)),
        .internet_to_device_source = std::move(tls->source),
        .internet_to_device_sink = SinkNode(std::move(in.inbound_sink)),
    };
}

// Encryption and decryption are two separate sink stages around a plain TCP connector: upload runs
// encrypt, then write; download runs read, decrypt, then the inbound sink. Only the encrypting
// stage is given the target, since the server learns it from the upload stream.
common::IoResult<OutboundChain> shadowsocks_chain(ChainInputs in, const net::ShadowsocksEndpoint& endpoint,
                                                  const net::ProxyConnectParam& target,
                                                  std::shared_ptr<net::tcp::TcpConnector> connector) {
    using namespace net::shadowsocks;
    // Both create calls can fail, so they come before anything is moved out of the inputs; the
    // chain is built in one piece or not at all.
    auto encrypting = ShadowsocksClientDeviceToInternetSinkStage::create(endpoint, target);
    if (!encrypting) {
        return std::unexpected(std::move(encrypting.error()));
    }
    auto decrypting = ShadowsocksClientInternetToDeviceSinkStage::create(endpoint);
    if (!decrypting) {
        return std::unexpected(std::move(decrypting.error()));
    }
    return OutboundChain{
        .connect_addr = std::move(in.connect_addr),
        .device_to_internet_source = std::move(in.inbound_source),
        .device_to_internet_sink =
            linked(std::move(*encrypting), std::make_unique<net::tcp::TcpConnectorWriteSinkStage>(connector)),
        .internet_to_device_source = std::make_unique<net::tcp::TcpConnectorReadSourceStage>(connector),
        // The receive accounting in front of this chain sees the bytes before decryption.
        .internet_to_device_sink = linked(std::move(*decrypting), std::move(in.inbound_sink)),
    };
}

// Both directions end in one stream of the worker's shared QUIC session; the sink's first
// flush starts the connect.
common::IoResult<OutboundChain> hysteria2_chain(ChainInputs in, const Runner& runner,
                                                const net::Hysteria2Endpoint& endpoint,
                                                const net::ProxyConnectParam& target,
                                                std::shared_ptr<connection_table::ConnectionRecord> record) {
    using namespace net::hysteria2;
    auto shared = std::make_shared<Hysteria2SharedTcpStream>();
    // The sink is given the shared stream first, and only the source, built last, takes the
    // pointer by move; in the other order the sink would get a null pointer.
    auto sink = std::make_unique<Hysteria2ClientDeviceToInternetSinkStage>(shared);
    // There is no TcpConnector here to observe, so the record travels inside the pending connect,
    // together with the endpoint, target and resolver. This must be set before the chain is
    // returned, because the first flush relies on it.
    sink->set_pending_connect(
        Hysteria2PendingConnect{endpoint, target, runner.resolver, std::move(record)});
    return OutboundChain{
        .connect_addr = std::move(in.connect_addr),
        .device_to_internet_source = std::move(in.inbound_source),
        .device_to_internet_sink = SinkNode(std::move(sink)),
        .internet_to_device_source = std::make_unique<Hysteria2ClientInternetToDeviceSourceStage>(std::move(shared)),
        .internet_to_device_sink = SinkNode(std::move(in.inbound_sink)),
    };
}

}  // namespace

common::IoResult<OutboundChain> Runner::build_chain(const Runner& runner,
                                                    const routing_runtime::RouteDecision& decision,
                                                    std::unique_ptr<runtime::SourceStage> inbound_source,
                                                    std::unique_ptr<runtime::SinkStage> inbound_sink,
                                                    std::shared_ptr<connection_table::ConnectionRecord> record) {
    ChainInputs in{decision.first_hop, std::move(inbound_source), std::move(inbound_sink)};
    const net::ProxyConnectParam& target = decision.connect_target;
    // The visitor runs once, for the one endpoint held, which is why the inputs can be captured by
    // reference and still be moved from inside it.
    return std::visit(
        [&](const auto& endpoint) -> common::IoResult<OutboundChain> {
            using Endpoint = std::decay_t<decltype(endpoint)>;
            if constexpr (std::is_same_v<Endpoint, net::DirectEndpoint>) {
                return direct_chain(std::move(in), observed_connector(runner, record));
            } else if constexpr (std::is_same_v<Endpoint, net::TrojanEndpoint>) {
                return trojan_chain(std::move(in), endpoint, target, observed_connector(runner, record));
            } else if constexpr (std::is_same_v<Endpoint, net::ShadowsocksEndpoint>) {
                return shadowsocks_chain(std::move(in), endpoint, target, observed_connector(runner, record));
            } else {
                // Takes each endpoint kind not named above. A kind added to the variant without
                // its own branch would land here, and would have to fit hysteria2_chain's
                // parameters to compile.
                return hysteria2_chain(std::move(in), runner, endpoint, target, record);
            }
        },
        decision.endpoint);
}

}  // namespace vpn_stack::runner
