// Share links come from outside: the URL and query readers must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vpn_config/store/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto url = vpn_config::parse_url(input); url && url->query) {
        (void)vpn_config::parse_form_urlencoded(*url->query);
    }
    (void)vpn_config::parse_form_urlencoded(input);
    (void)vpn_config::percent_decode(input);
    return 0;
}
