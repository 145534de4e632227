/*
 * Turns the engine's framed Cap'n Proto messages into plain values for display. The bytes are
 * checked against their segment table and copied into a CapnpMessage, then the decoders walk that
 * copy inside guarded, which turns the library's exceptions into results. A failure of the message
 * as a whole writes one line to the sink and gives an empty answer, while an unreadable address or
 * text costs just its own field. The label and address helpers work from their arguments alone.
 * The sink is one plain pointer for the whole process, so set it before other threads start to
 * decode.
 */
#include "desktop/diagnostics/diagnostics.hpp"

#include <capnp/message.h>
#include <diagnose_schema/diagnose.capnp.h>
#include <kj/array.h>
#include <kj/exception.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace desktop {

// Owns all the memory its readers point into. What root returns is valid only while this object
// lives, so the decoders copy values out before they let it go.
class CapnpMessage {
public:
    // Moving a kj::Array hands over its heap block without relocating it, so the segment pointers
    // into words stay valid after both moves.
    CapnpMessage(kj::Array<capnp::word> words, kj::Array<kj::ArrayPtr<const capnp::word>> segments)
        : words_(kj::mv(words)), segments_(kj::mv(segments)), reader_(segments_, options()) {}

    // Counts the message body without its segment table; decode_list uses it as the upper bound
    // for list entries.
    std::size_t words() const { return words_.size(); }

    // Throws kj::Exception when the root can't be followed, so call it inside guarded.
    template <class T>
    typename T::Reader root() {
        return reader_.getRoot<T>();
    }

private:
    static capnp::ReaderOptions options() {
        capnp::ReaderOptions options;
        // Words count each time a pointer to them is followed, so a small message with many
        // pointers to one target runs into the limit instead of expanding without end.
        options.traversalLimitInWords = kMaxMessageWords;
        options.nestingLimit = 64;
        return options;
    }

    // The order of these members matters: the reader refers to segments_, which points into
    // words_. Members are destroyed in reverse, so the reader has to stay last.
    kj::Array<capnp::word> words_;
    kj::Array<kj::ArrayPtr<const capnp::word>> segments_;
    capnp::SegmentArrayMessageReader reader_;
};

// Defined where CapnpMessage is complete; users of the header see only a forward declaration and
// could not delete it themselves.
void CapnpMessageDeleter::operator()(CapnpMessage* message) const { delete message; }

namespace {

void write_to_stderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// A static inside the function is ready at its first use, even during another file's static
// initialization. The reference lets the setter assign through it.
DiagnoseLineSink& line_sink() {
    static DiagnoseLineSink sink = write_to_stderr;
    return sink;
}

void diagnose_line(const std::string& text) { write_diagnose_line(text); }

// Built byte by byte, so neither the alignment of the input nor the byte order of the machine
// matters: 01 02 00 00 gives 513.
std::uint32_t le32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
           (std::uint32_t{bytes[3]} << 24);
}

// Runs `read`; a Cap'n Proto error (a pointer that can't be followed, a limit) is its text.
template <class F>
auto guarded(F&& read) -> common::Result<decltype(read())> {
    // When read itself returns an optional, the result has two layers: an error if the read threw,
    // and an empty optional if there was nothing to read. Callers have to look at both.
    try {
        return read();
    } catch (const kj::Exception& error) {
        return common::fail(error.getDescription().cStr());
    }
}

// A text that can be read, is UTF-8 and is not empty.
template <class F>
std::optional<std::string> optional_text(F&& read) {
    // The getter runs inside the guard because following the text pointer can throw. The text is
    // copied with its explicit size, so a zero byte within it does not cut it short.
    auto text = guarded([&] {
        capnp::Text::Reader value = read();
        return std::string(value.cStr(), value.size());
    });
    if (!text || text->empty() || !common::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> ip_to_string(diagnose_schema::IpAddr::Reader ip) {
    auto text = guarded([&]() -> std::optional<std::string> {
        // A sender with a newer schema can set a union member unknown here; that ends in the
        // default branch as no address.
        switch (ip.which()) {
            case diagnose_schema::IpAddr::V4:
                return ipv4_text(ip.getV4());
            case diagnose_schema::IpAddr::V6: {
                auto data = ip.getV6();
                // The span below has a fixed extent of 16, while a data field can have any length,
                // so the size must be checked first.
                if (data.size() != 16) return std::nullopt;
                return ipv6_text(std::span<const std::uint8_t, 16>(data.begin(), 16));
            }
            default:
                return std::nullopt;
        }
    });
    return text ? *text : std::nullopt;
}

// Takes a callable rather than an endpoint so that following the endpoint's own pointer also
// happens inside the guard.
template <class F>
std::optional<std::string> endpoint_text(F&& read) {
    auto text = guarded([&]() -> std::optional<std::string> {
        diagnose_schema::Endpoint::Reader endpoint = read();
        // Cap'n Proto reads a null pointer as a struct of default values, so absence has to be
        // asked for explicitly or it would pass for real data.
        if (!endpoint.hasIp()) return std::nullopt;
        auto address = ip_to_string(endpoint.getIp());
        if (!address) return std::nullopt;
        return fmt::format("{}:{}", *address, endpoint.getPort());
    });
    return text ? *text : std::nullopt;
}

ConnectionRow connection_row_from_entry(diagnose_schema::ConnectionEntry::Reader entry, const LabelContext& context,
                                        std::uint64_t now_ms) {
    ConnectionRow row;
    if (entry.hasSource()) row.source = endpoint_text([&] { return entry.getSource(); });
    if (entry.hasTargetSocket()) row.target_socket = endpoint_text([&] { return entry.getTargetSocket(); });
    if (entry.hasConnectorLocal()) row.connector_local = endpoint_text([&] { return entry.getConnectorLocal(); });
    if (entry.hasTargetDomain()) row.target_domain = optional_text([&] { return entry.getTargetDomain(); });
    if (entry.hasSniffedTargetDomain()) {
        row.sniffed_target_domain = optional_text([&] { return entry.getSniffedTargetDomain(); });
    }
    // Needs the domain and socket set above. The sniffed domain is kept in its own field and has
    // no part in this label.
    row.target = target_label(row.target_domain, row.target_socket, entry.getTargetPort());
    row.rule_id = entry.getRuleId();
    row.proxy_id = entry.getProxyId();
    row.rule_label = rule_label(row.rule_id, context);
    row.exit_label = exit_label(row.proxy_id, context);
    // A field missing from a sender's older, shorter struct reads as its schema default, so such
    // messages still give complete rows.
    row.created_at_ms = entry.getCreatedAtMs();
    row.time_text = time_text(row.created_at_ms, now_ms);
    row.tx_bytes = entry.getTxBytes();
    row.rx_bytes = entry.getRxBytes();
    row.connection_id = entry.getConnectionId();
    row.snapshot_id = entry.getSnapshotId();
    row.last_activity_at_ms = entry.getLastActivityAtMs();
    row.last_tx_at_ms = entry.getLastTxAtMs();
    row.last_rx_at_ms = entry.getLastRxAtMs();
    row.closed_at_ms = entry.getClosedAtMs();
    row.tx_bps = entry.getTxBps();
    row.rx_bps = entry.getRxBps();
    row.connected_at_ms = entry.getConnectedAtMs();
    row.first_rx_at_ms = entry.getFirstRxAtMs();
    row.dns_wait_us = entry.getDnsWaitUs();
    row.error_code = entry.getErrorCode();
    row.protocol = entry.getProtocol();
    row.lifecycle = entry.getLifecycle();
    row.endpoint_protocol = entry.getEndpointProtocol();
    row.phase = entry.getPhase();
    row.error_source = entry.getErrorSource();
    return row;
}

// The rows of one list message: read, root, entries, one row each.
template <class List, class Row, class Build>
std::vector<Row> decode_list(std::string_view label, std::span<const std::uint8_t> bytes, Build&& build) {
    // The root and entry readers below point into this message, so it has to stay in scope until
    // the rows are built.
    auto message = read_capnp_message(label, bytes);
    if (!message) return {};
    auto root = guarded([&] { return (*message)->root<List>(); });
    if (!root) {
        diagnose_line(fmt::format("{} get_root failed: {}", label, root.error().what()));
        return {};
    }
    auto entries = guarded([&] { return root->getEntries(); });
    if (!entries) {
        diagnose_line(fmt::format("{} get_entries failed: {}", label, entries.error().what()));
        return {};
    }
    // Every real entry takes at least one word; a list of empty structs claiming more entries
    // than the message has words would only make rows out of nothing, millions of them.
    if (entries->size() > (*message)->words()) {
        diagnose_line(fmt::format("{} get_entries failed: {} entries in a message of {} words", label,
                                  entries->size(), (*message)->words()));
        return {};
    }
    // Every read of an entry can meet a pointer that can't be followed: one such entry makes
    // the message unreadable as a whole.
    auto rows = guarded([&] {
        std::vector<Row> built;
        // The check above bounds this reservation: a message holds at most 8,388,608 words, so no
        // larger entry count gets here.
        built.reserve(entries->size());
        for (auto entry : *entries) built.push_back(build(entry));
        return built;
    });
    if (!rows) {
        diagnose_line(fmt::format("{} get_entries failed: {}", label, rows.error().what()));
        return {};
    }
    return std::move(*rows);
}

}  // namespace

void set_diagnose_line_sink(DiagnoseLineSink sink) { line_sink() = sink ? sink : write_to_stderr; }

void write_diagnose_line(std::string_view text) {
    // The line is put together first so that the sink is called once for it and never gets a
    // fragment.
    std::string line = "[diagnose_capnp] ";
    line.append(text);
    line += '\n';
    line_sink()(line);
}

common::Result<CapnpMessagePtr> frame_capnp_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return common::fail("message too short for its segment table");
    std::uint32_t announced = le32(bytes.data());
    // The wire holds the segment count minus one: 0 means one segment, 510 means 511, and 511 is
    // refused. The text widens the number before adding one, so 4294967295 does not wrap to 0.
    if (announced >= kMaxSegments) {
        return common::fail(fmt::format("segment count {} is not between 1 and {}",
                                        std::uint64_t{announced} + 1, kMaxSegments));
    }
    std::size_t count = std::size_t{announced} + 1;
    // The table holds the count and one size per segment, four bytes each, padded to a multiple of
    // eight: one segment takes 8 bytes, two take 12 and are padded to 16.
    std::size_t table_bytes = (4 * (count + 1) + 7) / 8 * 8;
    if (bytes.size() < table_bytes) return common::fail("message too short for its segment table");
    std::vector<std::uint32_t> sizes(count);
    // The sum is 64 bits wide, so 511 sizes of 32 bits each can't overflow it and slip under the
    // limit.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sizes[i] = le32(bytes.data() + 4 + 4 * i);
        total += sizes[i];
    }
    if (total > kMaxMessageWords) {
        return common::fail(fmt::format("message of {} words is over {} words", total, kMaxMessageWords));
    }
    // Rounding down ignores an incomplete last word: 23 bytes hold 2 words. Bytes beyond the
    // announced words are accepted and not copied.
    if ((bytes.size() - table_bytes) / 8 < total) {
        return common::fail(fmt::format("message announces {} words but holds {} bytes after its segment table",
                                        total, bytes.size() - table_bytes));
    }
    // The input may start at any address, while Cap'n Proto words need their alignment, so the
    // body is copied. The checks above keep the copy within 64 MiB.
    auto words = kj::heapArray<capnp::word>(total);
    // A message of zero words passes the framing checks; memcpy must not be given a null pointer
    // even for zero bytes.
    if (total > 0) std::memcpy(words.begin(), bytes.data() + table_bytes, total * 8);
    auto segments = kj::heapArray<kj::ArrayPtr<const capnp::word>>(count);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Segments lie back to back in the copy: with sizes 3 and 5 the second starts at word 3.
        // An empty segment is allowed and leaves the offset alone.
        segments[i] = kj::ArrayPtr<const capnp::word>(words.begin() + offset, sizes[i]);
        offset += sizes[i];
    }
    // make_unique can't build a pointer with a custom deleter, hence the plain new.
    return CapnpMessagePtr(new CapnpMessage(kj::mv(words), kj::mv(segments)));
}

std::optional<CapnpMessagePtr> read_capnp_message(std::string_view label, std::span<const std::uint8_t> bytes) {
    auto message = frame_capnp_message(bytes);
    if (!message) {
        diagnose_line(fmt::format("{} read_message failed: {} ({} bytes)", label, message.error().what(), bytes.size()));
        return std::nullopt;
    }
    return std::move(*message);
}

TrafficCounters decode_traffic_stats(std::span<const std::uint8_t> bytes) {
    auto message = read_capnp_message("traffic_stats", bytes);
    if (!message) return {};
    auto counters = guarded([&] {
        auto stats = (*message)->root<diagnose_schema::TrafficStats>();
        // These values fill the struct by position and all have the same type, so a swapped pair
        // would compile and show wrong numbers. Keep the order of the struct's fields.
        return TrafficCounters{stats.getActiveConnections(), stats.getTxBytes(), stats.getRxBytes(),
                               stats.getTxBps(), stats.getRxBps()};
    });
    if (!counters) {
        diagnose_line(fmt::format("traffic_stats get_root failed: {}", counters.error().what()));
        return {};
    }
    return *counters;
}

std::vector<ConnectionRow> decode_connections(std::span<const std::uint8_t> bytes, const LabelContext& context,
                                              std::uint64_t now_ms) {
    // One now_ms serves the whole list, so the ages of all rows are measured from the same moment.
    return decode_list<diagnose_schema::ConnectionList, ConnectionRow>(
        "connections", bytes, [&](auto entry) { return connection_row_from_entry(entry, context, now_ms); });
}

std::vector<FakeDnsRow> decode_fake_dns(std::span<const std::uint8_t> bytes) {
    return decode_list<diagnose_schema::FakeDnsList, FakeDnsRow>("fake_dns", bytes, [](auto entry) {
        FakeDnsRow row;
        // The getter can throw before ip_to_string and its own guard are entered, so it gets a
        // guard here. Without it, one bad address would discard the whole list.
        auto fake = guarded([&] { return entry.hasFakeIp() ? ip_to_string(entry.getFakeIp()) : std::nullopt; });
        auto real = guarded([&] { return entry.hasRealIp() ? ip_to_string(entry.getRealIp()) : std::nullopt; });
        row.fake_ip = fake && *fake ? **fake : "?";
        row.real_ip = real && *real ? **real : "-";
        if (entry.hasDomain()) row.domain = optional_text([&] { return entry.getDomain(); }).value_or("");
        return row;
    });
}

std::vector<LatencyRow> decode_url_tests(std::span<const std::uint8_t> bytes) {
    return decode_list<diagnose_schema::UrlTestList, LatencyRow>("url_test", bytes, [](auto entry) {
        LatencyRow row;
        row.proxy_id = entry.getProxyId();
        row.has_latency = entry.getHasLatency();
        row.latency_ms = row.has_latency ? entry.getLatencyMs() : 0;
        // The error does not depend on has_latency, so a row can carry both a latency and an
        // error.
        if (entry.hasError()) row.error = optional_text([&] { return entry.getError(); });
        return row;
    });
}

std::string target_label(const std::optional<std::string>& target_domain,
                         const std::optional<std::string>& target_socket, std::uint16_t target_port) {
    // The domain wins over the socket and gets the port unless that is 0. The socket text already
    // has its own port, so target_port is not added to it; with a port alone the label is like
    // "?:443".
    if (target_domain) return target_port != 0 ? fmt::format("{}:{}", *target_domain, target_port) : *target_domain;
    if (target_socket) return *target_socket;
    if (target_port != 0) return fmt::format("?:{}", target_port);
    return "unknown";
}

std::string rule_label(std::int64_t rule_id, const LabelContext& context) {
    if (rule_id == 0) return "Final";
    if (rule_id < 0) {
        // The negated id as unsigned, so the most negative id prints as its magnitude.
        std::uint64_t id = 0 - static_cast<std::uint64_t>(rule_id);
        // Custom rules are reported with negated ids, so -7 looks for the custom rule with id 7.
        for (const auto& rule : context.custom_rules) {
            if (static_cast<std::uint64_t>(rule.id) == id) return fmt::format("Custom · {}", rule.ruleset_name);
        }
        return fmt::format("Custom #{}", id);
    }
    auto owner = context.ruleset_of_rule.find(rule_id);
    if (owner == context.ruleset_of_rule.end()) return fmt::format("Rule #{}", rule_id);
    const std::int64_t ruleset_id = owner->second;
    for (const auto& set : context.rulesets) {
        if (set.id != ruleset_id) continue;
        // Surrounding white space is dropped, so " Streaming " shows as "Streaming". A blank name
        // leaves the loop and falls back to the numbered label, such as "Rule set #3".
        std::string_view name = common::trim_white_space(set.name);
        if (!name.empty()) return std::string(name);
        break;
    }
    return fmt::format("Rule set #{}", ruleset_id);
}

std::string exit_label(std::int64_t proxy_id, const LabelContext& context) {
    if (proxy_id == 0) return "DIRECT";
    for (const auto& proxy : context.proxies) {
        if (proxy.id == proxy_id) return proxy.name;
    }
    // Tested after the proxy list, so a listed proxy with id 1 keeps its own name.
    if (proxy_id == 1) return "DIRECT";
    // A selection carries its proxy's name too, which still gives a label when the proxy list
    // lacks that id.
    for (const auto& selection : context.selections) {
        if (selection.proxy_id == proxy_id) return selection.proxy_name;
    }
    return fmt::format("Proxy #{}", proxy_id);
}

std::string time_text(std::uint64_t created_at_ms, std::uint64_t now_ms) {
    if (created_at_ms == 0) return "-";
    // Also keeps the unsigned subtraction below from wrapping. For example, 90,061,000 ms is
    // 90,061 s, or 3,661 s into its day, and prints as 01:01:01.
    if (now_ms < created_at_ms) {
        std::uint64_t seconds = created_at_ms / 1000 % 86400;
        return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    }
    return format_age_ms(now_ms - created_at_ms);
}

std::string format_age_ms(std::uint64_t ms) {
    // Each limit belongs to the next unit and the division rounds down: 59,999 is "59s ago", while
    // 60,000 and 119,999 are both "1m ago".
    if (ms < 60'000) return fmt::format("{}s ago", ms / 1000);
    if (ms < 3'600'000) return fmt::format("{}m ago", ms / 60'000);
    if (ms < 86'400'000) return fmt::format("{}h ago", ms / 3'600'000);
    return fmt::format("{}d ago", ms / 86'400'000);
}

std::string ipv4_text(std::uint32_t address) {
    // The highest byte comes first: 0x7f000001 gives 127.0.0.1.
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

std::string ipv6_text(std::span<const std::uint8_t, 16> bytes) {
    bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  bytes[10] == 0xff && bytes[11] == 0xff;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
    std::uint16_t groups[8];
    // Each group is two bytes with the high one first, so 0x20 0x01 becomes 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The longest run of two or more zero groups, the first of equal ones.
    int best = -1;
    // Starting at 1 means a single zero group never qualifies, and the strict comparison below
    // keeps the earlier of two equal runs.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            text += "::";
            // Skips one group less than the run holds, because the loop's own increment passes the
            // last one.
            i += best_length - 1;
            continue;
        }
        // No colon is added after "::", which already ends in one. The groups 2001 db8 0 0 1 0 0 1
        // come out as 2001:db8::1:0:0:1, and sixteen zero bytes as "::".
        if (!text.empty() && text.back() != ':') text += ':';
        text += fmt::format("{:x}", groups[i]);
    }
    return text;
}

std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge number in the unsigned result.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace desktop
