// The import dialog: the Surge profile list from a fake home directory, the file URLs it
// builds, and its DOM and handlers in every state.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/views/import_modal.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/database/download.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
namespace fs = std::filesystem;
using views::testing::WindowHarness;
using desktop::UiModel;
using desktop::ui::ImportOrigin;

namespace {

// Creates the missing parent folders first, because an ofstream does not create directories and
// would write nothing. An existing file is truncated, so a second call replaces its content.
void touch(const fs::path& path, const std::string& content = "[General]\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

std::vector<std::string> names(const std::vector<views::SurgeProfileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.name);
    }
    return out;
}

// Builds three profile folders under a temporary home, compares the merged listing with a
// hand-sorted one, then points HOME at the same tree to show that the environment variant gives
// equal entries.
TEST(SurgeProfileListTest, ListsConfEntriesOfTheThreeFoldersInStableLowerCaseOrder) {
    testing_support::TempDir home;
    const auto folders = views::surge_profile_folders(home.path());
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0], home.path() / "Library/Application Support/Surge/Profiles");
    EXPECT_EQ(folders[1], home.path() / "Library/Application Support/Surge-Mac/Profiles");
    EXPECT_EQ(folders[2], home.path() / "Library/Mobile Documents/iCloud~com~nssurge~inc/Documents/Profiles");

    // The names probe the filter and the sort. "notes.txt", "x.CONF" and ".conf" must be absent
    // from the result: the extension match is case-sensitive, and a bare ".conf" is a file name
    // without an extension. The name that is not valid UTF-8 stays in, listed as "Unnamed".
    for (const char* name : {"b.conf", "A.conf", "a.conf", "notes.txt", "x.CONF", "same.conf", "éclair.conf",
                             "\xff.conf", ".conf"}) {
        touch(folders[0] / name);
    }
    fs::create_directories(folders[0] / "y.conf");  // a folder with the extension counts
    touch(folders[1] / "same.conf");
    touch(folders[1] / "Éclair.conf");  // lower-cases (Unicode) to the first folder's éclair
    touch(folders[2] / "Zeta.conf");
    const auto entries = views::list_surge_profiles(folders);

    // "A" and "a" are equal keys: they keep the order the first folder was listed in.
    std::vector<std::string> listed;
    // Directory iteration order is unspecified, so the relative place of "A.conf" and "a.conf"
    // cannot be hard-coded. It is read here from the same unchanged folder and decides the first
    // two expected names.
    for (const auto& e : fs::directory_iterator(folders[0])) {
        listed.push_back(e.path().filename().string());
    }
    const bool upper_first = std::find(listed.begin(), listed.end(), "A.conf") <
                             std::find(listed.begin(), listed.end(), "a.conf");
    // Sorted by lower-cased name: "unnamed" falls between "same" and "y", and "Zeta" follows "y"
    // although a plain byte compare would put its capital first. The accented names come last
    // because their UTF-8 bytes are greater than ASCII letters.
    const std::vector<std::string> expected = {
        upper_first ? "A" : "a", upper_first ? "a" : "A", "b", "same", "same", "Unnamed", "y", "Zeta", "éclair",
        "Éclair"};
    EXPECT_EQ(names(entries), expected);
    // The same name in two folders: the first folder's entry first.
    EXPECT_EQ(entries[3].path, folders[0] / "same.conf");
    EXPECT_EQ(entries[4].path, folders[1] / "same.conf");
    // Both spellings lower-case to one key, so the folder order decides, as it does for the two
    // "same" entries.
    EXPECT_EQ(entries[8].path, folders[0] / "éclair.conf");
    EXPECT_EQ(entries[9].path, folders[1] / "Éclair.conf");

    // The window reads the folders under HOME; no HOME, or nothing there: no entries.
    const char* home_now = std::getenv("HOME");
    // The value is copied before the first setenv, since the pointer from getenv may be
    // invalidated by a later change to the environment.
    const std::optional<std::string> saved_home = home_now ? std::optional<std::string>(home_now) : std::nullopt;
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(views::list_surge_profiles_from_env(), entries);
    setenv("HOME", (home.path() / "missing").c_str(), 1);
    EXPECT_TRUE(views::list_surge_profiles_from_env().empty());
    unsetenv("HOME");
    EXPECT_TRUE(views::list_surge_profiles_from_env().empty());
    // HOME belongs to the whole process, so later tests would see this change. If it was not set
    // at the start, the unsetenv above already left it that way. The checks in between are
    // EXPECTs, which do not return early and skip this step.
    if (saved_home) {
        setenv("HOME", saved_home->c_str(), 1);
    }
}

TEST(SurgeProfileListTest, FileUrlsOpenTheNamedFileWhateverItsName) {
    struct Case {
        std::string path;
        std::string url;
    };
    // Only characters that would break the URL are escaped: space, '%', '#', '?' and the control
    // character tab. Slashes and non-ASCII letters pass through. For example "100%#1?" becomes
    // "100%25%231%3F", with the percent sign itself escaped so that decoding gives it back once.
    const std::vector<Case> cases = {
        {"/home/u/main.conf", "file:///home/u/main.conf"},
        {"/home/u/Library/Application Support/Surge/Profiles/a.conf",
         "file:///home/u/Library/Application%20Support/Surge/Profiles/a.conf"},
        {"/p/100%#1?.conf", "file:///p/100%25%231%3F.conf"},
        {"/p/tab\there.conf", "file:///p/tab%09here.conf"},
        {"/p/配置.conf", "file:///p/配置.conf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(views::file_url(c.path), c.url);
    }

    // Read back through the profile reader the import uses: each opens its own file, even
    // beside a file named by the part before '#' or '?'.
    testing_support::TempDir dir;
    touch(dir.path() / "a b" / "100", "decoy");
    // This is what "100%#1?.conf" shrinks to when a URL reader cuts it at an unescaped '#'. With
    // the decoy present, such a cut would open a real file and show up as wrong text.
    touch(dir.path() / "a b" / "100%", "decoy");
    // "100%25.conf" guards against decoding a name that already looks escaped: its URL must carry
    // "%2525", or the reader would look for "100%.conf".
    for (const char* name : {"100%#1?.conf", "100%25.conf", "sp ace.conf", "配置.conf"}) {
        const auto path = dir.path() / "a b" / name;
        // Each file holds its own name, so the text read back identifies which file was opened.
        touch(path, std::string("# ") + name + "\n");
        const auto text = vpn_config::fetch_profile_text(views::file_url(path));
        // This must be an ASSERT, because the next line dereferences the result. The error is only
        // evaluated when the assertion fails, so a successful result is not asked for one.
        ASSERT_TRUE(text) << name << ": " << text.error().what();
        EXPECT_EQ(*text, std::string("# ") + name + "\n");
    }
}

TEST(ImportModalTest, StatusClassAndButtonIds) {
    // The class is derived from the wording of the status, so these texts and the matching rule
    // have to change together. The word "failed" alone is not enough: it marks an error in
    // "Refresh failed: timeout" but not at the start of "failed lower case".
    const std::vector<std::pair<std::string, std::string>> statuses = {
        {"Importing profile...", "inline-status"},
        {"Failed to import profile: bad line", "inline-status error"},
        {"Refresh failed: timeout", "inline-status error"},
        {"Export failed", "inline-status error"},
        {"URL is required.", "inline-status error"},
        {"Subscription URL is required.", "inline-status error"},
        {"已导入", "inline-status"},
        {"failed lower case", "inline-status"},
    };
    for (const auto& [text, cls] : statuses) {
        EXPECT_EQ(views::inline_status_class(text), cls) << text;
    }
    EXPECT_EQ(views::import_button_ids(ImportOrigin::Onboarding).cancel, "status-import-cancel");
    EXPECT_EQ(views::import_button_ids(ImportOrigin::Onboarding).confirm, "status-import-confirm");
    EXPECT_EQ(views::import_button_ids(ImportOrigin::Settings).cancel, "panel-import-cancel");
    // A byte that names no listed origin here still has to give usable ids; 7 ends up with the
    // settings panel's button.
    EXPECT_EQ(views::import_button_ids(desktop::ui::import_origin_from_byte(7)).confirm, "panel-import-confirm");
}

// The first entry carries markup in both name and path, to show that it is displayed as text. The
// second has a space and a '#' in its path, which the handler test needs for URL escaping; tests
// address both by index.
const std::vector<views::SurgeProfileEntry> kProfiles = {
    {"<img src=x onerror=alert(1)>", "/home/u/p/<img src=x onerror=alert(1)>.conf"},
    {"work", "/home/u/p/work #2.conf"},
};

// The dialog idle, importing and failed: texts, classes, ids and what is disabled.
TEST(ImportModalTest, DialogStates) {
    struct Case {
        std::string name;
        ImportOrigin origin;
        bool importing;
        std::string url;
        std::string status;
        std::string cancel_id;
        std::string confirm_id;
        std::string confirm_text;
        std::string status_class;  // empty when no status line
    };
    const std::vector<Case> cases = {
        {"idle", ImportOrigin::Onboarding, false, "", "", "status-import-cancel", "status-import-confirm", "导入", ""},
        {"importing", ImportOrigin::Onboarding, true, "https://example.com/a.conf", "Importing profile...",
         "status-import-cancel", "status-import-confirm", "导入中…", "inline-status"},
        {"failed", ImportOrigin::Settings, false, "file:///nope.conf", "Failed to import profile: no such file",
         "panel-import-cancel", "panel-import-confirm", "导入", "inline-status error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case keeps the clicks at the end of one case, which may close the
        // dialog and clear its cells, from affecting the next.
        WindowHarness h(true, kProfiles);
        const auto& s = h.state();
        h.set(s.import_origin, c.origin);
        h.set(s.importing, c.importing);
        h.set(s.import_url, c.url);
        h.set(s.import_status, c.status);
        // Opened last, so the dialog is checked with the case's origin, flag, URL and status
        // already in place.
        h.set(s.import_modal_open, true);

        const auto* backdrop = h.by_class("modal-backdrop");
        ASSERT_NE(backdrop, nullptr);
        EXPECT_EQ(WindowHarness::child_classes(*backdrop), (std::vector<std::string>{"modal"}));
        EXPECT_EQ(WindowHarness::child_classes(*backdrop->children[0]),
                  (std::vector<std::string>{"modal-header", "modal-body", "modal-actions"}));
        // text_content joins nested texts without a separator, so the title "导入配置" runs straight
        // into the hint that follows it.
        EXPECT_EQ(h.text_of_class("modal-header"), "导入配置从本机 Surge 导入,或粘贴一个 Surge 配置 URL");

        const auto* body = h.by_class("modal-body");
        // Empty strings stand for children without a class: the two labels at 0 and 3 and the URL
        // input at 4. The status line is appended at index 5 only when there is a status, so the
        // earlier indexes hold in each state.
        std::vector<std::string> body_children = {"", "surge-profile-list", "modal-divider", "", ""};
        if (!c.status_class.empty()) {
            body_children.push_back(c.status_class);
        }
        EXPECT_EQ(WindowHarness::child_classes(*body), body_children);
        EXPECT_EQ(body->children[0]->text_content(), "从 Surge 导入");
        EXPECT_EQ(body->children[3]->text_content(), "配置 URL");
        const auto& field = *body->children[4];
        EXPECT_EQ(field.tag, uif::Tag::Input);
        EXPECT_EQ(field.attr(uif::Attr::Type), "url");
        EXPECT_TRUE(field.attr(uif::Attr::Autofocus).has_value());
        // Checks the value held by the input as the user sees it, which comes from the import_url
        // cell.
        EXPECT_EQ(field.dom_value, c.url);
        if (!c.status_class.empty()) {
            EXPECT_EQ(body->children[5]->text_content(), c.status);
        }

        // Profile names and paths are text, markup included.
        const auto* list = h.by_class("surge-profile-list");
        ASSERT_EQ(list->children.size(), 2u);
        EXPECT_EQ(list->children[0]->text_content(),
                  "<img src=x onerror=alert(1)>/home/u/p/<img src=x onerror=alert(1)>.conf");
        for (const auto& button : list->children) {
            // Disabled counts by its presence, whatever its value, as in HTML. While importing,
            // the profile buttons are locked together with the two action buttons below.
            EXPECT_EQ(button->attr(uif::Attr::Disabled).has_value(), c.importing);
        }

        const auto* cancel = h.by_id(c.cancel_id);
        const auto* confirm = h.by_id(c.confirm_id);
        ASSERT_NE(cancel, nullptr);
        ASSERT_NE(confirm, nullptr);
        EXPECT_EQ(cancel->attr(uif::Attr::Class), "button secondary");
        EXPECT_EQ(cancel->text_content(), "取消");
        EXPECT_EQ(confirm->attr(uif::Attr::Class), "button primary");
        EXPECT_EQ(confirm->text_content(), c.confirm_text);
        EXPECT_EQ(cancel->attr(uif::Attr::Disabled).has_value(), c.importing);
        EXPECT_EQ(confirm->attr(uif::Attr::Disabled).has_value(), c.importing);

        // A click inside the box never reaches the backdrop.
        h.click(h.by_class("modal-header"));
        EXPECT_TRUE(s.import_modal_open.peek());
        // The backdrop closes and clears only when no import ran at render.
        h.click(h.by_class("modal-backdrop"));
        EXPECT_EQ(s.import_modal_open.peek(), c.importing);
        EXPECT_EQ(s.import_url.peek(), c.importing ? c.url : "");
        EXPECT_EQ(s.import_status.peek(), c.importing ? c.status : "");
        EXPECT_EQ(h.by_class("modal-backdrop") != nullptr, c.importing);
    }
}

// Walks one window through typing, confirming, picking a profile, cancelling and reopening. The
// steps share state, so the import count and the cells carry over from one to the next.
TEST(ImportModalTest, HandlersWriteTheCellsAndStartTheImport) {
    WindowHarness h(true, kProfiles);
    const auto& s = h.state();
    h.set(s.import_modal_open, true);

    // Child 4 of the body is the URL input, the position checked in DialogStates.
    h.input(h.by_class("modal-body")->children[4].get(), "https://example.com/x.conf");
    EXPECT_EQ(s.import_url.peek(), "https://example.com/x.conf");
    // No origin was set, so a fresh state uses the onboarding ids.
    h.click(h.by_id("status-import-confirm"));
    EXPECT_EQ(h.recorded().imports, 1);

    // A Surge profile imports its own file, its URL escaped where a URL reader would cut it.
    h.click(h.by_class("surge-profile-list")->children[1].get());
    // From "/home/u/p/work #2.conf": the space becomes "%20" and '#' becomes "%23". The click also
    // overwrites the URL typed earlier.
    EXPECT_EQ(s.import_url.peek(), "file:///home/u/p/work%20%232.conf");
    // The count is cumulative: one from the confirm button and one from this profile. The harness
    // only records the request, so the dialog stays open afterwards.
    EXPECT_EQ(h.recorded().imports, 2);
    EXPECT_TRUE(s.import_modal_open.peek());

    // "取消" closes and clears; a successful import (closed by its task) keeps them for next time.
    h.set(s.import_status, std::string("Importing profile..."));
    h.click(h.by_id("status-import-cancel"));
    EXPECT_FALSE(s.import_modal_open.peek());
    EXPECT_EQ(s.import_url.peek(), "");
    EXPECT_EQ(s.import_status.peek(), "");
    EXPECT_EQ(h.by_class("modal-backdrop"), nullptr);

    // Reproduces the state after a successful import: dialog closed, URL still in its cell.
    // Reopening must show that URL in the input.
    h.set(s.import_url, std::string("https://example.com/kept.conf"));
    h.set(s.import_modal_open, true);
    EXPECT_EQ(h.by_class("modal-body")->children[4]->dom_value, "https://example.com/kept.conf");
}

TEST(ImportModalTest, OutsideTextsStayTextInTheDocument) {
    WindowHarness h(true, kProfiles);
    UiModel model = views::testing::model_with_profile();
    // A second source of markup beside the profile names, so both the banner and the dialog are in
    // the document searched below.
    model.snapshot_error = "<img src=x onerror=alert(1)>";
    h.set_model(model);
    h.set(h.state().import_modal_open, true);
    const std::string html = h.root().html_document();
    // One unescaped occurrence anywhere in the serialized document fails this, whereas the next
    // check only needs one escaped occurrence. The banner's text_content then shows that the
    // original characters survive unescaped in the tree.
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(h.text_of_class("z-banner red"), "<img src=x onerror=alert(1)>");
}

}  // namespace
