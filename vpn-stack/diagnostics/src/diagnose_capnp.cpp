/*
 * Turns the engine's exported state into Cap'n Proto messages held in plain byte vectors. An
 * encoder builds its message in a local builder, sizes the list from the input, fills it entry by
 * entry and hands the builder to write_message, which copies the segments out behind a header.
 * Shared helpers write texts, addresses and endpoints, so missing or invalid values come out the
 * same way in the different lists. The diagnose functions at the end query the engine or run its
 * URL tests, then pass the result to an encoder.
 */
#include "vpn_stack/diagnostics/diagnose_capnp.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/utf8.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack::diagnose_capnp {
namespace {

using connection_table::ExportedString;
using diagnose_schema::Endpoint;
using diagnose_schema::IpAddr;

// 1024 words are 8 KiB. A message that outgrows them continues in further segments, which
// write_message has to handle.
constexpr unsigned kFirstSegmentWords = 1024;
constexpr std::size_t kInitialBufferBytes = 256;

// Shifting puts the low byte first whatever the host's byte order: 0x01020304 is written as 04 03
// 02 01.
void put_u32_le(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Text that is not valid UTF-8 is written empty.
template <class SetText>
void set_text(std::string_view text, SetText init) {
    // The check comes before the field is sized, because a Cap'n Proto text can't be resized in
    // place. Invalid input loses its whole text, and the field is still initialised, with length
    // 0.
    if (!common::is_valid_utf8(text)) {
        text = {};
    }
    auto builder = init(static_cast<unsigned>(text.size()));
    // An emptied view has a null data pointer, which must not reach memcpy.
    if (!text.empty()) {
        std::memcpy(builder.begin(), text.data(), text.size());
    }
}

std::string_view pool_text(std::string_view strings, const ExportedString& ref) {
    // Testing the offset first keeps the subtraction from wrapping, and no sum that might overflow
    // is formed. In a pool of 10 bytes, offset 8 with length 3 is refused as 3 > 2, while offset
    // 10 with length 0 passes as an empty text.
    if (ref.offset > strings.size() || ref.length > strings.size() - ref.offset) {
        common::fatal("vpn_stack::diagnose_capnp",
                      fmt::format("text {}+{} outside the string pool of {} bytes", ref.offset, ref.length,
                                  strings.size()));
    }
    return strings.substr(ref.offset, ref.length);
}

void set_ip(IpAddr::Builder ip, bool v4, const std::uint8_t* bytes) {
    if (v4) {
        ip.setV4((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
                 bytes[3]);
    } else {
        auto data = ip.initV6(16);
        std::memcpy(data.begin(), bytes, 16);
    }
}

void set_ip(IpAddr::Builder ip, const std::optional<dns::IpAddress>& address) {
    if (!address) {
        ip.setUnset();
    } else if (address->is_v4()) {
        set_ip(ip, true, address->v4().data());
    } else {
        set_ip(ip, false, address->v6().data());
    }
}

void set_endpoint(Endpoint::Builder endpoint, const std::optional<runtime::SocketAddr>& address) {
    // The address part is initialised before the test, so an absent endpoint is still written, as
    // unset with port 0, and readers needn't handle a missing one.
    auto ip = endpoint.initIp();
    if (!address) {
        ip.setUnset();
        endpoint.setPort(0);
        return;
    }
    set_ip(ip, address->family == runtime::SocketAddr::Family::V4, address->address.data());
    endpoint.setPort(address->port);
}

}  // namespace

Bytes write_message(capnp::MessageBuilder& message) {
    const auto segments = message.getSegmentsForOutput();
    Bytes out;
    out.reserve(kInitialBufferBytes);
    // The subtraction needs at least one segment, which a message has once its root is
    // initialised. Callers must do that first, or the count would wrap.
    put_u32_le(out, static_cast<std::uint32_t>(segments.size() - 1));
    for (const auto& segment : segments) {
        put_u32_le(out, static_cast<std::uint32_t>(segment.size()));
    }
    // The header holds one count and one size per segment, and the segments must start on an
    // 8-byte boundary. One segment makes two numbers, 8 bytes, with no padding; two make three
    // numbers, so a zero fills up 16 bytes.
    if ((segments.size() + 1) % 2 != 0) {
        put_u32_le(out, 0);
    }
    for (const auto& segment : segments) {
        const auto bytes = segment.asBytes();
        // The bytes are copied because the segments belong to the builder, which is gone once the
        // encoder returns.
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

Bytes encode_traffic_stats(const connection_table::ConnectionTrafficStats& stats) {
    capnp::MallocMessageBuilder message(kFirstSegmentWords);
    auto root = message.initRoot<diagnose_schema::TrafficStats>();
    root.setActiveConnections(stats.active_connections);
    root.setTxBytes(stats.tx_bytes);
    root.setRxBytes(stats.rx_bytes);
    root.setTxBps(stats.tx_bps);
    root.setRxBps(stats.rx_bps);
    return write_message(message);
}

void fill_connection_entry(diagnose_schema::ConnectionEntry::Builder entry,
                           const connection_table::ExportedConnection& record, std::string_view strings) {
    entry.setConnectionId(record.id);
    entry.setSnapshotId(record.snapshot_id);
    entry.setProtocol(record.protocol);
    entry.setEndpointProtocol(record.endpoint_protocol);
    entry.setLifecycle(record.lifecycle);
    entry.setPhase(record.phase);
    entry.setErrorCode(record.error_code);
    entry.setErrorSource(record.error_source);
    // No target port and port 0 look the same to a reader.
    entry.setTargetPort(record.target_port.value_or(0));
    entry.setCreatedAtMs(record.created_at_ms);
    entry.setLastActivityAtMs(record.last_activity_at_ms);
    entry.setLastTxAtMs(record.last_tx_at_ms);
    entry.setLastRxAtMs(record.last_rx_at_ms);
    entry.setClosedAtMs(record.closed_at_ms);
    entry.setConnectedAtMs(record.connected_at_ms);
    entry.setFirstRxAtMs(record.first_rx_at_ms);
    entry.setDnsWaitUs(record.dns_wait_us);
    entry.setTxBytes(record.tx_bytes);
    entry.setRxBytes(record.rx_bytes);
    entry.setTxBps(record.tx_bps);
    entry.setRxBps(record.rx_bps);
    entry.setProxyId(record.proxy_id);
    entry.setRuleId(record.rule_id);
    // The references are offsets into the pool of the export the record came from, so `strings`
    // must be that same pool.
    set_text(pool_text(strings, record.target_domain), [&](unsigned n) { return entry.initTargetDomain(n); });
    set_text(pool_text(strings, record.sniffed_target_domain),
             [&](unsigned n) { return entry.initSniffedTargetDomain(n); });
    set_text(pool_text(strings, record.error_message), [&](unsigned n) { return entry.initErrorMessage(n); });
    set_endpoint(entry.initSource(), record.source);
    set_endpoint(entry.initConnectorLocal(), record.connector_local_addr);
    set_endpoint(entry.initTargetSocket(), record.target_socket);
}

Bytes encode_connection_list(const connection_table::ConnectionExport& exported) {
    capnp::MallocMessageBuilder message(kFirstSegmentWords);
    // The list's length is fixed here and can't grow later, so it is taken from the finished
    // export.
    auto entries =
        message.initRoot<diagnose_schema::ConnectionList>().initEntries(static_cast<unsigned>(exported.records.size()));
    for (std::size_t i = 0; i < exported.records.size(); ++i) {
        fill_connection_entry(entries[static_cast<unsigned>(i)], exported.records[i], exported.strings);
    }
    return write_message(message);
}

Bytes encode_fake_dns_list_from_entries(const std::vector<fake_dns::FakeDnsSnapshotItem>& items) {
    capnp::MallocMessageBuilder message(kFirstSegmentWords);
    auto entries = message.initRoot<diagnose_schema::FakeDnsList>().initEntries(static_cast<unsigned>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto entry = entries[static_cast<unsigned>(i)];
        set_ip(entry.initFakeIp(), items[i].fake);
        set_ip(entry.initRealIp(), items[i].real);
        // A null domain pointer is written as an empty text.
        set_text(items[i].domain ? std::string_view(*items[i].domain) : std::string_view(),
                 [&](unsigned n) { return entry.initDomain(n); });
    }
    return write_message(message);
}

Bytes encode_url_test_list_from_entries(const std::vector<url_test::UrlTestResult>& results) {
    capnp::MallocMessageBuilder message(kFirstSegmentWords);
    auto entries = message.initRoot<diagnose_schema::UrlTestList>().initEntries(static_cast<unsigned>(results.size()));
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto entry = entries[static_cast<unsigned>(i)];
        entry.setProxyId(results[i].proxy.id);
        entry.setLatencyMs(results[i].latency_ms.value_or(0));
        // Latency 0 alone is ambiguous, so this flag tells a measured 0 ms from no measurement.
        entry.setHasLatency(results[i].latency_ms.has_value());
        set_text(results[i].error ? std::string_view(*results[i].error) : std::string_view(),
                 [&](unsigned n) { return entry.initError(n); });
    }
    return write_message(message);
}

Bytes diagnose_traffic_stats_bytes(const VpnStack& stack) { return encode_traffic_stats(stack.traffic_stats()); }

Bytes diagnose_connections_bytes(const VpnStack& stack) { return encode_connection_list(stack.export_connections()); }

Bytes diagnose_fake_dns_bytes(const VpnStack& stack) { return encode_fake_dns_list_from_entries(stack.export_fake_dns()); }

common::Result<Bytes> diagnose_url_test_all_bytes(const VpnStack& stack, const url_test::UrlTestOptions& options) {
    auto results = url_test::test_all_proxy_latency(stack, options);
    if (!results) {
        return std::unexpected(results.error());
    }
    return encode_url_test_list_from_entries(*results);
}

common::Result<Bytes> diagnose_url_test_proxy_bytes(const VpnStack& stack, std::int64_t proxy_id,
                                                    const url_test::UrlTestOptions& options) {
    auto result = url_test::test_proxy_latency(stack, proxy_id, options);
    if (!result) {
        return std::unexpected(result.error());
    }
    // The single result goes out as a list of one, so readers decode the same UrlTestList message
    // as for the test of all proxies.
    return encode_url_test_list_from_entries({std::move(*result)});
}

}  // namespace vpn_stack::diagnose_capnp
