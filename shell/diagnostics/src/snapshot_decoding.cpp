// The diagnostics byte fields of a provider response decoded into snapshot records.

#include <syslog.h>

#include <fmt/format.h>

#include "shell/diagnostics/capnp_reader.hpp"
#include "shell/diagnostics/snapshot_model.hpp"

namespace shell {
namespace {

// The message's root, or none after one "[Capnp] {what} parse failed: ..." line.
template <class Use>
auto withRoot(const std::vector<std::uint8_t>& bytes, std::string_view what, const SnapshotLogSink& log, Use&& use)
    -> std::optional<decltype(use(std::declval<const CapnpStructReader&>()))> {
    // The message lives only for this call and the readers point into it, so `use` must return
    // records that own their data, never a reader.
    auto message = CapnpMessage::parse(bytes);
    CapnpResult<std::optional<CapnpStructReader>> root =
        message ? message->rootStruct() : std::unexpected(message.error());
    // A null root is turned into an error so that it shares the log line with framing failures.
    // `root` is tested first because it may already hold an error.
    if (root && !*root) root = std::unexpected(CapnpError::invalidPointer);
    if (!root) {
        // An empty std::function throws when called, so a caller may pass one to drop the line.
        if (log) log(fmt::format("[Capnp] {} parse failed: {} bytes={}", what, capnpErrorText(root.error()), bytes.size()));
        return std::nullopt;
    }
    return use(**root);
}

// The records made from the entries of a list message, in list order.
template <class Record, class Make>
std::optional<std::vector<Record>> decodeEntries(const std::optional<std::vector<std::uint8_t>>& bytes,
                                                 std::string_view what, const SnapshotLogSink& log, Make&& make) {
    // An absent field gives none without a log line; a message that fails to parse gives none
    // after one.
    if (!bytes) return std::nullopt;
    return withRoot(*bytes, what, log, [&](const CapnpStructReader& root) {
        std::vector<Record> records;
        // The entries are the composite list in the root's pointer 0. A list that cannot be read
        // comes back empty, so the result is then an empty vector, with nothing logged.
        const auto entries = root.structList(0);
        records.reserve(entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) records.push_back(make(entries[k], k));
        return records;
    });
}

// A text that can't be read, or an empty one, is absent.
std::optional<std::string> optionalText(const CapnpResult<std::string>& text) {
    // text() already gives an empty string for a null pointer, so an empty text cannot be told
    // from a missing one and both become none.
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

// None covers both a missing endpoint and one whose address has no text form.
std::optional<std::string> endpointFieldText(const std::optional<EndpointReader>& endpoint) {
    if (!endpoint) return std::nullopt;
    return endpointText(*endpoint);
}

// The listed phases run from 1 to 7, so a raw 0 or 8 reads as accepted.
ConnectionSnapshotPhase phaseOf(std::uint8_t raw) {
    return enumFromRaw<ConnectionSnapshotPhase>(raw).value_or(ConnectionSnapshotPhase::accepted);
}

// Each field falls back on its own, so one unreadable field does not cost the whole record.
// Transport and lifecycle test only for 2: any other number, 0 included, means tcp or active. The
// initializers must keep the order of the struct's fields, as C++ requires.
ConnectionSnapshot connectionSnapshot(const ConnectionEntryReader& entry) {
    return ConnectionSnapshot{
        .id = entry.connectionId(),
        .snapshotId = entry.snapshotId(),
        .transport = entry.protocol() == 2 ? ConnectionSnapshotTransport::udp : ConnectionSnapshotTransport::tcp,
        .lifecycle = entry.lifecycle() == 2 ? ConnectionSnapshotLifecycle::closed : ConnectionSnapshotLifecycle::active,
        .phase = phaseOf(entry.phase()),
        .errorCode = entry.errorCode(),
        .errorSource = enumFromRaw<ConnectionSnapshotErrorSource>(entry.errorSource())
                           .value_or(ConnectionSnapshotErrorSource::none),
        .errorMessage = optionalText(entry.errorMessage()),
        .sourceAddress = endpointFieldText(entry.source()),
        .targetAddress = endpointFieldText(entry.targetSocket()),
        .targetDomain = optionalText(entry.targetDomain()),
        .sniffedTargetDomain = optionalText(entry.sniffedTargetDomain()),
        .connectorLocalAddress = endpointFieldText(entry.connectorLocal()),
        .createdAtMs = entry.createdAtMs(),
        .lastActivityAtMs = entry.lastActivityAtMs(),
        .lastTxAtMs = entry.lastTxAtMs(),
        .lastRxAtMs = entry.lastRxAtMs(),
        .closedAtMs = entry.closedAtMs(),
        .txBytes = entry.txBytes(),
        .rxBytes = entry.rxBytes(),
        .txBps = entry.txBps(),
        .rxBps = entry.rxBps(),
        .proxyId = entry.proxyId(),
        .ruleId = entry.ruleId(),
        .endpointProtocol = enumFromRaw<ConnectionSnapshotEndpointProtocol>(entry.endpointProtocol())
                                .value_or(ConnectionSnapshotEndpointProtocol::direct),
        .connectedAtMs = entry.connectedAtMs(),
        .firstRxAtMs = entry.firstRxAtMs(),
        .dnsWaitUs = entry.dnsWaitUs(),
    };
}

// The two addresses are plain strings in the record, so an unreadable one becomes empty, while the
// state becomes none.
SocketSnapshot socketSnapshot(const SocketEntryReader& entry, std::size_t position) {
    SocketSnapshot snapshot{
        .id = {},
        .transport = entry.protocol() == 2 ? SocketSnapshotProtocol::udp : SocketSnapshotProtocol::tcp,
        .localAddress = entry.localAddress().value_or(std::string()),
        .remoteAddress = entry.remoteAddress().value_or(std::string()),
        .state = optionalText(entry.state()),
    };
    // Built last because it uses the decoded addresses: entry 3 with addresses a and b gets
    // "3-a-b". The position keeps ids distinct within one list when addresses repeat, but the same
    // socket gets another id once its place in the list changes.
    snapshot.id = fmt::format("{}-{}-{}", position, snapshot.localAddress, snapshot.remoteAddress);
    return snapshot;
}

std::optional<std::string> ipFieldText(const std::optional<CapnpStructReader>& ip) {
    if (!ip) return std::nullopt;
    return ipAddressText(*ip);
}

// The constructor takes the id from the fake address, so an unreadable fake address leaves both
// empty. A missing real address stays none.
FakeDnsSnapshot fakeDnsSnapshot(const FakeDnsEntryReader& entry) {
    return FakeDnsSnapshot(ipFieldText(entry.fakeIp()).value_or(std::string()), ipFieldText(entry.realIp()),
                           entry.domain().value_or(std::string()));
}

// hasLatency decides whether there is a latency at all, which keeps a measured 0 ms apart from no
// measurement.
ProxyLatencyResult proxyLatencyResult(const UrlTestEntryReader& entry) {
    return ProxyLatencyResult{
        .proxyId = entry.proxyId(),
        .latencyMs = entry.hasLatency() ? std::optional<std::uint32_t>(entry.latencyMs()) : std::nullopt,
        .errorMessage = optionalText(entry.error()),
    };
}

}  // namespace

// A string_view need not end in NUL, so the length goes along as the precision. The line is an
// argument and not the format, so a percent sign in it is printed as it stands.
void writeSystemLog(std::string_view line) {
    ::syslog(LOG_WARNING, "%.*s", static_cast<int>(line.size()), line.data());
}

// An absent field, a failed parse and an empty list all end as an empty vector; only the log line
// marks the failure.
std::vector<ConnectionSnapshot> ProviderCommandResponse::connections(const SnapshotLogSink& log) const {
    return decodeEntries<ConnectionSnapshot>(connectionsCapnp, "connections", log,
                                             [](const CapnpStructReader& entry, std::size_t) {
                                                 return connectionSnapshot(ConnectionEntryReader{entry});
                                             })
        .value_or(std::vector<ConnectionSnapshot>());
}

// Passes the list position on, which socketSnapshot needs for the id. None becomes an empty
// vector, as in connections().
std::vector<SocketSnapshot> ProviderCommandResponse::sockets(const SnapshotLogSink& log) const {
    return decodeEntries<SocketSnapshot>(socketsCapnp, "sockets", log,
                                         [](const CapnpStructReader& entry, std::size_t position) {
                                             return socketSnapshot(SocketEntryReader{entry}, position);
                                         })
        .value_or(std::vector<SocketSnapshot>());
}

// Keeps the optional: none means absent or failed, while an empty vector means the message was
// read and held no usable entries.
std::optional<std::vector<FakeDnsSnapshot>> ProviderCommandResponse::fakeDns(const SnapshotLogSink& log) const {
    return decodeEntries<FakeDnsSnapshot>(fakeDnsCapnp, "fakeDns", log, [](const CapnpStructReader& entry, std::size_t) {
        return fakeDnsSnapshot(FakeDnsEntryReader{entry});
    });
}

// The root itself is the record here, not a holder of a list, so this calls withRoot directly and
// makes the check for an absent field that decodeEntries makes for the others.
std::optional<TrafficSummary> ProviderCommandResponse::traffic(const SnapshotLogSink& log) const {
    if (!trafficCapnp) return std::nullopt;
    return withRoot(*trafficCapnp, "traffic", log, [](const CapnpStructReader& root) {
        // `stats` is valid only inside the callback; the summary returned holds plain numbers and
        // can leave it.
        const TrafficStatsReader stats{root};
        return TrafficSummary{
            .activeConnections = stats.activeConnections(),
            .txBytes = stats.txBytes(),
            .rxBytes = stats.rxBytes(),
            .txBps = stats.txBps(),
            .rxBps = stats.rxBps(),
        };
    });
}

// Tells none from an empty vector in the same way as fakeDns().
std::optional<std::vector<ProxyLatencyResult>> ProviderCommandResponse::proxyLatencies(
    const SnapshotLogSink& log) const {
    return decodeEntries<ProxyLatencyResult>(urlTestCapnp, "urlTest", log,
                                             [](const CapnpStructReader& entry, std::size_t) {
                                                 return proxyLatencyResult(UrlTestEntryReader{entry});
                                             });
}

}  // namespace shell
