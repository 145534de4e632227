#pragma once
// The engine's live state as Cap'n Proto messages of diagnose.capnp, each serialised into one
// byte buffer in the standard unpacked stream framing. The encoders keep no state and run on
// the caller's thread, after the export or snapshot was taken.

#include <cstdint>
#include <vector>

#include <capnp/message.h>

#include <diagnose_schema/diagnose.capnp.h>

#include "common/error.hpp"
#include "fake_dns/pool/mapping.hpp"
#include "vpn_stack/records/connection_table.hpp"
#include "vpn_stack/url_test/url_test.hpp"

namespace vpn_stack {
class VpnStack;
}

namespace vpn_stack::diagnose_capnp {

using Bytes = std::vector<std::uint8_t>;

// Segment count minus one, each segment's size in words (little-endian 32-bit), padding to
// 8 bytes, then the segments.
Bytes write_message(capnp::MessageBuilder& message);

Bytes encode_traffic_stats(const connection_table::ConnectionTrafficStats& stats);
// Fills one entry from one exported record; texts come from `strings`, the export's pool.
void fill_connection_entry(diagnose_schema::ConnectionEntry::Builder entry,
                           const connection_table::ExportedConnection& record, std::string_view strings);
Bytes encode_connection_list(const connection_table::ConnectionExport& exported);
Bytes encode_fake_dns_list_from_entries(const std::vector<fake_dns::FakeDnsSnapshotItem>& entries);
Bytes encode_url_test_list_from_entries(const std::vector<url_test::UrlTestResult>& results);

// An engine query followed by its encoder.
Bytes diagnose_traffic_stats_bytes(const VpnStack& stack);
Bytes diagnose_connections_bytes(const VpnStack& stack);
// An empty list for an engine without fake DNS.
Bytes diagnose_fake_dns_bytes(const VpnStack& stack);
// The run's error text when the tests can't run.
common::Result<Bytes> diagnose_url_test_all_bytes(const VpnStack& stack, const url_test::UrlTestOptions& options);
common::Result<Bytes> diagnose_url_test_proxy_bytes(const VpnStack& stack, std::int64_t proxy_id,
                                                    const url_test::UrlTestOptions& options);

}  // namespace vpn_stack::diagnose_capnp
