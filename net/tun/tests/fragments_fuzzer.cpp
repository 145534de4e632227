// IPv4 packets from the device, fragments among them, through the reassembly on a clock the
// input moves: it stays within its caps, and everything it hands on is one well-formed
// datagram. A datagram cut to an MTU and handed over in any order comes back as it was.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.hpp"
#include "net/tun/checksum.hpp"
#include "net/tun/fragments.hpp"
#include "net/tun/packet.hpp"

namespace {

using namespace net::tun::packet;

using Input = net::tun::fuzzing::FuzzInput;

void check(bool ok) {
    if (!ok) std::abort();
}

// A datagram handed on: whole, its header's lengths and checksum right.
void check_whole(const zbytes::Bytes& out) {
    const auto s = out.as_slice();
    const auto header = parse_ipv4_header(s);
    check(header.has_value() && header->total_len == s.size());
    check(!is_ipv4_fragment(s));
    check(net::tun::checksum::ipv4_header(s.first(header->header_len)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    runtime::Time now{1000, 0};
    const ReassemblyLimits limits{.max_datagrams = 8, .max_bytes = 32 * 1024, .timeout = std::chrono::seconds(30)};
    Ipv4Reassembler reassembler(limits, [&now] { return now; });
    std::vector<std::vector<std::uint8_t>> pieces;
    std::optional<std::vector<std::uint8_t>> sample;
    while (!in.empty()) {
        const std::uint8_t op = in.u8();
        if (op % 8 == 7) {
            now = *now.add_duration(std::chrono::milliseconds(std::size_t{in.u16()} * 8));
            continue;
        }
        // One packet: a header the input mostly writes, kept parseable so it reaches the
        // reassembly, and a payload of the length it asks for.
        std::vector<std::uint8_t> packet = in.take(20);
        packet.resize(20);
        packet[0] = 0x45;
        packet[12] = 198, packet[13] = 18;  // few sources, so datagrams meet
        packet[16] = 203, packet[17] = 0;
        const std::size_t payload_len = op & 0x80 ? std::size_t{in.u16()} % 1500 : std::size_t{in.u8()};
        auto payload = in.take(payload_len);
        packet.insert(packet.end(), payload.begin(), payload.end());
        packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
        packet[3] = static_cast<std::uint8_t>(packet.size());
        if (!sample && !is_ipv4_fragment(packet) && packet.size() > 28) sample = packet;
        auto out = reassembler.add(zbytes::Bytes::from_vec_with_start(packet, 0));
        if (out && is_ipv4_fragment(packet)) check_whole(*out);
        check(reassembler.datagrams() <= limits.max_datagrams);
        check(reassembler.bytes_held() <= limits.max_bytes);
    }

    // A whole datagram of the input, cut and handed over in an order the input picked.
    if (sample) {
        std::vector<std::uint8_t>& whole = *sample;
        const std::size_t mtu = 28 + std::size_t{data[0]} % 64 * 8;
        auto cut = fragment_ipv4(whole, mtu, 0x4242);
        check(cut.has_value());
        std::vector<std::size_t> order(cut->size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[data[i % size] % i]);
        Ipv4Reassembler fresh;
        std::optional<zbytes::Bytes> out;
        for (std::size_t i = 0; i < order.size(); ++i) {
            check(!out);
            out = fresh.add(zbytes::Bytes::from_vec_with_start((*cut)[order[i]], 0));
        }
        check(out.has_value());
        const auto s = out->as_slice();
        if (cut->size() == 1) {
            // It fitted: handed on as it came.
            check(std::equal(s.begin(), s.end(), whole.begin(), whole.end()));
            return 0;
        }
        check_whole(*out);
        check(s.size() == whole.size());
        // Everything but the identification, the flags and the checksum is the original's.
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (i == 4 || i == 5 || i == 6 || i == 7 || i == 10 || i == 11) continue;
            check(s[i] == whole[i]);
        }
    }
    return 0;
}
