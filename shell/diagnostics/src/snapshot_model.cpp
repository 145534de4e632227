/*
 * Turns the diagnostics records into JSON text and back, hashes some of them, and works out
 * stalled connections and traffic totals. Each record has one table pairing JSON keys with member
 * pointers; encodeRecord, decodeRecord and hashRecord walk that table with std::apply, so one
 * entry serves all three. The type of a member then picks its JSON form at compile time in
 * encodeValue and decodeValue. Malformed JSON comes back as a failed Result, and decoding stops at
 * the first field that fails.
 */
#include "shell/diagnostics/snapshot_model.hpp"

#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/decoding.hpp"

namespace shell {

// For an enum that isTextEnum accepts, encodeValue writes these names and decodeValue lists them
// when it rejects an unknown one, so renaming one changes the JSON.
std::string_view rawValue(ProviderCommand command) {
    switch (command) {
        case ProviderCommand::listConnections:
            return "listConnections";
        case ProviderCommand::reloadConfig:
            return "reloadConfig";
        case ProviderCommand::dumpSocket:
            return "dumpSocket";
        case ProviderCommand::dumpFakeDns:
            return "dumpFakeDns";
        case ProviderCommand::urlTest:
            return "urlTest";
    }
    // Reached when the value matches no enumerator, for example after a cast from an integer.
    return {};
}

// Anything other than ok comes out as "error", so a third status would need a branch of its own to
// be told apart.
std::string_view rawValue(ProviderResponseStatus status) {
    return status == ProviderResponseStatus::ok ? "ok" : "error";
}

// Stalled means that we sent last and have waited at least the threshold for an answer. With now
// 10000, last sent 4000, last received 3000 and threshold 5000, the silence is 6000 and the result
// is true; with last received 4000 it is false, because equal times count as answered.
bool isConnectionStalled(std::uint64_t nowMs, std::uint64_t lastTxAtMs, std::uint64_t lastRxAtMs,
                         std::uint64_t thresholdMs) {
    // The subtraction is unsigned: a send time ahead of nowMs would wrap to a huge silence, so it
    // counts as none.
    const std::uint64_t silence = nowMs >= lastTxAtMs ? nowMs - lastTxAtMs : 0;
    return lastRxAtMs < lastTxAtMs && silence >= thresholdMs;
}

bool ConnectionSnapshot::isStalled(std::uint64_t nowMs) const {
    // A connection in another lifecycle state may well have sent last, but its silence is no
    // stall.
    if (lifecycle != ConnectionSnapshotLifecycle::active) return false;
    return isConnectionStalled(nowMs, lastTxAtMs, lastRxAtMs, connectionStallThresholdMs);
}

// Length of the unanswered silence, without the lifecycle and threshold checks of isStalled, so it
// can be above 0 for a connection that isStalled rejects. It is 0 when nothing was sent, when the
// clock is behind the last send, or when data came in at or after that send.
std::uint64_t ConnectionSnapshot::stallSilenceMs(std::uint64_t nowMs) const {
    if (lastTxAtMs == 0 || nowMs < lastTxAtMs || lastRxAtMs >= lastTxAtMs) return 0;
    return nowMs - lastTxAtMs;
}

TrafficSummary TrafficSummary::fromConnections(std::span<const ConnectionSnapshot> connections) {
    // Saturating add: the room left is compared before adding, since an unsigned sum would wrap
    // silently. With the sum 5 below the maximum, adding 10 gives the maximum and adding 5 reaches
    // it exactly.
    const auto add = [](std::uint64_t& sum, std::uint64_t value) {
        sum = value > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                       : sum + value;
    };
    TrafficSummary summary;
    for (const auto& connection : connections) {
        // Either sign of closing is enough to leave a connection out, so one still marked active
        // but with a close time adds neither to the count nor to the totals.
        if (connection.lifecycle != ConnectionSnapshotLifecycle::active || connection.closedAtMs != 0) continue;
        ++summary.activeConnections;
        add(summary.txBytes, connection.txBytes);
        add(summary.rxBytes, connection.rxBytes);
        add(summary.txBps, connection.txBps);
        add(summary.rxBps, connection.rxBps);
    }
    return summary;
}

// Dividing by 1000.0 rather than 1000 keeps the fraction: 1500 ms becomes 1.5 s.
LastExtensionStopRecord::Instant LastExtensionStopRecord::stoppedAt() const {
    return Instant(std::chrono::duration<double>(static_cast<double>(stoppedAtMs) / 1000.0));
}

namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Ties a JSON key to a member pointer. The member's type is part of the Field type, which lets
// encoding and decoding choose their branch at compile time.
template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member};
}

// Each record's name and its coded fields, in field order.
template <class Record>
struct Layout;

// The table order is the key order in the JSON, decides which of several bad fields is reported,
// and feeds the hash. A member left out of the table is neither written, read nor hashed.
template <>
struct Layout<ConnectionSnapshot> {
    using R = ConnectionSnapshot;
    static constexpr std::string_view name = "ConnectionSnapshot";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("snapshotId", &R::snapshotId),
        field("transport", &R::transport),
        field("lifecycle", &R::lifecycle),
        field("phase", &R::phase),
        field("errorCode", &R::errorCode),
        field("errorSource", &R::errorSource),
        field("errorMessage", &R::errorMessage),
        field("sourceAddress", &R::sourceAddress),
        field("targetAddress", &R::targetAddress),
        field("targetDomain", &R::targetDomain),
        field("sniffedTargetDomain", &R::sniffedTargetDomain),
        field("connectorLocalAddress", &R::connectorLocalAddress),
        field("createdAtMs", &R::createdAtMs),
        field("lastActivityAtMs", &R::lastActivityAtMs),
        field("lastTxAtMs", &R::lastTxAtMs),
        field("lastRxAtMs", &R::lastRxAtMs),
        field("closedAtMs", &R::closedAtMs),
        field("txBytes", &R::txBytes),
        field("rxBytes", &R::rxBytes),
        field("txBps", &R::txBps),
        field("rxBps", &R::rxBps),
        field("proxyId", &R::proxyId),
        field("ruleId", &R::ruleId),
        field("endpointProtocol", &R::endpointProtocol),
        field("connectedAtMs", &R::connectedAtMs),
        field("firstRxAtMs", &R::firstRxAtMs),
        field("dnsWaitUs", &R::dnsWaitUs),
    };
};

template <>
struct Layout<SocketSnapshot> {
    using R = SocketSnapshot;
    static constexpr std::string_view name = "SocketSnapshot";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("transport", &R::transport),
        field("localAddress", &R::localAddress),
        field("remoteAddress", &R::remoteAddress),
        field("state", &R::state),
    };
};

template <>
struct Layout<FakeDnsSnapshot> {
    using R = FakeDnsSnapshot;
    static constexpr std::string_view name = "FakeDnsSnapshot";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("fakeIp", &R::fakeIp),
        field("realIp", &R::realIp),
        field("domain", &R::domain),
    };
};

template <>
struct Layout<TrafficSummary> {
    using R = TrafficSummary;
    static constexpr std::string_view name = "TrafficSummary";
    static constexpr auto fields = std::tuple{
        field("activeConnections", &R::activeConnections),
        field("txBytes", &R::txBytes),
        field("rxBytes", &R::rxBytes),
        field("txBps", &R::txBps),
        field("rxBps", &R::rxBps),
    };
};

template <>
struct Layout<ProxyLatencyResult> {
    using R = ProxyLatencyResult;
    static constexpr std::string_view name = "ProxyLatencyResult";
    static constexpr auto fields = std::tuple{
        field("proxyId", &R::proxyId),
        field("latencyMs", &R::latencyMs),
        field("errorMessage", &R::errorMessage),
    };
};

template <>
struct Layout<LastExtensionStopRecord> {
    using R = LastExtensionStopRecord;
    static constexpr std::string_view name = "LastExtensionStopRecord";
    static constexpr auto fields = std::tuple{
        field("stoppedAtMs", &R::stoppedAtMs),
        field("reasonCode", &R::reasonCode),
        field("reasonDescription", &R::reasonDescription),
    };
};

// Both URL test entries sit beside the command in one flat object; nothing in the decoder ties
// their presence to the command's value.
template <>
struct Layout<ProviderCommandRequest> {
    using R = ProviderCommandRequest;
    static constexpr std::string_view name = "ProviderCommandRequest";
    static constexpr auto fields = std::tuple{
        field("version", &R::version),
        field("command", &R::command),
        field("urlTestURL", &R::urlTestURL),
        field("urlTestProxyId", &R::urlTestProxyId),
    };
};

// The Capnp entries hold byte vectors, which JSON cannot carry as they are, so they travel as
// base64 strings. Decoding undoes the base64 but does not look at the messages inside.
template <>
struct Layout<ProviderCommandResponse> {
    using R = ProviderCommandResponse;
    static constexpr std::string_view name = "ProviderCommandResponse";
    static constexpr auto fields = std::tuple{
        field("version", &R::version),
        field("status", &R::status),
        field("connectionsCapnp", &R::connectionsCapnp),
        field("socketsCapnp", &R::socketsCapnp),
        field("fakeDnsCapnp", &R::fakeDnsCapnp),
        field("trafficCapnp", &R::trafficCapnp),
        field("urlTestCapnp", &R::urlTestCapnp),
        field("dnsServers", &R::dnsServers),
        field("errorMessage", &R::errorMessage),
    };
};

// The nested if constexpr keeps std::underlying_type_t away from types that are not enums, for
// which it is ill-formed; a plain && would still instantiate it.
template <class T>
constexpr bool numericEnum() {
    if constexpr (std::is_enum_v<T>) {
        return std::is_same_v<std::underlying_type_t<T>, std::uint8_t>;
    } else {
        return false;
    }
}
// The underlying type alone decides the JSON form: an enum over std::uint8_t is a number, any
// other enum is text. Changing an enum's underlying type can therefore change the format.
template <class T>
inline constexpr bool isNumericEnum = numericEnum<T>();
template <class T>
inline constexpr bool isTextEnum = std::is_enum_v<T> && !isNumericEnum<T>;

// A value as the error texts name it: "integer `5`", "string \"x\"", "map", ...
std::string describe(const Json& value) {
    // The replace handler matters because a strict dump throws on invalid UTF-8, and this runs
    // while an error is being reported.
    const auto text = [&] { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", text());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", text());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", text());
        case Json::value_t::string:
            // The dump already brings its own quotes, so no backticks are added.
            return fmt::format("string {}", text());
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// The Bytes test has to come before the last branch, where the JSON library would write a byte
// vector as an array of numbers.
template <class T>
Json encodeValue(const T& value) {
    if constexpr (isNumericEnum<T>) {
        return static_cast<std::uint64_t>(value);
    } else if constexpr (isTextEnum<T>) {
        return std::string(rawValue(value));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return common::base64::encode(value);
    } else {
        return value;
    }
}

// Tells a number that does not fit from a value of the wrong kind. For a maximum of 255, 200 is
// returned, 256 and -1 are invalid values, and 1.5 or "1" is an invalid type.
common::Result<std::uint64_t> decodeUnsigned(const Json& value, std::uint64_t max, std::string_view typeName) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= max) return number;
        return common::decoding::invalid_value(describe(value), typeName);
    }
    // is_number_integer also holds for unsigned values, so this test works only after the unsigned
    // branch; what is left here came from a signed number.
    if (value.is_number_integer()) return common::decoding::invalid_value(describe(value), typeName);
    return common::decoding::invalid_type(describe(value), typeName);
}

template <class T>
common::Result<T> decodeValue(const Json& value) {
    if constexpr (isNumericEnum<T>) {
        auto raw = decodeUnsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
        if (!raw) return std::unexpected(std::move(raw.error()));
        // Fitting in eight bits is not enough: the number must also belong to a member of the
        // enum.
        if (auto member = enumFromRaw<T>(*raw)) return *member;
        return common::decoding::invalid_value(describe(value), fmt::format("a {} raw value", SnapshotEnum<T>::name));
    } else if constexpr (isTextEnum<T>) {
        if (!value.is_string()) return common::decoding::invalid_type(describe(value), "a string");
        const auto& text = value.get_ref<const std::string&>();
        if (auto member = enumFromRaw<T>(text)) return *member;
        // The list of accepted names is built on the failure path, for the error text.
        std::vector<std::string_view> names;
        for (T member : SnapshotEnum<T>::members) names.push_back(rawValue(member));
        return common::decoding::unknown_variant(text, names);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return common::decoding::invalid_type(describe(value), "a string");
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (!value.is_string()) return common::decoding::invalid_type(describe(value), "a base64 string");
        // A base64 failure is passed on as the Result of this field.
        return common::base64::decode(value.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (value.is_number_unsigned()) {
            // The parser stores non-negative integers as unsigned, so the upper bound is checked
            // before the cast: 9223372036854775808 is refused instead of turning negative.
            if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return common::decoding::invalid_value(describe(value), "i64");
            }
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
        if (value.is_number_integer()) return value.get<std::int64_t>();
        return common::decoding::invalid_type(describe(value), "i64");
    } else {
        // Stops the build when a table gains a member type that no branch handles, such as a
        // double.
        static_assert(std::is_unsigned_v<T>);
        // The maximum of the member's own type is the limit, so the narrowing cast below cannot
        // lose bits.
        auto number = decodeUnsigned(value, std::numeric_limits<T>::max(), common::decoding::integer_type_name<T>());
        if (!number) return std::unexpected(std::move(number.error()));
        return static_cast<T>(*number);
    }
}

template <class Record>
std::string encodeRecord(const Record& record) {
    Json object = Json::object();
    std::apply(
        [&](const auto&... fields) {
            const auto put = [&](const auto& f) {
                const auto& value = record.*(f.member);
                // An empty optional leaves its key out instead of writing null; decodeRecord reads
                // a missing key as empty, which keeps the round trip intact.
                if constexpr (common::decoding::is_optional_v<std::remove_cvref_t<decltype(value)>>) {
                    if (value) object[std::string(f.key)] = encodeValue(*value);
                } else {
                    object[std::string(f.key)] = encodeValue(value);
                }
            };
            (put(fields), ...);
        },
        Layout<Record>::fields);
    // Compact output. Invalid UTF-8 in a string is written as the replacement character instead of
    // making dump throw, so such a text does not decode to its original bytes.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Looks up just the keys in the table, so unknown keys are ignored. On any failure the partly
// filled record is dropped and the error alone is returned.
template <class Record>
common::Result<Record> decodeRecord(std::string_view text) {
    // With exceptions switched off, a syntax error yields a discarded value, which must be tested
    // before anything else is asked of it.
    const Json object = Json::parse(text, nullptr, false);
    if (object.is_discarded()) return common::fail("invalid JSON");
    if (!object.is_object()) {
        return common::decoding::invalid_type(describe(object), fmt::format("struct {}", Layout<Record>::name));
    }
    Record record;
    common::Result<void> outcome;
    std::apply(
        [&](const auto&... fields) {
            const auto take = [&](const auto& f) {
                // The fold below cannot break out early, so after the first error the remaining
                // fields return here and that error is kept.
                if (!outcome) return;
                auto& target = record.*(f.member);
                using Member = std::remove_cvref_t<decltype(target)>;
                const auto found = object.find(std::string(f.key));
                // An explicit null counts as absent: fine for an optional member, a missing field
                // error for a required one.
                const bool absent = found == object.end() || found->is_null();
                if constexpr (common::decoding::is_optional_v<Member>) {
                    if (absent) return;
                    auto value = decodeValue<typename Member::value_type>(*found);
                    if (!value) outcome = std::unexpected(std::move(value.error()));
                    else target = std::move(*value);
                } else {
                    if (absent) {
                        outcome = common::decoding::missing_field(f.key);
                        return;
                    }
                    auto value = decodeValue<Member>(*found);
                    if (!value) outcome = std::unexpected(std::move(value.error()));
                    else target = std::move(*value);
                }
            };
            (take(fields), ...);
        },
        Layout<Record>::fields);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return record;
}

// An empty optional hashes to 0 and a filled one to its inner hash times 31 plus 1, so an inner
// hash of 0 gives 1 and stays apart from empty. There is no branch for byte vectors, and std::hash
// has none either.
template <class T>
std::size_t hashOf(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (common::decoding::is_optional_v<T>) {
        return value ? hashOf(*value) * 31 + 1 : 0;
    } else {
        return std::hash<T>{}(value);
    }
}

// Each step mixes in the seed so far, so the same values in swapped fields normally give different
// hashes.
template <class Record>
std::size_t hashRecord(const Record& record) {
    std::size_t seed = 0;
    std::apply(
        [&](const auto&... fields) {
            // The mixing step of boost::hash_combine.
            ((seed ^= hashOf(record.*(fields.member)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)), ...);
        },
        Layout<Record>::fields);
    return seed;
}

}  // namespace

std::string encodeJson(const ConnectionSnapshot& record) { return encodeRecord(record); }
std::string encodeJson(const SocketSnapshot& record) { return encodeRecord(record); }
std::string encodeJson(const FakeDnsSnapshot& record) { return encodeRecord(record); }
std::string encodeJson(const TrafficSummary& record) { return encodeRecord(record); }
std::string encodeJson(const ProxyLatencyResult& record) { return encodeRecord(record); }
std::string encodeJson(const LastExtensionStopRecord& record) { return encodeRecord(record); }
std::string encodeJson(const ProviderCommandRequest& record) { return encodeRecord(record); }
std::string encodeJson(const ProviderCommandResponse& record) { return encodeRecord(record); }

// The body is visible in this source file alone, so other sources can link just the instantiations
// listed below. A new record needs a Layout and a line there.
template <class Record>
common::Result<Record> decodeJson(std::string_view text) {
    return decodeRecord<Record>(text);
}

template common::Result<ConnectionSnapshot> decodeJson<ConnectionSnapshot>(std::string_view);
template common::Result<SocketSnapshot> decodeJson<SocketSnapshot>(std::string_view);
template common::Result<FakeDnsSnapshot> decodeJson<FakeDnsSnapshot>(std::string_view);
template common::Result<TrafficSummary> decodeJson<TrafficSummary>(std::string_view);
template common::Result<ProxyLatencyResult> decodeJson<ProxyLatencyResult>(std::string_view);
template common::Result<LastExtensionStopRecord> decodeJson<LastExtensionStopRecord>(std::string_view);
template common::Result<ProviderCommandRequest> decodeJson<ProviderCommandRequest>(std::string_view);
template common::Result<ProviderCommandResponse> decodeJson<ProviderCommandResponse>(std::string_view);

// hashOf must be able to hash each member type in the record's table, so a record with byte
// vectors cannot simply be added here.
std::size_t hashValue(const ConnectionSnapshot& record) { return hashRecord(record); }
std::size_t hashValue(const SocketSnapshot& record) { return hashRecord(record); }
std::size_t hashValue(const FakeDnsSnapshot& record) { return hashRecord(record); }
std::size_t hashValue(const TrafficSummary& record) { return hashRecord(record); }
std::size_t hashValue(const ProxyLatencyResult& record) { return hashRecord(record); }

}  // namespace shell
