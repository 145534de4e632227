/*
 * Builds a simple status page from the shared DesktopServices: two style sheets, a title and a
 * line that depends on has_profiles_at_start, the value start_desktop_services fills in, not a
 * fresh look at the profiles.
 */
#include <string>

#include "desktop/core/startup.hpp"
#include "desktop/ui/style_sheet.hpp"

namespace desktop {

namespace uif = ui_framework;

std::vector<uif::Node> startup_placeholder_view(uif::Render& render) {
    const auto& services = render.context<DesktopServices>();
    std::string line = services.has_profiles_at_start ? "配置已就绪" : "尚未导入配置";
    return {
        uif::style_sheet(ui::window_style_sheet()),
        uif::style_sheet(ui::shell_overrides()),
        uif::div("z-status-page")
            .id("startup-placeholder")
            .add(uif::div("z-status-title").text("Zev VPN"))
            .add(uif::div("z-status-sub").text(std::move(line))),
    };
}

}  // namespace desktop
