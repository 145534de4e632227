// Feeds arbitrary client bytes to the sniffers, as one chunk and split in two.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vpn_stack/records/sniff_domain.hpp"

namespace {

void check_name(const std::optional<std::string>& name) {
    if (!name) return;
    // A sniffed name is already normal: short, lower-case, and stable under normalisation.
    if (name->empty() || name->size() > 253 || vpn_stack::sniff::normalize_sniffed_domain(*name) != name) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vpn_stack::sniff;
    const std::span<const std::uint8_t> input(data, size);
    check_name(classify_sniff_buffer(input).name);

    zbytes::BytesList list;
    const std::size_t split = size == 0 ? 0 : data[0] % size;
    list.push(zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(data, data + split), 0));
    list.push(zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(data + split, data + size), 0));
    check_name(sniff_prefetched_domain(list));

    check_name(parse_server_name_extension(input));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_name(parse_http_host_value(text));
    check_name(normalize_sniffed_domain(text));
    std::size_t cursor = split;
    read_be_u16_at(input, size, cursor);
    return 0;
}
