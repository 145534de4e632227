#pragma once
// The TLS client stages of an outbound connection. The sink stage (client to server) is the
// last of its chain: its first write with a connect address makes the TCP connection
// through the connector, shakes hands, and from then on seals up to four records' worth of
// chunks per write and sends their records in one socket write. The
// source stage (server to client) waits until the handshake has ended, then decrypts.
// Both share one `TlsShared`; everything runs on the connection's worker thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "net/tcp/connector_gate.hpp"
#include "net/endpoints/endpoint.hpp"
#include "net/tcp/tcp_connector.hpp"
#include "net/tls/tls_connection.hpp"
#include "net/tls/tls_context.hpp"
#include "runtime/io_trait.hpp"
#include "runtime/io/tcp.hpp"

namespace net::tls {

struct TlsShared {
    std::string server_name;
    std::shared_ptr<tcp::TcpConnector> connector;
    ContextPtr context;
    // Ok once the handshake succeeded; the connect's or handshake's error otherwise.
    connector_gate::ConnectGate gate;
    // Present after a successful handshake.
    std::optional<TlsConnection> stream;
    // The TCP stream under the TLS connection, from the moment it left the connector.
    std::optional<runtime::TcpStream> tcp;
    bool skip_cert_verify = false;

    // The readiness of the TCP stream, once there is one.
    std::optional<runtime::TcpReadinessHandle> current_readiness() const;
};

class TlsClientDeviceToInternetSinkStage final : public runtime::SinkStage {
public:
    explicit TlsClientDeviceToInternetSinkStage(std::shared_ptr<TlsShared> shared) : shared_(std::move(shared)) {}

    // Plain bytes sealed per write: their records (four of the largest) leave in one socket
    // write.
    static constexpr std::size_t kWriteBatchBytes = 4 * 16384;

    // Connects and shakes hands when needed, then seals chunks of the list up to the batch.
    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    // Orderly: sends the close notification. Abortive (with an error): resets the TCP
    // connection instead, so the server cannot take a cut-off stream for a complete one.
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error,
                                                   runtime::SinkNode* next) override;
    // Sends the records the socket did not take yet.
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    bool has_pending_work() const override;
    runtime::ConnectAddr convert_connect_addr(runtime::ConnectAddr addr) override;

private:
    runtime::Task<common::IoResult<void>> connect_and_handshake(runtime::ConnectAddr addr);

    std::optional<runtime::ConnectAddr> pending_connect_;
    std::shared_ptr<TlsShared> shared_;
};

class TlsClientInternetToDeviceSourceStage final : public runtime::SourceStage {
public:
    // Decrypted bytes per call: the four records one read-ahead of the socket holds, so that
    // a bulk download reaches the client in writes of up to 64 KiB.
    static constexpr std::size_t kReadBudget = 4 * 16384;

    explicit TlsClientInternetToDeviceSourceStage(std::shared_ptr<TlsShared> shared) : shared_(std::move(shared)) {}

    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override;

private:
    std::shared_ptr<TlsShared> shared_;
};

struct TlsClientStages {
    std::unique_ptr<TlsClientDeviceToInternetSinkStage> sink;
    std::unique_ptr<TlsClientInternetToDeviceSourceStage> source;
};

// Checks the server name, builds the context and returns the two stages over it.
common::IoResult<TlsClientStages> new_tls_client_stages(const TlsClientConfig& config,
                                                        std::shared_ptr<tcp::TcpConnector> connector);

}  // namespace net::tls
