// Any bytes: the parser must never read out of bounds, and whatever it accepts must
// survive a write and a second parse unchanged.
#include <cstdint>
#include <cstdlib>

#include "dns/message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = dns::parse_message({data, size});
    if (!parsed) return 0;
    auto written = dns::write_message(*parsed);
    if (!written) std::abort();
    auto again = dns::parse_message(*written);
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
}
