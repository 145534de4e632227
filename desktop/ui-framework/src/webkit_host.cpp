/*
 * Hosts one WebKit page in a GTK window and carries scripts into it and string messages out of it.
 * Scripts sent before the page has finished loading wait in a queue, which is emptied in order
 * once WebKit reports the load as finished. If the web process ends, the queue is thrown away, the
 * page is loaded again, and a reset handler is called so that its owner can rebuild the content.
 * The flags for loading, resetting and the permitted navigation are shared between the senders and
 * the signal callbacks, so the order in which they change matters.
 */
#include "desktop/ui_framework/webkit_host.hpp"

#include "common/log.hpp"
#include "log_targets.hpp"

namespace desktop::ui_framework {

namespace {

// Returning G_SOURCE_REMOVE makes the source one-shot. The function object is not deleted here,
// because GLib calls drop_posted when it destroys the source, and deleting in both places would
// free it twice.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The window's title must be set before this runs, since the bar copies it from there, and the
// window must not be realized yet when the title bar is installed.
void install_plain_titlebar(GtkWindow* window) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // A header bar hands its title to the window, so it carries the window's; an empty custom
    // title keeps it out of the bar.
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), gtk_window_get_title(window));
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "headerbar { background: #ffffff; border: none; box-shadow: none; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider, so the local one is released
    // here.
    g_object_unref(css);
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(window, bar);
}

// Travels through the asynchronous evaluation as its user data. The weak pointer lets the
// completion callback notice that the host has gone without keeping anything of the host alive.
struct EvaluateCall {
    std::weak_ptr<bool> alive;
    std::function<void(common::Result<std::string>)> done;
};

}  // namespace

void WebKitHost::post_to_main(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, new std::function<void()>(std::move(work)), drop_posted);
}

// Timeouts run at default priority, ahead of the idle priority used by post_to_main, so a timer
// that is due can overtake work that was posted earlier.
void WebKitHost::post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                       new std::function<void()>(std::move(work)), drop_posted);
}

std::unique_ptr<WebKitHost> WebKitHost::create(WindowOptions options) {
    std::unique_ptr<WebKitHost> host(new WebKitHost());
    host->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK keeps its own reference to a toplevel window. This one belongs to the host, keeps
    // window_ valid until the destructor, and is given back there after the widget is destroyed.
    g_object_ref_sink(host->window_);
    gtk_window_set_title(host->window_, options.title.c_str());
    gtk_window_set_default_size(host->window_, options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(host->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (options.plain_titlebar) {
        install_plain_titlebar(host->window_);
    }
    if (options.hide_on_close) {
        // gtk_widget_hide_on_delete hides the window and returns TRUE, which stops the default
        // handler from destroying it, so the view and its page live on.
        g_signal_connect(host->window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }

    host->content_ = webkit_user_content_manager_new();
    const std::string_view runtime = page_runtime_script();
    // The runtime is injected at document start, so window.__zev can be in place before scripts of
    // the page itself run. The string_view is copied into a std::string first because the C call
    // needs a terminating null.
    WebKitUserScript* script =
        webkit_user_script_new(std::string(runtime).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(host->content_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(host->content_, "zev");
    g_signal_connect(host->content_, "script-message-received::zev", G_CALLBACK(on_script_message), host.get());

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
                 "enable-html5-local-storage", FALSE, "enable-html5-database", FALSE, "enable-webaudio", FALSE,
                 "enable-webgl", FALSE, "allow-file-access-from-file-urls", FALSE,
                 "allow-universal-access-from-file-urls", FALSE, "enable-page-cache", FALSE, nullptr);
    // The view arrives with a floating reference that the window takes over in gtk_container_add,
    // so the destructor has no separate unref for it. The content manager reference, by contrast,
    // stays with the host.
    host->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", host->content_,
                                               "settings", settings, "is-ephemeral", TRUE, nullptr));
    g_object_unref(settings);
    g_signal_connect(host->view_, "decide-policy", G_CALLBACK(on_decide_policy), host.get());
    g_signal_connect(host->view_, "load-changed", G_CALLBACK(on_load_changed), host.get());
    // No context menu: nothing in it applies to this window.
    g_signal_connect(host->view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                                  WebKitHitTestResult*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(host->window_), GTK_WIDGET(host->view_));

    g_signal_connect(host->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), host.get());
    // The title has to be stored before load_page, which builds the document from it. Loading
    // comes last so that the policy and load handlers are already connected when the first
    // navigation starts.
    host->title_ = options.title;
    host->load_page();
    return host;
}

// Both flags are set before the load begins: scripts sent from now on are queued or dropped, and
// on_decide_policy lets exactly one navigation through. Without re-arming that permission, a
// reload after a crash would be refused.
void WebKitHost::load_page() {
    loaded_ = false;
    navigation_allowed_ = true;
    webkit_web_view_load_html(view_, page_document(title_).c_str(), "about:blank");
}

void WebKitHost::set_page_reset_handler(std::function<void()> handler) { page_reset_handler_ = std::move(handler); }

void WebKitHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* host = static_cast<WebKitHost*>(self);
    LOG_ERROR(kWebKitLogTarget, "the page's web process ended (reason {}); loading the page again",
              static_cast<int>(reason));
    // Queued scripts were meant for the page that is gone. With resetting_ set, send_script drops
    // new ones too, until on_load_changed clears the flag.
    host->waiting_.clear();
    host->resetting_ = true;
    host->load_page();
}

WebKitHost::~WebKitHost() {
    *alive_ = false;
    if (view_ != nullptr) {
        // Handlers that carry this host as their data are disconnected before the widgets are torn
        // down, so signals emitted during destruction cannot reach a half-destroyed object.
        g_signal_handlers_disconnect_by_data(view_, this);
    }
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
    if (window_ != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
    }
}

RootOptions WebKitHost::root_options() {
    RootOptions options;
    options.post = [](std::function<void()> work) { post_to_main(std::move(work)); };
    // The patch is pasted in as a JavaScript expression, so it must be valid as one: the text [1]
    // becomes window.__zev.apply([1]);. The lambdas capture this, so the host must outlive whoever
    // holds these options.
    options.patches = [this](std::string patch) { send_script("window.__zev.apply(" + patch + ");"); };
    options.scripts = [this](std::string script) { send_script(std::move(script)); };
    return options;
}

void WebKitHost::set_message_handler(std::function<void(std::string_view)> handler) {
    message_handler_ = std::move(handler);
}

// Takes one of three paths: dropped during a reset, queued while the page loads, or handed to
// WebKit at once. The completion callback uses nothing of the host, so it may run after the host
// is gone.
void WebKitHost::send_script(std::string script) {
    if (resetting_) {
        return;  // the new page gets the whole tree once it is loaded
    }
    if (!loaded_) {
        waiting_.push_back(std::move(script));
        return;
    }
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                g_object_unref(value);
            }
            if (error != nullptr) {
                // A patch that failed leaves the page behind the tree: worth a loud line.
                LOG_ERROR(kWebKitLogTarget, "script in the page failed: {}", error->message);
                g_error_free(error);
            }
        },
        nullptr);
}

// Bypasses the queue and the reset check, going straight to the view. The result is the value
// converted to a string, so the script 1 + 1 yields "2"; a failure reaches done as an error, and
// done is not called at all once the host is gone.
void WebKitHost::evaluate(std::string script, std::function<void(common::Result<std::string>)> done) {
    auto* pending = new EvaluateCall{alive_, std::move(done)};
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back from the raw pointer, so the call record is freed on each
            // return path below.
            std::unique_ptr<EvaluateCall> call(static_cast<EvaluateCall*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (call->alive.expired()) {
                if (value != nullptr) {
                    g_object_unref(value);
                }
                g_clear_error(&error);
                return;
            }
            if (value == nullptr) {
                // The message is copied before g_clear_error frees the memory it lives in.
                std::string text = error != nullptr ? error->message : "script failed";
                g_clear_error(&error);
                call->done(common::fail(std::move(text)));
                return;
            }
            char* text = jsc_value_to_string(value);
            std::string out = text != nullptr ? text : "";
            g_free(text);
            g_object_unref(value);
            call->done(std::move(out));
        },
        pending);
}

void WebKitHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* host = static_cast<WebKitHost*>(self);
    if (event != WEBKIT_LOAD_FINISHED || host->loaded_) {
        return;
    }
    // Must be set before the loop below: send_script would otherwise push each script back onto
    // the queue and the loop would not end.
    host->loaded_ = true;
    while (!host->waiting_.empty()) {
        std::string script = std::move(host->waiting_.front());
        host->waiting_.pop_front();
        host->send_script(std::move(script));
    }
    if (host->resetting_) {
        // Cleared before the handler runs, because scripts the handler sends would otherwise be
        // dropped.
        host->resetting_ = false;
        if (host->page_reset_handler_) {
            host->page_reset_handler_();
        }
    }
}

gboolean WebKitHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
    auto* host = static_cast<WebKitHost*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            // The page is loaded once; every later navigation is refused.
            if (host->navigation_allowed_) {
                // The permission is used up by the first navigation, and load_page grants it again
                // for a reload. Returning TRUE tells WebKit that the decision has been made here.
                host->navigation_allowed_ = false;
                webkit_policy_decision_use(decision);
            } else {
                LOG_WARN(kWebKitLogTarget, "navigation refused");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            LOG_WARN(kWebKitLogTarget, "new window refused");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            // Other decisions, such as those about responses, are left to WebKit's default
            // handling.
            return FALSE;
    }
}

void WebKitHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* host = static_cast<WebKitHost*>(self);
    // The value is borrowed from the result, so unlike in evaluate it is not unreferenced.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        LOG_WARN(kWebKitLogTarget, "page message dropped: not a text");
        return;
    }
    char* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    if (host->message_handler_) {
        // The handler receives a view of a local string, so it must copy whatever it wants to keep
        // after returning.
        host->message_handler_(message);
    }
}

}  // namespace desktop::ui_framework
