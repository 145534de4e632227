/*
 * Builds the node tree of a demo window from fixed texts and one live value, a click counter. The
 * counter's cell is made at the first render and reached through the context, so later renders use
 * the same cell. A click raises the count through that cell, and the following render writes it
 * into a paragraph. The status area and the side panel are built as separate nodes, then moved
 * into a shell that comes after the two style sheets.
 */
#include "demo_view.hpp"

#include <string>

#include "desktop/ui/format.hpp"
#include "desktop/ui/style_sheet.hpp"

namespace desktop::ui::demo {

namespace uif = ui_framework;

std::vector<uif::Node> demo_view(uif::Render& r) {
    auto& context = r.context<DemoContext>();
    // The cell is made at the first render alone; a new one at each render would start from 0 and
    // lose the count. The assignment goes through the shared pointer, so a copy of the context
    // taken earlier sees the new handle too.
    if (r.first()) {
        *context.clicks = r.cell(0);
    }
    // This copies the handle, not the number: the click handler below captures it and still
    // reaches the same cell after this call has returned.
    const uif::Cell<int> clicks = *context.clicks;
    const int count = clicks.read();

    // The rates and the connection count here are plain literals and do not pass through
    // format_bytes. The red banner gets script markup through text(), so it has to appear as
    // characters, not as an element.
    uif::Node status = uif::div("z-status-page")
                           .add(uif::button("z-status-button")
                                    .add(uif::span("z-status-dot green"))
                                    .add(uif::div("z-status-title").text("已连接"))
                                    .add(uif::div("z-status-sub").text("HTTP 代理 + TUN · 轻触断开")))
                           .add(uif::div("z-stats")
                                    .add(uif::div("z-stat")
                                             .add(uif::div("z-stat-value").text("↑ 12 KB/s"))
                                             .add(uif::div("z-stat-label").text("上传")))
                                    .add(uif::div("z-stat")
                                             .add(uif::div("z-stat-value").text("↓ 1.50 MB/s"))
                                             .add(uif::div("z-stat-label").text("下载")))
                                    .add(uif::div("z-stat")
                                             .add(uif::div("z-stat-value").text("42"))
                                             .add(uif::div("z-stat-label").text("活跃连接"))))
                           .add(uif::button("z-term-copy").id("demo-add").on_click([clicks, scripts = r.scripts()](const uif::Event&) {
                               // The handler runs after the render has ended, so it captures the
                               // cell handle and the script runner by value and holds no reference
                               // to r or to locals of this call.
                               clicks.modify([](int& n) { ++n; });
                               scripts.run("document.body.dataset.clicked = 'yes';");
                           }).text("加一"))
                           .add(uif::p("z-status-busy").id("demo-count").text("点击次数 " + std::to_string(count)))
                           .add(uif::div("z-banner red").text("连接失败：<script>alert(1)</script>"));

    // Two of these rows go through format_bytes: 1331 / 1024 is about 1.2998 and shows as 1.3 KB,
    // while 1048575, one byte short of the next unit, shows as 1024.0 KB. The markup row is the
    // one the screenshot test looks for in the parsed DOM.
    uif::Node detail = uif::div("z-detail")
                           .add(uif::div("z-detail-title").text("例子.中国"))
                           .add(uif::div("z-detail-section")
                                    .add(uif::div("z-detail-section-label").text("概览"))
                                    .add(kv_row("域名", "例子.中国"))
                                    .add(kv_row("说明", "<script>alert(1)</script>"))
                                    .add(kv_row("上传", format_bytes(1331)))
                                    .add(kv_row("下载", format_bytes(1048575))));

    // The style measurements find elements by these class names and take the first match, so
    // another "z-toggle on" placed earlier would be measured instead. The id demo-disabled is
    // needed because three buttons share the class z-btn-inline. The detail node is moved in here
    // and must not be used afterwards.
    uif::Node panel = uif::aside("z-panel open").add(
        uif::div("z-panel-inner")
            .add(uif::div("z-panel-tabs")
                     .add(uif::button("z-panel-tab active").text("流量"))
                     .add(uif::button("z-panel-tab").text("路由"))
                     .add(uif::button("z-panel-tab").text("日志"))
                     .add(uif::button("z-panel-tab").text("设置"))
                     .add(uif::div("z-panel-tabs-spacer"))
                     .add(uif::button("z-panel-close").text("×")))
            .add(uif::div("z-panel-body")
                     .add(uif::div("z-row")
                              .add(uif::span("z-dot green"))
                              .add(uif::div("z-row-content")
                                       .add(uif::div("z-row-title").text("www.例子.cn:443"))
                                       .add(uif::div("z-row-sub").text("规则 · 直连")))
                              .add(uif::span("z-row-time").text("3 秒前")))
                     .add(uif::div("z-row")
                              .add(uif::span("z-dot orange"))
                              .add(uif::div("z-row-content")
                                       .add(uif::div("z-row-title").text("api.example.com:443"))
                                       .add(uif::div("z-row-sub").add(uif::span("z-badge-stalled").text("卡住"))))
                              .add(uif::span("z-row-time").text("12 秒前")))
                     .add(std::move(detail))
                     .add(uif::div("z-section")
                              .add(uif::div("z-section-label").text("连接"))
                              .add(uif::div("z-row")
                                       .add(uif::div("z-row-content").add(uif::div("z-row-title").text("TUN 模式")))
                                       .add(uif::button("z-toggle on")))
                              .add(uif::div("z-row")
                                       .add(uif::div("z-row-content").add(uif::div("z-row-title").text("系统 HTTP 代理")))
                                       .add(uif::button("z-toggle off")))
                              .add(uif::div("z-row-button-bar")
                                       .add(uif::button("z-btn-inline").text("刷新"))
                                       .add(uif::button("z-btn-inline danger").text("删除"))
                                       .add(uif::button("z-btn-inline").id("demo-disabled").disabled(true).text("安装")))
                              .add(uif::div("z-chip-row")
                                       .add(uif::button("z-chip active").text("全部"))
                                       .add(uif::button("z-chip").text("直连"))
                                       .add(uif::button("z-chip").text("代理"))))));

    std::vector<uif::Node> out;
    // The order matters: where both sheets set a property with equal specificity, the later one
    // wins, so the overrides come second.
    out.push_back(uif::style_sheet(window_style_sheet()));
    out.push_back(uif::style_sheet(shell_overrides()));
    out.push_back(uif::div("z-shell z-no-launch-anim")
                      .add(uif::div("z-main").add(std::move(status)))
                      .add(uif::button("z-panel-toggle open").title("收起").text("···"))
                      .add(std::move(panel))
                      .add(uif::div("hud-layer").add(uif::div("hud success")
                                                         .attr(uif::Attr::Role, "status")
                                                         .add(uif::span("hud-indicator"))
                                                         .add(uif::span("hud-message").text("已保存")))));
    return out;
}

}  // namespace desktop::ui::demo
