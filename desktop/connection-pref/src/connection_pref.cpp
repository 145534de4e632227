/*
 * Reads and writes the two connection modes as a small JSON object. The StructSpec specialization
 * ties each key to its member for the generic decoder, which does the checking. Parsing and
 * writing hand errors to the caller, while read_connection_pref turns them into the defaults.
 */
#include "desktop/connection_pref/connection_pref.hpp"

#include <nlohmann/json.hpp>

#include "desktop/json/decode.hpp"
#include "desktop/json/file.hpp"

namespace desktop::json {

template <>
struct StructSpec<ConnectionPref> {
    static constexpr std::string_view name = "ConnectionPref";
    static constexpr std::size_t array_min = 0;
    static constexpr std::array fields = {
        field<&ConnectionPref::http>("http"),
        field<&ConnectionPref::tun>("tun"),
    };
};

}  // namespace desktop::json

namespace desktop {

common::Result<ConnectionPref> parse_connection_pref(std::string_view text) {
    return json::decode_document<ConnectionPref>(text);
}

ConnectionPref read_connection_pref(const std::filesystem::path& config_dir) {
    auto text = json::read_file(config_dir / kConnectionPrefFile);
    // An unreadable file ends like an invalid one: proxy on, TUN off.
    if (!text) return {};
    return parse_connection_pref(*text).value_or(ConnectionPref{});
}

common::Result<void> write_connection_pref(const std::filesystem::path& config_dir, const ConnectionPref& pref) {
    nlohmann::ordered_json document = {{"http", pref.http}, {"tun", pref.tun}};
    return json::replace_file(config_dir / kConnectionPrefFile, document.dump(2));
}

}  // namespace desktop
