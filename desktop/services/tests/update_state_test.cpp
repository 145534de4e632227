// Version comparison, the availability rule, the manifest and ignored-versions readers,
// and the build constants.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/json/file.hpp"
#include "desktop/services/update_state.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop {
namespace {

// Pins the rules behind the offer of an update, from comparing two version strings up to the
// shared state. A manifest and the list of ignored versions go into an UpdateState, and
// update_available decides from these and the build's own version and number. The manifest reader
// reports precise errors, whereas the ignored list falls back to empty when its file is unusable.
// The file tests each work in their own temporary directory.
TEST(UpdateVersions, CompareVersionsByNumberOrText) {
    struct Case {
        std::string a;
        std::string b;
        std::strong_ordering order;
    };
    using O = std::strong_ordering;
    const std::vector<Case> cases = {
        {"1.0.10", "1.0.5", O::greater},
        {"1.0.5.1", "1.0.5", O::greater},
        {"1.0", "1.0.5", O::less},
        {"1.0.5-beta", "1.0.5", O::greater},  // "beta" against the "0" of the shorter side
        {"1.0.5", "1.0.5", O::equal},
        {"1.0.5.0", "1.0.5", O::equal},
        {"1.0.05", "1.0.5", O::equal},
        {"1.0.+5", "1.0.5", O::equal},
        {"1.0.++5", "1.0.5", O::less},                   // not a number: "+" sorts before "5"
        {"1.0.18446744073709551616", "1.0.5", O::less},  // beyond 64 bits: compared as text
        {"1.0.18446744073709551615", "1.0.5", O::greater},
        {"2", "1.0.5", O::greater},
        {"1-0-6", "1.0.5", O::greater},
        {"1..5", "1.0.5", O::less},  // the empty part is text, and "" is a prefix of "0"
        {"", "1.0.5", O::less},
        {"1.0.5a", "1.0.5", O::greater},
        {"1.0.4\xc3\xa9", "1.0.4z", O::greater},  // bytes compare unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.order);
        // Swapping the arguments must mirror the result; 0 <=> order turns greater into less and
        // leaves equal alone.
        EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.order);
    }
}

TEST(UpdateVersions, AvailabilityFollowsVersionBuildAndIgnoredList) {
    // The cases are built from the running build's version and number, so they need no edit when
    // these change.
    const std::string version(APP_VERSION);
    struct Case {
        std::string name;
        std::optional<UpdateManifest> latest;
        std::vector<std::string> ignored;
        bool available;
    };
    const auto manifest = [](std::string v, std::uint64_t build) {
        UpdateManifest m;
        m.version = std::move(v);
        m.build = build;
        return std::optional<UpdateManifest>(m);
    };
    // Appending ".1" gives a newer version, since the missing part counts as 0. The table relies
    // on a build version above 0.9 and a build number of at least 1: with 0, the subtraction would
    // wrap to the largest unsigned value and count as higher. An ignored entry matches by exact
    // text and on the version alone, so it also hides a higher build of that version.
    const std::vector<Case> cases = {
        {"no manifest", std::nullopt, {}, false},
        {"same version and build", manifest(version, APP_BUILD), {}, false},
        {"same version, higher build", manifest(version, APP_BUILD + 1), {}, true},
        {"same version, lower build", manifest(version, APP_BUILD - 1), {}, false},
        {"newer version, build 0", manifest(version + ".1", 0), {}, true},
        {"older version, higher build", manifest("0.9", APP_BUILD + 100), {}, false},
        {"newer but ignored", manifest(version + ".1", 0), {"0.1", version + ".1"}, false},
        {"higher build but ignored", manifest(version, APP_BUILD + 1), {version}, false},
        {"ignored entry differs in spelling", manifest(version + ".1", 0), {" " + version + ".1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateState state;
        state.latest = c.latest;
        state.ignored_versions = c.ignored;
        EXPECT_EQ(update_available(state), c.available);
    }
}

TEST(UpdateVersions, BuildConstantsComeFromTheBuild) {
    EXPECT_EQ(APP_VERSION, EXPECTED_APP_VERSION);
    EXPECT_EQ(APP_BUILD, static_cast<std::uint64_t>(EXPECTED_APP_BUILD));
    EXPECT_EQ(APP_COMMIT_ID, EXPECTED_COMMIT_ID);
    EXPECT_FALSE(APP_COMMIT_ID.empty());
    // With version 1.0.5, build 407 and commit abc, for example, this expects "1.0.5 (build 407,
    // abc)", and the label below expects "v1.0.5 · build 407".
    EXPECT_EQ(full_version(), std::string(EXPECTED_APP_VERSION) + " (build " + std::to_string(EXPECTED_APP_BUILD) +
                                  ", " + EXPECTED_COMMIT_ID + ")");
    EXPECT_EQ(marketing_label(),
              "v" + std::string(EXPECTED_APP_VERSION) + " · build " + std::to_string(EXPECTED_APP_BUILD));
    // Only the scheme and the end of the path are fixed here; the host may change without breaking
    // the test.
    EXPECT_TRUE(BUILT_IN_MANIFEST_URL.starts_with("https://"));
    EXPECT_TRUE(BUILT_IN_MANIFEST_URL.ends_with("/latest/linux/update.json"));
}

TEST(UpdateVersions, ManifestLocationIsTheEnvironmentWhenSetEvenEmpty) {
    ::unsetenv("ZEV_UPDATE_URL");
    // The environment belongs to the whole process, so the variable is removed before this check
    // and again at the end, which keeps the test independent of its surroundings and of other
    // tests. The location must be looked up anew on each call to follow the changes.
    EXPECT_EQ(manifest_location(), BUILT_IN_MANIFEST_URL);
    ::setenv("ZEV_UPDATE_URL", "https://127.0.0.1:8443/u.json", 1);
    EXPECT_EQ(manifest_location(), "https://127.0.0.1:8443/u.json");
    ::setenv("ZEV_UPDATE_URL", "", 1);
    // A variable that is set but empty still wins; only an unset one selects the built-in address.
    EXPECT_EQ(manifest_location(), "");
    ::unsetenv("ZEV_UPDATE_URL");
}

TEST(UpdateManifestReader, ReadsObjectsWithDefaultsAndRefusesTheRest) {
    {
        auto only_version = parse_update_manifest(R"({"version":"1.0.6"})");
        ASSERT_TRUE(only_version.has_value()) << only_version.error().what();
        UpdateManifest expected;
        expected.version = "1.0.6";
        // Comparing with a default-built manifest pins every field but the version to its default.
        // The two checks after it state what those defaults are for build and url, which this
        // comparison alone would not notice changing.
        EXPECT_EQ(*only_version, expected);
        EXPECT_EQ(only_version->build, 0u);
        EXPECT_EQ(only_version->url, "");
    }
    {
        auto full = parse_update_manifest(
            R"({"sha256":"AB12","build":408,"url":"https://dl.example.test/p.deb","notes":"修复\n","mandatory":true,)"
            R"("published_at":"2026-12-01T00:00:00Z","version":"1.0.6","extra":{"ignored":[1,2]}})");
        ASSERT_TRUE(full.has_value()) << full.error().what();
        // The braces fill the fields by position, so reordering the struct changes what is
        // expected here. The outer parentheses keep the commas from splitting the macro's
        // arguments. The input has its keys in another order and an unknown nested "extra", which
        // must be skipped.
        EXPECT_EQ(*full, (UpdateManifest{"1.0.6", 408, "https://dl.example.test/p.deb", "修复\n", true, "AB12",
                                         "2026-12-01T00:00:00Z"}));
    }
    struct Case {
        std::string text;
        std::string error;
    };
    // The error text is compared in full. Repeated keys are refused rather than letting the last
    // one win. Columns count from 1: in the last case the object fills columns 1 to 15, the space
    // is 16 and the stray x is 17.
    const std::vector<Case> cases = {
        {R"({"build":408,"url":"x"})", "missing field `version`"},
        {R"({"version":"1.0.6","version":"1.0.7"})", "duplicate field `version`"},
        {R"({"version":"1.0.6","build":1,"build":2})", "duplicate field `build`"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string"},
        {R"({"version":"1","build":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"version":"1","build":"408"})", "invalid type: string \"408\", expected u64"},
        {R"({"version":"1","mandatory":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"version":"1","url":null})", "invalid type: null, expected a string"},
        {R"(["1.0.6"])", "invalid type: sequence, expected struct UpdateManifest"},
        {"<html>", "expected value at line 1 column 1"},
        {R"({"version":"1"} x)", "trailing characters at line 1 column 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_update_manifest(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().what(), c.error);
    }
}

TEST(IgnoredVersionsFile, InvalidFilesReadAsAnEmptyList) {
    testing_support::TempDir dir;
    const auto file = dir.path() / kIgnoredVersionsFile;
    // No file has been written yet, so a missing file also counts as an empty list.
    EXPECT_TRUE(read_ignored_versions(dir.path()).empty());
    struct Case {
        std::string text;
        std::vector<std::string> versions;
    };
    // One bad item discards the whole list: ["1.0.6",7] gives no versions, not just "1.0.6". An
    // empty result therefore doesn't tell a damaged file from one that ignores nothing.
    const std::vector<Case> cases = {
        {R"({"versions":["1.0.6","1.0.7-beta"]})", {"1.0.6", "1.0.7-beta"}},
        {R"({"other":1,"versions":[]})", {}},
        {R"({"versions":["1.0.6",7]})", {}},
        {R"({"versions":["1.0.6"],"versions":["1.0.7"]})", {}},
        {R"({"versions":"1.0.6"})", {}},
        {R"({})", {}},
        {R"(["1.0.6"])", {}},
        {R"({"versions":["1.0.6"])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(json::replace_file(file, c.text).has_value());
        EXPECT_EQ(read_ignored_versions(dir.path()), c.versions);
        // The state built at startup must take its list from the same file with the same leniency.
        EXPECT_EQ(initial_update_state(dir.path()).ignored_versions, c.versions);
    }
    // A directory in place of the file cannot be read either.
    std::filesystem::remove(file);
    // The file has to be removed first, because a directory can't be created where a regular file
    // exists.
    std::filesystem::create_directory(file);
    EXPECT_TRUE(read_ignored_versions(dir.path()).empty());
}

TEST(IgnoredVersionsFile, ClearingWritesAnEmptyListIndentedByTwo) {
    testing_support::TempDir dir;
    ASSERT_TRUE(json::replace_file(dir.path() / kIgnoredVersionsFile, R"({"versions":["1.0.6"]})").has_value());
    // Shows that the list was filled before the clearing, so the empty result afterwards can't
    // come from a bad setup.
    ASSERT_EQ(read_ignored_versions(dir.path()), std::vector<std::string>{"1.0.6"});
    ASSERT_TRUE(clear_ignored_versions(dir.path()).has_value());
    // The comparison is on exact bytes: the empty array stays on one line and no newline follows
    // the closing brace.
    EXPECT_EQ(json::read_file(dir.path() / kIgnoredVersionsFile).value(), "{\n  \"versions\": []\n}");
    EXPECT_TRUE(read_ignored_versions(dir.path()).empty());
    // Clearing in a directory that doesn't exist must report an error.
    EXPECT_FALSE(clear_ignored_versions(dir.path() / "missing").has_value());
}

TEST(SharedUpdateState, StartsIdleAndChangesUnderItsLock) {
    testing_support::TempDir dir;
    SharedUpdateState shared(initial_update_state(dir.path()));
    UpdateState expected;
    // The directory is empty, so the initial state has to equal a default-built one.
    EXPECT_EQ(read_update_state(shared), expected);
    EXPECT_TRUE(std::holds_alternative<install_phase::Idle>(expected.install));

    set_install_state(shared, install_phase::Downloading{0.25f});
    expected.install = install_phase::Downloading{0.25f};
    EXPECT_EQ(read_update_state(shared), expected);

    // Changes two fields in one call; the checks below rely on both outlasting the next change of
    // the install phase.
    shared.modify([](UpdateState& state) {
        state.checking = true;
        state.last_error = "request failed: timeout";
    });
    // Only the install phase may be replaced here, with checking and last_error left as they were.
    set_install_state(shared, install_phase::Failed{"sha256 mismatch"});
    const UpdateState copy = read_update_state(shared);
    EXPECT_TRUE(copy.checking);
    EXPECT_EQ(copy.last_error, "request failed: timeout");
    // The alternative is wrapped in InstallPhase so that both sides have the same type and the
    // error text is compared as well as the phase.
    EXPECT_EQ(copy.install, InstallPhase(install_phase::Failed{"sha256 mismatch"}));
    EXPECT_NE(copy, expected);
}

}  // namespace
}  // namespace desktop
