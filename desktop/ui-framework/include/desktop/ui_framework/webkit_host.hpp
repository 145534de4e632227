#pragma once
// The window that shows a root: a GtkWindow holding one WebKitWebView whose page is loaded
// once, runs the page runtime as a user script, and reports events through the script
// message handler "zev". Patches and scripts sent before the page finished loading wait and
// go out in order.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/error.hpp"
#include "desktop/ui_framework/root.hpp"

namespace desktop::ui_framework {

struct WindowOptions {
    std::string title = "Tarvo";
    int width = 980;
    int height = 680;
    int min_width = 720;
    int min_height = 520;
    // The close button only hides the window.
    bool hide_on_close = true;
    // A title bar that blends into the page: the window buttons on the page's white, no
    // title text, no border (the window keeps its title for the window list).
    bool plain_titlebar = false;
};

class WebKitHost {
public:
    // After gtk_init, on the GTK main thread.
    static std::unique_ptr<WebKitHost> create(WindowOptions options);
    ~WebKitHost();
    WebKitHost(const WebKitHost&) = delete;
    WebKitHost& operator=(const WebKitHost&) = delete;

    GtkWindow* window() const noexcept { return window_; }
    WebKitWebView* view() const noexcept { return view_; }
    bool page_loaded() const noexcept { return loaded_; }

    // What a root needs: UI-thread posting through the main loop, patches and scripts into
    // this page.
    RootOptions root_options();
    // Where the page's event messages go (normally `Root::handle_page_message`).
    void set_message_handler(std::function<void(std::string_view)> handler);
    // Called once a new page replaced one whose web process ended (normally `Root::remount`).
    void set_page_reset_handler(std::function<void()> handler);
    // Runs a script and hands its result, as text, to `done` on the UI thread.
    void evaluate(std::string script, std::function<void(common::Result<std::string>)> done);

    // A closure run on the GTK main thread (any thread may call it).
    static void post_to_main(std::function<void()> work);
    // The same, once `delay` has passed; work posted before the loop runs waits for it.
    static void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work);

private:
    WebKitHost() = default;
    void send_script(std::string script);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    void load_page();
    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);

    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    bool loaded_ = false;
    bool navigation_allowed_ = false;
    // Between the end of a web process and its new page: what was sent meant the old page.
    bool resetting_ = false;
    std::string title_;
    std::function<void()> page_reset_handler_;
    std::deque<std::string> waiting_;
    std::function<void(std::string_view)> message_handler_;
    // Outlives callbacks in flight after the host is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace desktop::ui_framework
