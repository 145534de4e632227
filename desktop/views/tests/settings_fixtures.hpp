#pragma once
// Lookups the routes and settings tests share: nodes by class and text, and the panel opened
// on one tab over a model.

#include <string>
#include <string_view>

#include "window_harness.hpp"

namespace desktop::views::testing {

// The first node whose class list is exactly `cls` and whose text is `text`.
inline const uif::MountedNode* by_class_text(WindowHarness& h, std::string_view cls, std::string_view text) {
    return h.root().find_first(
        [&](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == cls && n.text_content() == text; });
}

// The first node of class `cls` inside `scope` whose text holds `part`.
inline const uif::MountedNode* inside(const uif::MountedNode* scope, std::string_view cls, std::string_view part = {}) {
    if (scope == nullptr) return nullptr;
    if (scope->attr(uif::Attr::Class) == cls && scope->text_content().find(part) != std::string::npos) return scope;
    for (const auto& child : scope->children) {
        if (const auto* found = inside(child.get(), cls, part)) return found;
    }
    return nullptr;
}

// The panel open on `tab` over `model`.
inline void open_tab(WindowHarness& h, const UiModel& model, ui::PanelTabId tab) {
    h.set_model(model);
    h.set(h.state().panel_tab, tab);
    h.set(h.state().panel_open, true);
}

}  // namespace desktop::views::testing
