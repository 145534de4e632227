/*
 * Finds Surge profiles under the home folder and builds the dialog that imports one of them or a
 * pasted URL. list_surge_profiles_from_env turns HOME into candidate folders and scans them, and
 * import_modal draws the entries it is given as buttons. A clicked entry passes through file_url
 * into the same URL cell that the text field writes, so both routes end in the same import_profile
 * callback. The dialog keeps no state of its own: URL, status, importing, origin and open live in
 * the cells it is handed.
 */
#include "desktop/views/import_modal.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace desktop::views {

namespace uif = ui_framework;
namespace fs = std::filesystem;

std::vector<fs::path> surge_profile_folders(const fs::path& home) {
    return {
        home / "Library/Application Support/Surge/Profiles",
        home / "Library/Application Support/Surge-Mac/Profiles",
        // The Surge application's iCloud container, "iCloud.com.nssurge.inc" with "~" for ".".
        home / "Library/Mobile Documents/iCloud~com~nssurge~inc/Documents/Profiles",
    };
}

namespace {

bool valid_utf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// Needs valid UTF-8, as g_utf8_strdown does; the names passed in have been checked or replaced by
// "Unnamed" before. GLib allocates the result, hence g_free as the deleter.
std::string lower_case(const std::string& text) {
    const std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return lowered ? std::string(lowered.get()) : text;
}

}  // namespace

// Collects the entries folder by folder, then sorts them by lower-cased name. The sort is stable
// and compares bytes of the lowered name, so "beta", "Alpha", "alpha" come out as "Alpha",
// "alpha", "beta", the two equal keys staying in the order they were found. Equal names from
// different folders are all kept.
std::vector<SurgeProfileEntry> list_surge_profiles(const std::vector<fs::path>& folders) {
    std::vector<SurgeProfileEntry> entries;
    for (const fs::path& folder : folders) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        // A folder that is missing or can't be opened sets error and is skipped. A failure while
        // stepping ends that folder only; entries already found stay in the list.
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            // Byte for byte: "x.CONF" is not a profile; the entry's type is not looked at.
            if (path.extension() != ".conf") {
                continue;
            }
            std::string stem = path.stem().string();
            // The path is copied because the reference points into the iterator, which moves on. A
            // stem that is not UTF-8 changes only the shown name; the path keeps its real bytes
            // and still leads to the file.
            entries.push_back({valid_utf8(stem) ? std::move(stem) : std::string("Unnamed"), path});
        }
    }
    std::vector<std::pair<std::string, SurgeProfileEntry>> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) {
        // The key is built once per entry rather than in each comparison. std::move here is only a
        // cast, and lower_case returns its own string, so the name is read before the entry is
        // moved from.
        keyed.emplace_back(lower_case(entry.name), std::move(entry));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SurgeProfileEntry> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, entry] : keyed) {
        sorted.push_back(std::move(entry));
    }
    return sorted;
}

std::vector<SurgeProfileEntry> list_surge_profiles_from_env() {
    const char* home = std::getenv("HOME");
    // With HOME unset or not UTF-8 the list is empty, and import_modal then leaves out the whole
    // Surge section.
    if (home == nullptr || !g_utf8_validate(home, -1, nullptr)) {
        return {};
    }
    return list_surge_profiles(surge_profile_folders(home));
}

std::string file_url(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path.native()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '%' || byte == '#' || byte == '?' || byte <= 0x20 || byte == 0x7F) {
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0x0F];
        } else {
            url += c;
        }
    }
    return url;
}

// Picks the style from the wording of the status, case-sensitively: the failure phrases must open
// the text, while "required" may stand anywhere in it. A new failure message needs one of these
// forms to be shown as an error.
std::string_view inline_status_class(std::string_view status) {
    const bool failure = status.starts_with("Failed") || status.starts_with("Refresh failed") ||
                         status.starts_with("Export failed") || status.find("required") != std::string_view::npos;
    return failure ? "inline-status error" : "inline-status";
}

ImportButtonIds import_button_ids(ui::ImportOrigin origin) {
    if (origin == ui::ImportOrigin::Onboarding) {
        return {"status-import-cancel", "status-import-confirm"};
    }
    return {"panel-import-cancel", "panel-import-confirm"};
}

uif::Node import_modal(const ImportModalCells& cells, const std::vector<SurgeProfileEntry>& surge_profiles,
                       const std::function<void()>& import_profile) {
    const std::string url = cells.url.read();
    const std::string status = cells.status.read();
    const bool importing = cells.importing.read();
    const ImportButtonIds ids = import_button_ids(cells.origin.read());

    // Clears the URL and status before hiding the dialog, so that the next opening starts empty.
    // The cells are captured by value because the handlers run after this function has returned.
    auto close = [cells] {
        cells.url.write(std::string());
        cells.status.write(std::string());
        cells.open.write(false);
    };

    uif::Node body = uif::div("modal-body");
    if (!surge_profiles.empty()) {
        uif::Node list = uif::div("surge-profile-list");
        for (const SurgeProfileEntry& entry : surge_profiles) {
            list.add(uif::button("surge-profile-button")
                         .disabled(importing)
                         .add(uif::div("surge-profile-name").text(entry.name))
                         .add(uif::div("surge-profile-path").text(entry.path.string()))
                         .on_click([url_cell = cells.url, target = file_url(entry.path), import_profile](const uif::Event&) {
                             // The cell is written first because import_profile takes no argument:
                             // the URL cell is where this handler leaves the choice.
                             url_cell.write(target);
                             import_profile();
                         }));
        }
        body.add(uif::label().text("从 Surge 导入")).add(std::move(list)).add(uif::div("modal-divider"));
    }
    body.add(uif::label().text("配置 URL"))
        .add(uif::input("url")
                 .value(url)
                 .attr(uif::Attr::Placeholder, "https://example.com/profiles/main.conf")
                 .flag(uif::Attr::Autofocus, true)
                 .on_input([url_cell = cells.url](const uif::Event& event) { url_cell.write(event.value); }));
    if (!status.empty()) {
        body.add(uif::div(std::string(inline_status_class(status))).text(status));
    }

    return uif::div("modal-backdrop")
        .on_click([close, importing](const uif::Event&) {
            // While an import runs the dialog stays until it ends.
            if (!importing) {
                close();
            }
        })
        .add(uif::div("modal")
                 .stop_clicks()
                 .add(uif::div("modal-header")
                          .add(uif::h2().text("导入配置"))
                          .add(uif::p().text("从本机 Surge 导入,或粘贴一个 Surge 配置 URL")))
                 .add(std::move(body))
                 .add(uif::div("modal-actions")
                          .add(uif::button("button secondary")
                                   .id(std::string(ids.cancel))
                                   .disabled(importing)
                                   .text("取消")
                                   .on_click([close](const uif::Event&) { close(); }))
                          .add(uif::button("button primary")
                                   .id(std::string(ids.confirm))
                                   .disabled(importing)
                                   .text(importing ? "导入中…" : "导入")
                                   .on_click([import_profile](const uif::Event&) { import_profile(); }))));
}

}  // namespace desktop::views
