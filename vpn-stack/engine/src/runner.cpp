/*
 * Carries one inbound connection from routing to its final record. Runner::run translates the
 * target, resolves a route, publishes a connection record, builds the outbound chain and pumps
 * both directions until they end. A RecordReservation holds a table slot before the route is
 * known: publishing uses it up, and dropping it unused gives the slot back. Once the record is
 * published, each return from run closes it first, either as ended or with the error's phase, code
 * and source.
 */
#include "vpn_stack/engine/runner.hpp"

#include <utility>

#include "common/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/future.hpp"
#include "runtime/io/pump.hpp"
#include "vpn_stack/records/accounting_stage.hpp"
#include "vpn_stack/records/process_name_lookup.hpp"
#include "vpn_stack/records/pump_errors.hpp"
#include "vpn_stack/records/sniff_domain.hpp"

namespace vpn_stack::runner {
namespace {

namespace ct = connection_table;
using routing_runtime::RouteDecision;

constexpr std::string_view kLogTarget = "vpn_stack::runner";

// The code is the variant's index, so reordering the endpoint types would change what the records
// report.
std::uint8_t endpoint_protocol_code(const net::ProxyEndpoint& endpoint) {
    // Direct 0, Trojan 1, Shadowsocks 2, Hysteria2 3: the order of the endpoint kinds.
    return static_cast<std::uint8_t>(endpoint.index());
}

void close_with_error(ct::ConnectionRecord& record, const common::IoError& error, std::uint8_t source) {
    const std::uint64_t phase = final_phase(error);
    record.mark_closed_with_source(phase, encode_io_error(error), source, error.to_string(), ct::now_millis());
}

// The name of the process that owns the client's socket; none when the lookup is not
// possible or finds nothing. Never fails the connection.
runtime::Task<std::optional<std::string>> lookup_process_name(
    const std::pair<runtime::SocketAddr, runtime::SocketAddr>& pair) {
    auto lookup = routing_runtime::process_name_lookup_worker();
    if (!lookup) {
        co_return std::nullopt;
    }
    auto [reply, answer] = runtime::bounded<std::optional<std::string>>(1);
    // A full request queue counts like a failed lookup: the worker thread must not wait for room.
    if (!lookup->try_send(routing_runtime::ProcessNameRequest{pair.first, pair.second, std::move(reply)})) {
        co_return std::nullopt;
    }
    // Two layers of optional: the outer one is empty when the reply sender goes away without an
    // answer, the inner one when the lookup found nothing. Both come out as no name.
    auto name = co_await answer.recv();
    co_return name ? std::move(*name) : std::nullopt;
}

}  // namespace

RecordReservation RecordReservation::reserve(std::shared_ptr<ct::ConnectionTable> table) {
    const auto [slot, generation] = table->reserve();
    return RecordReservation(std::move(table), slot, generation);
}

RecordReservation::~RecordReservation() {
    if (table_) {
        table_->release_unpublished(slot_, generation_);
    }
}

std::shared_ptr<ct::ConnectionRecord> RecordReservation::publish(ct::ConnectionRecordInit init, std::uint64_t now_ms) {
    init.id = ct::make_connection_id(slot_, generation_);
    // Moving table_ out disarms the destructor, which would otherwise release the slot that is
    // being published.
    auto table = std::move(table_);
    return table->publish(slot_, generation_, std::make_unique<ct::ConnectionRecord>(std::move(init), now_ms));
}

std::shared_ptr<ct::ConnectionRecord> Runner::publish_connection_record(RecordSeed& seed,
                                                                        const RouteDecision& decision,
                                                                        std::optional<std::string> sniffed_domain) {
    ct::ConnectionRecordInit init;
    init.source = seed.source;
    init.protocol = seed.transport;
    init.target_socket = decision.target.socket();
    init.target_port = decision.target.port();
    // Filled only when the connect goes by name; a sniffed name has its own field below.
    if (const auto* domain = decision.connect_target.domain()) {
        init.target_domain = domain->host.str();
    }
    init.snapshot_id = decision.snapshot_id;
    init.sniffed_target_domain = std::move(sniffed_domain);
    init.proxy_id = decision.proxy_id.value_or(0);
    init.rule_id = decision.rule_id.value_or(0);
    init.endpoint_protocol = endpoint_protocol_code(decision.endpoint);
    auto record = seed.reservation.publish(std::move(init), ct::now_millis());
    record->set_phase(ct::kPhaseRouteResolved);
    return record;
}

runtime::Task<common::IoResult<void>> Runner::run(Runner runner, net::InboundResult inbound,
                                                  runtime::AbortSignal parent) {
    LOG_INFO(kLogTarget, "new inbound connection from {}", inbound.target.to_string());
    // The reference stays valid across each co_await, because the coroutine holds runner by value.
    routing_runtime::RoutingRuntime& routing = *runner.routing;

    routing_runtime::TranslatedTarget translation = routing.translate_target(inbound.target);
    // A sniffed name steers rule matching only; the connect still goes to the address.
    std::optional<std::string> sniffed;
    // Sniffing is for targets without a name; one that translation already provides is used as it
    // is. The match target keeps the inbound port: a connection to an address on port 443 whose
    // first bytes name a host is matched as that host on port 443.
    if (!translation.rejection && !translation.match_target.domain()) {
        sniffed = sniff::sniff_prefetched_domain(inbound.prefetched);
        if (sniffed) {
            translation.match_target = runtime::ConnectAddr::from_domain(*sniffed, inbound.target.port());
        }
    }

    RouteDecision decision = routing.resolve(inbound.target, translation, inbound.forced_proxy_id, std::nullopt);
    // The second pass runs only where a process name could change the result: nothing refused, no
    // forced proxy, no rule matched so far, and rules on process names exist. Other connections
    // are spared the lookup, and a rule that matches without the name wins.
    if (!decision.rejection && !inbound.forced_proxy_id && !decision.rule_id && routing.has_process_name_rules() &&
        runner.seed.process_lookup) {
        if (auto name = co_await lookup_process_name(*runner.seed.process_lookup)) {
            decision = routing.resolve(inbound.target, translation, inbound.forced_proxy_id, *name);
        }
    }

    // Published before the rejection check, so that refused connections show up in the table too.
    auto record = publish_connection_record(runner.seed, decision, std::move(sniffed));
    if (decision.rejection) {
        common::IoError refused(common::IoErrorKind::InvalidInput, decision.rejection->to_string());
        close_with_error(*record, refused, ct::kErrorSourceLocal);
        co_return std::unexpected(std::move(refused));
    }

    const runtime::AbortSignal signal = parent.child();
    auto chain = build_chain(runner, decision, std::move(inbound.device_to_internet),
                             std::move(inbound.internet_to_device), record);
    if (!chain) {
        close_with_error(*record, chain.error(), ct::kErrorSourceLocal);
        co_return std::unexpected(std::move(chain.error()));
    }

    // Accounting stages head both chains, so upload is counted before any proxy encoding and
    // download as the chain's source delivers it.
    runtime::SinkNode device_to_internet_sink(std::make_unique<ConnectionAccountingSinkStage>(record, false));
    device_to_internet_sink.set_next(std::move(chain->device_to_internet_sink));
    runtime::SinkNode internet_to_device_sink(std::make_unique<ConnectionAccountingSinkStage>(record, true));
    internet_to_device_sink.set_next(std::move(chain->internet_to_device_sink));
    device_to_internet_sink.prepare(chain->connect_addr);
    internet_to_device_sink.prepare(chain->connect_addr);

    // The prefetched bytes were only read for sniffing and are moved on here, so they still go out
    // with the upload; the flag beside them tells whether the client has already finished sending.
    runtime::DirectionPair device_to_internet =
        runtime::DirectionPair(std::move(chain->device_to_internet_source), std::move(device_to_internet_sink))
            .with_prefetched(std::move(inbound.prefetched), inbound.device_to_internet_eof);
    runtime::DirectionPair internet_to_device(std::move(chain->internet_to_device_source),
                                             std::move(internet_to_device_sink));
    // Upload is direction 0: its outcome goes first whichever ended first.
    static_assert(kDirectionUpload == 0 && kDirectionDownload == 1);
    runtime::DirectionOutcome merged =
        co_await runtime::pump_connection(std::move(device_to_internet), std::move(internet_to_device), signal);

    if (!merged.error) {
        record->mark_closed_with_source(ct::kPhaseEnded, 0, ct::kErrorSourceNone, std::nullopt, ct::now_millis());
        co_return common::IoResult<void>{};
    }
    // The pump's error is classified by where and in which direction it arose; this yields the
    // source that the record stores next to the error.
    auto classified = ClassifiedConnectionError::from_pump_error(std::move(*merged.error), merged.where,
                                                                 merged.direction);
    close_with_error(*record, classified.error, classified.source);
    co_return std::unexpected(std::move(classified.error));
}

}  // namespace vpn_stack::runner
