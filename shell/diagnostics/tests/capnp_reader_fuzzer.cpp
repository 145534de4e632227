// Any bytes as each of a provider response's diagnostics fields, and through the reader's
// operations below the root: no crash, no hang, no read outside the input.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "shell/diagnostics/capnp_reader.hpp"
#include "shell/diagnostics/snapshot_model.hpp"

namespace {

// The failure lines go nowhere: they would drown the fuzzer's own output.
void dropLine(std::string_view) {}

void walk(const shell::CapnpStructReader& reader, int depth) {
    (void)reader.uint64At(0);
    (void)reader.bitAt(96);
    (void)reader.text(0);
    (void)reader.data(0);
    (void)shell::ipAddressText(reader);
    (void)shell::endpointText(shell::EndpointReader{reader});
    if (depth == 0) return;
    for (std::int64_t i = 0; i < 4; ++i) {
        if (auto field = reader.structField(i)) walk(*field, depth - 1);
    }
    // A few elements of each list: lists that share their elements would make the walk
    // cubic in the input, not the reader.
    const auto elements = reader.structList(0);
    for (std::size_t k = 0; k < elements.size() && k < 4; ++k) walk(elements[k], depth - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const shell::SnapshotLogSink sink = dropLine;
    shell::ProviderCommandResponse response;
    response.connectionsCapnp = bytes;
    response.socketsCapnp = bytes;
    response.fakeDnsCapnp = bytes;
    response.trafficCapnp = bytes;
    response.urlTestCapnp = bytes;
    (void)response.connections(sink);
    (void)response.sockets(sink);
    (void)response.fakeDns(sink);
    (void)response.traffic(sink);
    (void)response.proxyLatencies(sink);

    auto message = shell::CapnpMessage::parse(bytes);
    if (!message) return 0;
    auto root = message->rootStruct();
    if (root && *root) walk(**root, 3);
    // Every pointer-sized slot of every segment, as a struct and as a list.
    const auto& segments = message->segments();
    for (std::size_t s = 0; s < segments.size() && s < 8; ++s) {
        for (std::size_t o = 0; o + 8 <= segments[s].size() && o < 512; o += 8) {
            const auto segment = static_cast<std::int64_t>(s);
            const auto offset = static_cast<std::int64_t>(o);
            if (auto found = message->structAt(segment, offset); found && *found) walk(**found, 1);
            (void)message->listAt(segment, offset);
        }
    }
    return 0;
}
