// Any input: the reply decoder never crashes; what it accepts holds only valid UTF-8 and
// survives a round trip through the helper's writer; whatever the helper's own reader
// accepts, the desktop core reads to the same value. The file readers see the same input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "desktop/services/reply_decoding.hpp"
#include "desktop/services/update_state.hpp"
#include "desktop_helper_ipc/json.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool texts_valid(const desktop::HelperResponse& reply) {
    if (!common::is_valid_utf8(reply.message)) return false;
    if (reply.status && reply.status->device_name && !common::is_valid_utf8(*reply.status->device_name)) return false;
    if (reply.dns_servers) {
        for (const auto& server : *reply.dns_servers) {
            if (!common::is_valid_utf8(server)) return false;
        }
    }
    if (reply.profiles) {
        for (const auto& p : *reply.profiles) {
            if (!common::is_valid_utf8(p.name) || !common::is_valid_utf8(p.updated_at)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto decoded = desktop::decode_helper_response_text(text);
    if (decoded) {
        require(texts_valid(*decoded));
        auto again = desktop::decode_helper_response_text(desktop_helper_ipc::write_response(*decoded));
        require(again.has_value() && *again == *decoded);
    }
    // The helper's reader stops at a NUL byte as if the input ended there; compare only
    // texts without one.
    if (text.find('\0') == text.npos) {
        if (auto helper = desktop_helper_ipc::read_response(text)) {
            require(decoded.has_value() && *decoded == *helper);
        }
    }

    if (auto manifest = desktop::parse_update_manifest(text)) {
        require(common::is_valid_utf8(manifest->version) && common::is_valid_utf8(manifest->url));
    }
    return 0;
}
