/*
 * Builds the desktop window's node tree and connects it to the tasks that feed it. The component
 * made by root_view_with creates a WindowView once: cells first, then the task context and actions
 * that depend on them, and last the background tasks. Each render hands that view to
 * render_window, which reads the cells and assembles the style sheets, the onboarding or status
 * page, the side panel, the import dialog and the status overlay. Clicks travel back as cell
 * writes or actions, so the nodes hold no state of their own.
 */
#include "desktop/views/root_view.hpp"

#include <gtk/gtk.h>

#include <string>

#include "desktop/services/update_state.hpp"
#include "desktop/tasks/configuration_tasks.hpp"
#include "desktop/tasks/connection_tasks.hpp"
#include "desktop/tasks/mode_handlers.hpp"
#include "desktop/ui/style_sheet.hpp"
#include "desktop/views/main_panel.hpp"
#include "desktop/views/status_page.hpp"

namespace desktop::views {

namespace uif = ui_framework;

namespace {

// The open argument only styles the button for this render. The click handler reads the cell again
// with peek(), so it inverts the value current at the click and not the one that was drawn.
uif::Node panel_toggle(const uif::Cell<bool>& panel_open, bool open, bool update_dot) {
    uif::Node toggle = uif::button(open ? "z-panel-toggle open" : "z-panel-toggle")
                           .title(open ? "收起" : "展开")
                           .text("···")
                           .on_click([panel_open](const uif::Event&) { panel_open.write(!panel_open.peek()); });
    // The dot is left out while the panel is open, because the settings inside the panel carry
    // their own dot next to the about label.
    if (!open && update_dot) {
        toggle.add(uif::span("z-update-dot").title("有新版本"));
    }
    return toggle;
}

// Progress and Success have their own class; any other kind falls through to the error look, so a
// newly added HudKind would be drawn as an error until it gets a case here.
uif::Node hud_layer(const HudMessage& message) {
    const char* kind = message.kind == HudKind::Progress  ? "hud busy"
                       : message.kind == HudKind::Success ? "hud success"
                                                          : "hud error";
    return uif::div("hud-layer").add(uif::div(kind)
                                         .attr(uif::Attr::Role, "status")
                                         .add(uif::span("hud-indicator"))
                                         .add(uif::span("hud-message").text(message.text)));
}

}  // namespace

// Reads the shared cells up front and returns the nodes in order: style sheets, the optional
// launch decoration, then one shell holding everything else. Cells that matter only in one branch
// are read inside that branch.
std::vector<uif::Node> render_window(const WindowView& view) {
    const WindowState& s = view.state;
    const UiModel model = s.ui_model.read();
    const bool panel_open = s.panel_open.read();
    const bool import_open = s.import_modal_open.read();
    const std::optional<HudMessage> hud = s.hud.read();
    const UpdateState update = s.update_mirror.read();
    const bool update_dot = update_dot_shown(update);

    std::vector<uif::Node> out;
    out.push_back(uif::style_sheet(ui::window_style_sheet()));
    out.push_back(uif::style_sheet(ui::shell_overrides()));
    // has_profiles_at_start is fixed when the view is created, so importing a first profile later
    // does not switch the launch decoration or the shell class in the middle of a session.
    if (!view.has_profiles_at_start) {
        out.push_back(uif::div("z-arc-ball"));
    }

    uif::Node shell = uif::div(view.has_profiles_at_start ? "z-shell z-no-launch-anim" : "z-shell");
    // A store that could not be read also has no profiles: its error shows on the status page,
    // never behind the onboarding of a fresh install.
    const bool show_onboarding = model.profiles.empty() && !model.snapshot_error && !s.onboarding_dismissed.read();
    if (show_onboarding) {
        shell.add(uif::div("z-main").add(onboarding({
            .open_import =
                [origin = s.import_origin, open = s.import_modal_open] {
                    // The origin is written before the dialog is opened, so the dialog does not
                    // appear with the origin left by the settings entry point.
                    origin.write(ui::ImportOrigin::Onboarding);
                    open.write(true);
                },
            .skip = [dismissed = s.onboarding_dismissed] { dismissed.write(true); },
        })));
    } else {
        shell.add(uif::div("z-main").add(status_page(model, s.status_text.read(), view.status.command_copied,
                                                     {.toggle_connection = view.actions.toggle_connection,
                                                      .copy_text = view.actions.copy_text})));
        shell.add(panel_toggle(s.panel_open, panel_open, update_dot));
    }
    // The aside is added even when closed, just without children, so opening it changes a class
    // and fills an existing element. During onboarding there is no toggle button, but the aside
    // still follows panel_open.
    uif::Node panel = uif::aside(panel_open ? "z-panel open" : "z-panel");
    if (panel_open) {
        // Only an open panel follows the diagnostics, which change every second.
        const DiagnosticsModel diagnostics = s.diagnostics.read();
        for (auto& node : main_panel({.state = s,
                                      .tab = s.panel_tab.read(),
                                      .diagnostics = diagnostics,
                                      .update = update,
                                      .helper_log = *view.helper_log,
                                      .connection_order = *view.connection_order,
                                      .actions = {.refresh_diagnostics = view.actions.refresh_diagnostics,
                                                  .run_script = view.actions.run_script},
                                      .now_ms = view.clock(),
                                      .tasks = view.tasks,
                                      .rule_modal = view.rule_modal,
                                      .updates = view.updates})) {
            panel.add(std::move(node));
        }
    }
    shell.add(std::move(panel));
    if (import_open) {
        // The profile list is fetched on the first render with the dialog open and then kept in
        // the shared optional, so later renders reuse it. Without a lister an empty vector is
        // stored, which also counts as fetched and makes the dereference below valid.
        if (!view.surge_profiles->has_value()) {
            *view.surge_profiles = view.list_surge_profiles ? view.list_surge_profiles()
                                                            : std::vector<SurgeProfileEntry>{};
        }
        shell.add(import_modal({s.import_modal_open, s.import_origin, s.import_url, s.import_status, s.importing},
                               **view.surge_profiles, view.actions.import_profile));
    }
    if (hud) {
        shell.add(hud_layer(*hud));
    }
    out.push_back(std::move(shell));
    return out;
}

// Does nothing when there is no default display. The length is passed explicitly because a
// string_view need not end in a null byte.
void copy_to_clipboard(std::string_view text) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return;
    }
    // Natively: the page is not a secure context, so it has no clipboard of its own.
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
}

// The context takes its cells from the window's own state, which is how results written by a task
// reach the next render.
UiTaskContext window_task_context(const DesktopServices& services, const WindowState& state,
                                  std::shared_ptr<TaskClock> clock) {
    return UiTaskContext{.services = services, .cells = TaskCells::from(state), .clock = std::move(clock)};
}

// Each action holds its own copy of the context, so it stays usable after this function returns.
// run_script is not set here, because it needs the render's script runner; root_view_with adds it.
WindowActions window_actions(const UiTaskContext& context) {
    return WindowActions{
        .toggle_connection = [context](bool connected) { status_button_handler(context, connected)(uif::Event{}); },
        .import_profile = [context] { launch_profile_import(context); },
        .copy_text = copy_to_clipboard,
        .refresh_diagnostics = [context] { (void)spawn_diagnose_refresh(context); },
    };
}

// A failed start of the first load is turned into a fresh model that carries only snapshot_error.
// render_window then sees no profiles but an error, and so picks the status page and not the
// onboarding.
void start_window_tasks(const UiTaskContext& context) {
    if (auto started = spawn_initial_ui_load(context); !started) {
        UiModel failed;
        failed.snapshot_error = start_failure_text(started.error());
        context.cells.ui_model.write(std::move(failed));
    }
    // These only keep the window current; without them it still works.
    (void)spawn_runtime_poll(context);
    (void)spawn_update_mirror(context);
}

uif::Root::Component root_view_with(RootViewOptions options) {
    return [options = std::move(options)](uif::Render& render) {
        const DesktopServices& services = render.context<DesktopServices>();
        // The lambda borrows services, render and options by reference, which is fine because once
        // needs it only during this call. What must live longer, such as the context, is copied
        // into the view.
        const WindowView& view = render.once<WindowView>([&] {
            WindowView made;
            made.has_profiles_at_start = services.has_profiles_at_start;
            made.state = WindowState::create(render.cells());
            made.status = ui::StatusPageCells::create(render.cells());
            made.rule_modal = RuleModalCells::create(render.cells());
            const UiTaskContext context = window_task_context(services, made.state, options.clock);
            made.tasks = context;
            made.updates = options.updates;
            made.actions = window_actions(context);
            made.actions.run_script = [scripts = render.scripts()](std::string script) {
                scripts.run(std::move(script));
            };
            made.helper_log =
                std::make_shared<HelperLogTail>(helper_log_path(), render.cells().make(std::optional<std::string>{}));
            made.list_surge_profiles = list_surge_profiles_from_env;
            // The hook runs after the cells and actions exist but before any window task is
            // started, so it can prepare the services that those tasks will use.
            if (options.on_mounted) {
                options.on_mounted(services);
            }
            start_window_tasks(context);
            return made;
        });
        return render_window(view);
    };
}

// The component is built once with default options and shared by later calls; the per-window state
// is kept by the render passed in, not by this static.
std::vector<uif::Node> root_view(uif::Render& render) {
    static const uif::Root::Component component = root_view_with({});
    return component(render);
}

}  // namespace desktop::views
