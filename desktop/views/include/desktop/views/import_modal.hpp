#pragma once
// The dialog that imports a profile: the Surge profiles found under the home directory, or
// any URL or path the user types.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/ui_state.hpp"
#include "desktop/ui_framework/node.hpp"

namespace desktop::views {

struct SurgeProfileEntry {
    std::string name;
    std::filesystem::path path;
    bool operator==(const SurgeProfileEntry&) const = default;
};

// The three Surge profile folders, in search order, under `home`.
std::vector<std::filesystem::path> surge_profile_folders(const std::filesystem::path& home);

// Every entry whose extension is exactly "conf" in `folders` (folders that cannot be listed
// give nothing), ordered by the lower-cased name; entries with equal lower-cased names keep
// the order in which they were found.
std::vector<SurgeProfileEntry> list_surge_profiles(const std::vector<std::filesystem::path>& folders);

// The list for `HOME`; empty when it is not set.
std::vector<SurgeProfileEntry> list_surge_profiles_from_env();

// "file://" and the path, with the bytes that a URL reader would take as an escape, a
// fragment, a query or the URL's end ('%', '#', '?', blanks and control bytes)
// percent-encoded, so the URL opens that very file.
std::string file_url(const std::filesystem::path& path);

// "inline-status error" for failure texts, else "inline-status".
std::string_view inline_status_class(std::string_view status);

// The identifiers of the cancel and import buttons, by where the dialog was opened.
struct ImportButtonIds {
    std::string_view cancel;
    std::string_view confirm;
};
ImportButtonIds import_button_ids(ui::ImportOrigin origin);

struct ImportModalCells {
    ui_framework::Cell<bool> open;
    ui_framework::Cell<ui::ImportOrigin> origin;
    ui_framework::Cell<std::string> url;
    ui_framework::Cell<std::string> status;
    ui_framework::Cell<bool> importing;
};

// Reads the cells (the render subscribes) and builds the dialog; `import_profile` starts the
// import of what `url` holds.
ui_framework::Node import_modal(const ImportModalCells& cells, const std::vector<SurgeProfileEntry>& surge_profiles,
                                const std::function<void()>& import_profile);

}  // namespace desktop::views
