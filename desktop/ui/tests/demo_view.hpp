#pragma once
// A demo window built from the real style sheets: the status page, a key/value section with
// outside texts (Chinese, markup), a counter button and the side panel.

#include <memory>
#include <vector>

#include "desktop/ui_framework/root.hpp"

namespace desktop::ui::demo {

struct DemoContext {
    // Filled at the first render with the counter cell, so a test can look at it.
    std::shared_ptr<ui_framework::Cell<int>> clicks = std::make_shared<ui_framework::Cell<int>>();
};

std::vector<ui_framework::Node> demo_view(ui_framework::Render& render);

}  // namespace desktop::ui::demo
