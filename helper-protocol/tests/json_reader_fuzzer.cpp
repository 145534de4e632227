// Feeds arbitrary bytes to the request and reply readers. Whatever a reader accepts must
// survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop_helper_ipc/json.hpp"

namespace {

template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
    auto first = read(text);
    if (!first) return;
    auto second = read(write(*first));
    if (!second || !(*second == *first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_round_trip(text, desktop_helper_ipc::read_request, desktop_helper_ipc::write_request);
    check_round_trip(text, desktop_helper_ipc::read_response, desktop_helper_ipc::write_response);
    return 0;
}
