/*
 * Drives a real WebKitGTK page from a test by turning the GTK main loop with pump_until while an
 * asynchronous answer is pending, so the calls look synchronous to the test. The scripts go
 * through evaluate: text_of and click build a query for a selector on top of it, and wait_for_text
 * repeats text_of. WindowTest::SetUp has to bring up the display and GTK before the other
 * functions have a window to work on.
 */
#include "desktop/window_driver/window_driver.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "testing_support/process.hpp"

namespace desktop::window_driver {

using namespace std::chrono_literals;

// The order matters: GTK opens its display during initialisation, so the virtual desktop must
// already be running. A skip or a failed assertion returns at once, which keeps the dereference of
// desktop below valid.
void WindowTest::SetUp() {
    if (auto missing = testing_support::VirtualDesktop::missing_programs()) {
        GTEST_SKIP() << *missing;
    }
    auto desktop = testing_support::VirtualDesktop::start(dir_.path());
    ASSERT_TRUE(desktop) << desktop.error().what();
    desktop_.emplace(std::move(*desktop));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
}

std::optional<std::string> evaluate(ui_framework::WebKitHost& host, const std::string& script) {
    // Shared, since a late answer may come after this call gave up.
    auto result = std::make_shared<std::optional<common::Result<std::string>>>();
    // The callback owns a copy of the pointer, so an answer after the timeout still has somewhere
    // to go.
    host.evaluate(script, [result](common::Result<std::string> r) { *result = std::move(r); });
    // The outer optional says whether an answer arrived, the Result inside it whether the script
    // succeeded. The first test must come first, because the second looks inside the optional.
    if (!pump_until([&] { return result->has_value(); }, 10s) || !**result) {
        return std::nullopt;
    }
    return ***result;
}

namespace {

// The selector as a JavaScript string literal.
std::string literal(const std::string& selector) { return nlohmann::json(selector).dump(); }

}  // namespace

std::optional<std::string> text_of(ui_framework::WebKitHost& host, const std::string& selector) {
    // The leading letter tells an empty element from a missing one: "T" becomes an empty string,
    // "N" becomes none. The JSON literal keeps quotes and backslashes in the selector from ending
    // the script's string.
    auto text = evaluate(host, "(function () { var e = document.querySelector(" + literal(selector) +
                                   "); return e ? 'T' + e.textContent : 'N'; })()");
    if (!text || text->empty() || (*text)[0] != 'T') {
        return std::nullopt;
    }
    return text->substr(1);
}

common::Result<void> click(ui_framework::WebKitHost& host, const std::string& selector,
                           std::chrono::milliseconds timeout) {
    std::optional<std::string> rect;
    // Each try runs a fresh script, which itself may wait up to 10 seconds.
    const bool found = pump_until(
        [&] {
            rect = evaluate(host, "(function () { var e = document.querySelector(" + literal(selector) +
                                      "); if (!e) return ''; var r = e.getBoundingClientRect();"
                                      " return JSON.stringify({x: r.left + r.width / 2, y: r.top + r.height / 2}); })()");
            return rect && !rect->empty();
        },
        timeout);
    if (!found) {
        return common::fail("no element matches " + selector);
    }
    const auto centre = nlohmann::json::parse(*rect);
    gint origin_x = 0;
    gint origin_y = 0;
    // The script's coordinates are relative to the page's viewport, while xdotool wants screen
    // positions. With the origin at (100, 50), a centre of (40.5, 20) becomes (140, 70).
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(host.view())), &origin_x, &origin_y);
    const int x = origin_x + static_cast<int>(centre["x"].get<double>());
    const int y = origin_y + static_cast<int>(centre["y"].get<double>());
    auto run = testing_support::run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    if (!run) {
        return std::unexpected(run.error());
    }
    if (run->exit_code != 0) {
        return common::fail("xdotool: " + run->output);
    }
    return {};
}

common::Result<void> wait_for_text(ui_framework::WebKitHost& host, const std::string& selector,
                                   const std::string& expected, std::chrono::milliseconds timeout) {
    std::optional<std::string> shown;
    // The last text is kept outside the predicate for the failure message; none never equals the
    // expected text.
    if (pump_until(
            [&] {
                shown = text_of(host, selector);
                return shown == expected;
            },
            timeout)) {
        return {};
    }
    return common::fail(selector + " shows " + shown.value_or("(nothing)") + ", not " + expected);
}

bool save_snapshot(ui_framework::WebKitHost& host, const std::string& path) {
    struct Shot {
        std::string path;
        bool done = false;
        bool written = false;
    };
    // Shared, since a late answer may come after this call gave up.
    auto shot = std::make_shared<Shot>(Shot{path});
    webkit_web_view_get_snapshot(
        host.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* held = static_cast<std::shared_ptr<Shot>*>(data);
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface != nullptr) {
                (*held)->written = cairo_surface_write_to_png(surface, (*held)->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            (*held)->done = true;
            // Frees only the callback's own reference, the one allocated for the call below; the
            // waiting function may still hold the other.
            delete held;
        },
        new std::shared_ptr<Shot>(shot));
    pump_until([&] { return shot->done; }, std::chrono::seconds(10));
    return shot->written;
}

}  // namespace desktop::window_driver
