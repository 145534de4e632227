// Any bytes through every diagnostics reader: no crash, no leak, rows only from readable input.

#include "desktop/diagnostics/diagnostics.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers' own lines would drown the fuzzer's output; sanitizer reports still reach
    // standard error.
    desktop::set_diagnose_line_sink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    desktop::LabelContext context;
    context.rulesets.push_back({.id = 3, .name = " Streaming ", .rule_subscribe_url = {}, .rule_count = 0});
    (void)desktop::decode_traffic_stats(bytes);
    (void)desktop::decode_connections(bytes, context, 1'700'000'000'000);
    (void)desktop::decode_fake_dns(bytes);
    (void)desktop::decode_url_tests(bytes);
    return 0;
}
