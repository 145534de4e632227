// Feeds arbitrary bytes to the root helper's request reader. A refusal must carry its
// position; whatever is accepted must also be accepted by the application's reader in its
// written form, with the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper_ipc/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = desktop_helper::read_helper_request(text);
    if (!read) {
        if (read.error().what().find(" at line ") == std::string::npos) __builtin_trap();
        return 0;
    }
    auto again = desktop_helper::read_helper_request(desktop_helper_ipc::write_request(*read));
    if (!again || !(*again == *read)) __builtin_trap();
    return 0;
}
