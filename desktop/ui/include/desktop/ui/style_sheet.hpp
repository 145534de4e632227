#pragma once
// The window's whole look: the window style sheet, then the shell overrides, which win where
// both set a property. Views set class names only.

#include "desktop/ui_framework/node.hpp"

namespace desktop::ui {

ui_framework::TrustedCss window_style_sheet() noexcept;
ui_framework::TrustedCss shell_overrides() noexcept;

}  // namespace desktop::ui
