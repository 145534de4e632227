/*
 * Decides whether an update is offered and keeps the data behind that decision. A manifest text is
 * parsed into an UpdateManifest, and update_available compares the one stored in a state with this
 * build, after consulting the ignored versions read from the configuration directory. The
 * functions that take a SharedUpdateState go through its mutex; the rest work on values or files
 * and take no lock, so update_available is meant for a copy such as read_update_state returns.
 */
#include "desktop/services/update_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/json/decode.hpp"
#include "desktop/json/file.hpp"

namespace desktop {
namespace {

// The content of the ignored-versions file. It is declared ahead of the rest because its
// StructSpec has to be specialized in desktop::json, outside this namespace.
struct IgnoredFile {
    std::vector<std::string> versions;
};

}  // namespace
}  // namespace desktop

namespace desktop::json {

template <>
struct StructSpec<UpdateManifest> {
    static constexpr std::string_view name = "UpdateManifest";
    static constexpr std::size_t array_min = 0;
    // The false marks a key that may be left out; its member then keeps the default from
    // UpdateManifest, such as build 0.
    static constexpr std::array fields = {
        field<&UpdateManifest::version>("version"),
        field<&UpdateManifest::build>("build", false),
        field<&UpdateManifest::url>("url", false),
        field<&UpdateManifest::notes>("notes", false),
        field<&UpdateManifest::mandatory>("mandatory", false),
        field<&UpdateManifest::sha256>("sha256", false),
        field<&UpdateManifest::published_at>("published_at", false),
    };
};

template <>
struct StructSpec<IgnoredFile> {
    static constexpr std::string_view name = "IgnoredFile";
    static constexpr std::size_t array_min = 0;
    static constexpr std::array fields = {field<&IgnoredFile::versions>("versions")};
};

}  // namespace desktop::json

namespace desktop {
namespace {

std::vector<std::string_view> version_parts(std::string_view version) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is stored too. "1.0.5-2" gives 1, 0, 5 and
    // 2, and an empty text gives one empty part. The parts point into the caller's text.
    for (std::size_t i = 0; i <= version.size(); ++i) {
        if (i == version.size() || version[i] == '.' || version[i] == '-') {
            parts.push_back(version.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> version_number(std::string_view part) {
    // std::from_chars takes no plus sign, so it is removed first; a second one fails the digit
    // check.
    if (part.starts_with('+')) part.remove_prefix(1);
    // The empty check is needed because all_of is true for an empty range.
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // 18446744073709551616 is out of range, so it gives no number and is compared as text.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

void set_install_state(SharedUpdateState& shared, InstallPhase phase) {
    shared.modify([&](UpdateState& state) { state.install = std::move(phase); });
}

UpdateState read_update_state(const SharedUpdateState& shared) { return shared.read(); }

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto left = version_parts(a);
    const auto right = version_parts(b);
    const std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The filler makes "1.0" equal to "1.0.0". Numeric comparison puts "1.10" above "1.9",
        // which a comparison by bytes would reverse.
        const std::string_view x = i < left.size() ? left[i] : "0";
        const std::string_view y = i < right.size() ? right[i] : "0";
        const auto nx = version_number(x);
        const auto ny = version_number(y);
        // std::string_view compares bytes as unsigned, like memcmp.
        const std::strong_ordering order = nx && ny ? *nx <=> *ny : x.compare(y) <=> 0;
        if (order != 0) return order;
    }
    return std::strong_ordering::equal;
}

bool update_available(const UpdateState& state) {
    if (!state.latest) return false;
    const UpdateManifest& manifest = *state.latest;
    // Only the identical text counts as ignored: "1.0" in the list does not hide "1.0.0". An
    // ignored version stays hidden even with a higher build number.
    if (std::ranges::find(state.ignored_versions, manifest.version) != state.ignored_versions.end()) return false;
    const auto order = compare_versions(manifest.version, APP_VERSION);
    if (order > 0) return true;
    return order == 0 && manifest.build > APP_BUILD;
}

std::string full_version() { return fmt::format("{} (build {}, {})", APP_VERSION, APP_BUILD, APP_COMMIT_ID); }

std::string marketing_label() { return fmt::format("v{} · build {}", APP_VERSION, APP_BUILD); }

std::string manifest_location() {
    if (const char* configured = std::getenv("ZEV_UPDATE_URL")) return configured;
    return std::string(BUILT_IN_MANIFEST_URL);
}

common::Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    return json::decode_document<UpdateManifest>(text);
}

std::vector<std::string> read_ignored_versions(const std::filesystem::path& config_dir) {
    auto text = json::read_file(config_dir / kIgnoredVersionsFile);
    // The reason is dropped, so a caller cannot tell a missing file from an invalid one.
    if (!text) return {};
    auto file = json::decode_document<IgnoredFile>(*text);
    if (!file) return {};
    return std::move(file->versions);
}

common::Result<void> clear_ignored_versions(const std::filesystem::path& config_dir) {
    // The nested braces form an object, because the inner pair starts with a string. The whole
    // file is replaced; a list already held in an UpdateState is not changed by this.
    nlohmann::ordered_json document = {{"versions", nlohmann::ordered_json::array()}};
    return json::replace_file(config_dir / kIgnoredVersionsFile, document.dump(2));
}

UpdateState initial_update_state(const std::filesystem::path& config_dir) {
    // The defaults stand for an idle installation, no manifest and no check running.
    UpdateState state;
    state.ignored_versions = read_ignored_versions(config_dir);
    return state;
}

}  // namespace desktop
