#pragma once
// The settings tab: the profiles, the three switches, the no-proxy list, about and update,
// and the folded advanced section; and the update handlers, which work on the shared update
// state directly and copy it into the mirror the view reads.

#include <string>
#include <string_view>

#include "desktop/model/model.hpp"
#include "desktop/services/update_state.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/ui_framework/node.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/views/window_state.hpp"

namespace desktop::views {

// The subscription URL with its user info and query replaced by "***": they often carry an
// access token. A text that is not an absolute URL is shown as it is.
std::string masked_subscription_url(std::string_view url);

// "准备开始下载…", "正在下载… 42%", "正在安装…", "即将重启以完成更新…" or "更新失败：{}".
std::string install_phase_text(const InstallPhase& phase);

// "检查更新": one check on "zev-update-check-once" (none while one runs), then the mirror.
void check_updates_now(const DesktopServices& services, const Cell<UpdateState>& mirror, const FetchOptions& fetch);
// "重试" (and "安装" of an offered update): a failure is cleared, then "zev-update-install"
// starts unless an install is under way or no manifest is known; then the mirror.
void install_update(const DesktopServices& services, const Cell<UpdateState>& mirror, const InstallOptions& options);
// "清空": the ignored versions emptied in memory and in "update-ignored.json" (written under
// the update lock, the configuration directory created 0700 when missing; failures are not
// reported), then the mirror.
void clear_ignored_update_versions(const DesktopServices& services, const Cell<UpdateState>& mirror);

// The tab's body. Seeds `no_proxy_text` from the first loaded snapshot.
ui_framework::Node settings_view(const UiModel& model, const UpdateState& update, const WindowState& state,
                                 const UiTaskContext& tasks, const InstallOptions& updates);

}  // namespace desktop::views
