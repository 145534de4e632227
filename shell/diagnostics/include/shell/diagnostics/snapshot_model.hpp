#pragma once
// The shell's model of a command exchange with the engine's provider and of the diagnostics
// it reports: request and response records, snapshot records of connections, sockets,
// fake-DNS mappings, traffic totals and latency results, the stall rule and the traffic
// totals of a connection list. Every record codes to and from a keyed JSON object whose keys
// are its field names in field order; optional fields are written only when present.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace shell {

// The member names of the numeric enumerations are their meaning; the raw values are those of
// the engine's diagnostics.
enum class ConnectionSnapshotTransport : std::uint8_t { tcp = 1, udp = 2 };
enum class ConnectionSnapshotLifecycle : std::uint8_t { active = 1, closed = 2 };
enum class ConnectionSnapshotPhase : std::uint8_t {
    accepted = 1,
    routeResolved = 2,
    connected = 3,
    closing = 4,
    closed = 5,
    failed = 6,
    cancelled = 7,
};
enum class ConnectionSnapshotErrorSource : std::uint8_t { none = 0, local = 1, remote = 2, keepAliveTimeout = 3 };
// The engine numbers its endpoint kinds in this order, Hysteria2 included.
enum class ConnectionSnapshotEndpointProtocol : std::uint8_t { direct = 0, trojan = 1, ss = 2, hysteria2 = 3 };
enum class SocketSnapshotProtocol : std::uint8_t { tcp = 1, udp = 2 };
// Text raw values: the member name.
enum class ProviderCommand { listConnections, reloadConfig, dumpSocket, dumpFakeDns, urlTest };
enum class ProviderResponseStatus { ok, error };

// Each enumeration's name and members; a raw value outside the table has no member.
template <class E>
struct SnapshotEnum;

#define SHELL_SNAPSHOT_ENUM(E, ...)                                  \
    template <>                                                      \
    struct SnapshotEnum<E> {                                         \
        static constexpr std::string_view name = #E;                 \
        static constexpr auto members = std::array<E, std::size({__VA_ARGS__})>{__VA_ARGS__}; \
    }

SHELL_SNAPSHOT_ENUM(ConnectionSnapshotTransport, ConnectionSnapshotTransport::tcp, ConnectionSnapshotTransport::udp);
SHELL_SNAPSHOT_ENUM(ConnectionSnapshotLifecycle, ConnectionSnapshotLifecycle::active,
                    ConnectionSnapshotLifecycle::closed);
SHELL_SNAPSHOT_ENUM(ConnectionSnapshotPhase, ConnectionSnapshotPhase::accepted, ConnectionSnapshotPhase::routeResolved,
                    ConnectionSnapshotPhase::connected, ConnectionSnapshotPhase::closing,
                    ConnectionSnapshotPhase::closed, ConnectionSnapshotPhase::failed,
                    ConnectionSnapshotPhase::cancelled);
SHELL_SNAPSHOT_ENUM(ConnectionSnapshotErrorSource, ConnectionSnapshotErrorSource::none,
                    ConnectionSnapshotErrorSource::local, ConnectionSnapshotErrorSource::remote,
                    ConnectionSnapshotErrorSource::keepAliveTimeout);
SHELL_SNAPSHOT_ENUM(ConnectionSnapshotEndpointProtocol, ConnectionSnapshotEndpointProtocol::direct,
                    ConnectionSnapshotEndpointProtocol::trojan, ConnectionSnapshotEndpointProtocol::ss,
                    ConnectionSnapshotEndpointProtocol::hysteria2);
SHELL_SNAPSHOT_ENUM(SocketSnapshotProtocol, SocketSnapshotProtocol::tcp, SocketSnapshotProtocol::udp);
SHELL_SNAPSHOT_ENUM(ProviderCommand, ProviderCommand::listConnections, ProviderCommand::reloadConfig,
                    ProviderCommand::dumpSocket, ProviderCommand::dumpFakeDns, ProviderCommand::urlTest);
SHELL_SNAPSHOT_ENUM(ProviderResponseStatus, ProviderResponseStatus::ok, ProviderResponseStatus::error);

#undef SHELL_SNAPSHOT_ENUM

std::string_view rawValue(ProviderCommand command);
std::string_view rawValue(ProviderResponseStatus status);

// The member of a raw value, or none when the value is not listed.
template <class E>
    requires std::is_same_v<std::underlying_type_t<E>, std::uint8_t>
std::optional<E> enumFromRaw(std::uint64_t raw) {
    for (E member : SnapshotEnum<E>::members) {
        if (static_cast<std::uint64_t>(member) == raw) return member;
    }
    return std::nullopt;
}

template <class E>
    requires(!std::is_same_v<std::underlying_type_t<E>, std::uint8_t>)
std::optional<E> enumFromRaw(std::string_view raw) {
    for (E member : SnapshotEnum<E>::members) {
        if (rawValue(member) == raw) return member;
    }
    return std::nullopt;
}

inline constexpr std::uint64_t connectionStallThresholdMs = 5000;
inline constexpr std::string_view externalEventLogFileName = "vpn-stack-external-events.log";

// Whether a connection has sent without hearing back for at least `thresholdMs`: the last
// receive is older than the last send, and the time since the send (0 when `nowMs` is before
// it) has reached the threshold.
bool isConnectionStalled(std::uint64_t nowMs, std::uint64_t lastTxAtMs, std::uint64_t lastRxAtMs,
                         std::uint64_t thresholdMs);

struct ConnectionSnapshot {
    std::uint64_t id = 0;
    std::uint64_t snapshotId = 0;
    ConnectionSnapshotTransport transport = ConnectionSnapshotTransport::tcp;
    ConnectionSnapshotLifecycle lifecycle = ConnectionSnapshotLifecycle::active;
    ConnectionSnapshotPhase phase = ConnectionSnapshotPhase::accepted;
    std::uint32_t errorCode = 0;
    ConnectionSnapshotErrorSource errorSource = ConnectionSnapshotErrorSource::none;
    std::optional<std::string> errorMessage;
    std::optional<std::string> sourceAddress;
    std::optional<std::string> targetAddress;
    std::optional<std::string> targetDomain;
    std::optional<std::string> sniffedTargetDomain;
    std::optional<std::string> connectorLocalAddress;
    // Milliseconds on the writer's clock; lastTxAtMs and closedAtMs are 0 until the
    // connection sends or closes.
    std::uint64_t createdAtMs = 0;
    std::uint64_t lastActivityAtMs = 0;
    std::uint64_t lastTxAtMs = 0;
    std::uint64_t lastRxAtMs = 0;
    std::uint64_t closedAtMs = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBps = 0;
    std::uint64_t rxBps = 0;
    std::int64_t proxyId = 0;
    std::int64_t ruleId = 0;
    ConnectionSnapshotEndpointProtocol endpointProtocol = ConnectionSnapshotEndpointProtocol::direct;
    std::uint64_t connectedAtMs = 0;
    std::uint64_t firstRxAtMs = 0;
    std::uint64_t dnsWaitUs = 0;

    // Never for a closed connection; otherwise the stall rule with connectionStallThresholdMs.
    bool isStalled(std::uint64_t nowMs) const;
    // How long the last send has waited for an answer; 0 when nothing waits. Closed or not.
    std::uint64_t stallSilenceMs(std::uint64_t nowMs) const;

    bool operator==(const ConnectionSnapshot&) const = default;
};

struct SocketSnapshot {
    std::string id;
    SocketSnapshotProtocol transport = SocketSnapshotProtocol::tcp;
    std::string localAddress;
    std::string remoteAddress;
    std::optional<std::string> state;

    bool operator==(const SocketSnapshot&) const = default;
};

struct FakeDnsSnapshot {
    std::string id;
    std::string fakeIp;
    std::optional<std::string> realIp;
    std::string domain;

    FakeDnsSnapshot() = default;
    // A mapping is known by its fake address.
    FakeDnsSnapshot(std::string fakeIpText, std::optional<std::string> realIpText, std::string domainText)
        : id(fakeIpText), fakeIp(std::move(fakeIpText)), realIp(std::move(realIpText)), domain(std::move(domainText)) {}

    bool operator==(const FakeDnsSnapshot&) const = default;
};

struct TrafficSummary {
    std::uint64_t activeConnections = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBps = 0;
    std::uint64_t rxBps = 0;

    // The totals over the active connections that have not closed; each sum stops at
    // 2^64 - 1 instead of wrapping.
    static TrafficSummary fromConnections(std::span<const ConnectionSnapshot> connections);

    bool operator==(const TrafficSummary&) const = default;
};

struct ProxyLatencyResult {
    std::int64_t proxyId = 0;
    std::optional<std::uint32_t> latencyMs;
    std::optional<std::string> errorMessage;

    std::int64_t id() const { return proxyId; }

    bool operator==(const ProxyLatencyResult&) const = default;
};

struct LastExtensionStopRecord {
    using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

    std::uint64_t stoppedAtMs = 0;  // since the Unix epoch
    std::int64_t reasonCode = 0;
    std::string reasonDescription;

    Instant stoppedAt() const;
};

struct ProviderCommandRequest {
    std::int64_t version = 0;
    ProviderCommand command = ProviderCommand::listConnections;
    std::optional<std::string> urlTestURL;
    std::optional<std::int64_t> urlTestProxyId;
};

// Where the decoding of a response writes its failure lines ("[Capnp] ... parse failed: ...").
using SnapshotLogSink = std::function<void(std::string_view line)>;

// The system log (syslog, warning level).
void writeSystemLog(std::string_view line);

struct ProviderCommandResponse {
    using Bytes = std::vector<std::uint8_t>;

    std::int64_t version = 0;
    ProviderResponseStatus status = ProviderResponseStatus::ok;
    // Each one message of diagnose.capnp: a ConnectionList, SocketList, FakeDnsList,
    // TrafficStats and UrlTestList.
    std::optional<Bytes> connectionsCapnp;
    std::optional<Bytes> socketsCapnp;
    std::optional<Bytes> fakeDnsCapnp;
    std::optional<Bytes> trafficCapnp;
    std::optional<Bytes> urlTestCapnp;
    std::optional<std::string> dnsServers;
    std::optional<std::string> errorMessage;

    // The byte fields decoded afresh on every call. A message that can't be framed or has no
    // root writes one line to `log` and reads like an absent field; below the root every
    // field falls back to its default.
    std::vector<ConnectionSnapshot> connections(const SnapshotLogSink& log = writeSystemLog) const;
    std::vector<SocketSnapshot> sockets(const SnapshotLogSink& log = writeSystemLog) const;
    std::optional<std::vector<FakeDnsSnapshot>> fakeDns(const SnapshotLogSink& log = writeSystemLog) const;
    std::optional<TrafficSummary> traffic(const SnapshotLogSink& log = writeSystemLog) const;
    std::optional<std::vector<ProxyLatencyResult>> proxyLatencies(const SnapshotLogSink& log = writeSystemLog) const;
};

// Keyed JSON coding. Reading refuses a missing non-optional key, a value of the wrong type
// or range, and an enumeration raw value without a member; unknown keys are ignored. Byte
// fields are standard base64 texts.
std::string encodeJson(const ConnectionSnapshot& record);
std::string encodeJson(const SocketSnapshot& record);
std::string encodeJson(const FakeDnsSnapshot& record);
std::string encodeJson(const TrafficSummary& record);
std::string encodeJson(const ProxyLatencyResult& record);
std::string encodeJson(const LastExtensionStopRecord& record);
std::string encodeJson(const ProviderCommandRequest& record);
std::string encodeJson(const ProviderCommandResponse& record);

template <class Record>
common::Result<Record> decodeJson(std::string_view text);

std::size_t hashValue(const ConnectionSnapshot& record);
std::size_t hashValue(const SocketSnapshot& record);
std::size_t hashValue(const FakeDnsSnapshot& record);
std::size_t hashValue(const TrafficSummary& record);
std::size_t hashValue(const ProxyLatencyResult& record);

}  // namespace shell

// Snapshot records and traffic totals hash over all their fields.
#define SHELL_SNAPSHOT_HASH(Record)                                                    \
    template <>                                                                      \
    struct std::hash<shell::Record> {                                                \
        std::size_t operator()(const shell::Record& record) const { return shell::hashValue(record); } \
    }
SHELL_SNAPSHOT_HASH(ConnectionSnapshot);
SHELL_SNAPSHOT_HASH(SocketSnapshot);
SHELL_SNAPSHOT_HASH(FakeDnsSnapshot);
SHELL_SNAPSHOT_HASH(TrafficSummary);
SHELL_SNAPSHOT_HASH(ProxyLatencyResult);
#undef SHELL_SNAPSHOT_HASH
