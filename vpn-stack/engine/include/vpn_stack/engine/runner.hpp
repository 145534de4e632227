#pragma once
// The per-connection runner: from the inbound side's parsed or prefetched first bytes to the
// end of both directions. It routes the connection (sniffing, target translation, rules,
// optional process-name pass), publishes its record, builds the outbound chain, pumps both
// directions under the connection's abort signal and closes the record with the outcome.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "dns/resolver/resolver.hpp"
#include "net/endpoints/endpoint.hpp"
#include "runtime/io/abort_signal.hpp"
#include "runtime/io_trait.hpp"
#include "runtime/task.hpp"
#include "vpn_stack/records/connection_table.hpp"
#include "vpn_stack/routing/routing_runtime.hpp"

namespace vpn_stack::runner {

// Transport code written into records.
inline constexpr std::uint8_t kTransportTcp = 1;

// A reserved connection id. Given back to the table when dropped before it was published, so
// that a connection that dies before routing leaves nothing behind.
class RecordReservation {
public:
    RecordReservation(std::shared_ptr<connection_table::ConnectionTable> table, std::uint32_t slot,
                      std::uint32_t generation) noexcept
        : table_(std::move(table)), slot_(slot), generation_(generation) {}
    static RecordReservation reserve(std::shared_ptr<connection_table::ConnectionTable> table);

    RecordReservation(RecordReservation&& other) noexcept
        : table_(std::move(other.table_)), slot_(other.slot_), generation_(other.generation_) {}
    RecordReservation& operator=(RecordReservation&&) = delete;
    RecordReservation(const RecordReservation&) = delete;
    RecordReservation& operator=(const RecordReservation&) = delete;
    ~RecordReservation();

    // The id the record will be published under.
    std::uint64_t id() const noexcept { return connection_table::make_connection_id(slot_, generation_); }

    // Publishes the record under this id; the reservation is used up.
    std::shared_ptr<connection_table::ConnectionRecord> publish(connection_table::ConnectionRecordInit init,
                                                                std::uint64_t now_ms);

private:
    std::shared_ptr<connection_table::ConnectionTable> table_;
    std::uint32_t slot_;
    std::uint32_t generation_;
};

// What the inbound side knows of the connection before it is routed.
struct RecordSeed {
    RecordReservation reservation;
    // The client's address; unspecified when it could not be read.
    runtime::SocketAddr source;
    // (client address, address it connected to), for the process-name pass; absent when not
    // both are known.
    std::optional<std::pair<runtime::SocketAddr, runtime::SocketAddr>> process_lookup;
    std::uint8_t transport = kTransportTcp;
};

// The outbound half of a connection, ready for the accounting stages and the pump.
struct OutboundChain {
    runtime::ConnectAddr connect_addr;
    std::unique_ptr<runtime::SourceStage> device_to_internet_source;
    runtime::SinkNode device_to_internet_sink;
    std::unique_ptr<runtime::SourceStage> internet_to_device_source;
    runtime::SinkNode internet_to_device_sink;
};

struct Runner {
    std::shared_ptr<dns::Resolver> resolver;
    std::shared_ptr<routing_runtime::RoutingRuntime> routing;
    std::shared_ptr<connection_table::ConnectionTable> connections;
    RecordSeed seed;

    // Carries one connection to its end; the record is closed before it completes.
    static runtime::Task<common::IoResult<void>> run(Runner runner, net::InboundResult inbound,
                                                     runtime::AbortSignal parent);

    // Publishes the routed connection's record (phase routeResolved).
    static std::shared_ptr<connection_table::ConnectionRecord> publish_connection_record(
        RecordSeed& seed, const routing_runtime::RouteDecision& decision,
        std::optional<std::string> sniffed_domain);

    // The stages that carry the connection to its target and back. Nothing connects here.
    static common::IoResult<OutboundChain> build_chain(
        const Runner& runner, const routing_runtime::RouteDecision& decision,
        std::unique_ptr<runtime::SourceStage> inbound_source, std::unique_ptr<runtime::SinkStage> inbound_sink,
        std::shared_ptr<connection_table::ConnectionRecord> record);
};

}  // namespace vpn_stack::runner
