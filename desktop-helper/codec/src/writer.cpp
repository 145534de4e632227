/*
 * Turns replies, strings and the build version into text. The two writers append to the caller's
 * string without clearing it, so output can be built up piece by piece, while the version text is
 * returned as a new string.
 */
#include <cstdio>

#include <fmt/format.h>

#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper_ipc/json.hpp"

#ifndef TARVO_COMMIT_ID
#define TARVO_COMMIT_ID "unknown"
#endif

namespace desktop_helper {

void write_helper_response(const HelperResponse& response, std::string& out) {
    out += desktop_helper_ipc::write_response(response);
}

void write_json_string(std::string_view text, std::string& out) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would otherwise
                // be negative, compare below 0x20 and be escaped.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

namespace version {

std::string full_version() {
    return fmt::format("{} (build {}, {})", "0.2.0", "407", TARVO_COMMIT_ID);
}

}  // namespace version
}  // namespace desktop_helper
