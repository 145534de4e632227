// The page runtime in a real browser engine: patches from a real root are applied by the
// runtime script in headless Chromium, with the checks running inside the page.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ui_framework/headless.hpp"
#include "desktop/ui_framework/root.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace uif = desktop::ui_framework;
using json = nlohmann::json;

namespace {

// No test reads the context; Root::create takes one all the same.
struct PageContext {};

// Chromium prints the page as HTML, so the JSON in the pre element comes back with its special
// characters as entities. One pass from left to right never looks at its own output: "&amp;lt;"
// gives "&lt;", not "<".
std::string unescape_html(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            for (auto [from, to] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'},
                                    std::pair{"&quot;", '"'}}) {
                if (text.substr(i).starts_with(from)) {
                    out += to;
                    // The loop's own ++i takes the last step: for "&amp;" i moves on by 4 here and
                    // by 1 there, past the semicolon.
                    i += std::string_view(from).size() - 1;
                    // Leaves the inner loop and skips the append below, which would now add the
                    // entity's semicolon.
                    goto next;
                }
            }
        }
        out += text[i];
    next:;
    }
    return out;
}

// Loads a page holding the runtime, the patches and a check script that writes its findings
// into <pre id="result">; returns them.
json run_page(const std::vector<std::string>& patches, const std::string& check_script) {
    testing_support::TempDir dir;
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>\n";
    // Takes the place of the host's message handler: what the page posts is a JSON string, and it
    // lands parsed in window.__log, in the order sent, for the check scripts to read.
    html += "window.__log = []; window.webkit = {messageHandlers: {zev: {postMessage: function (m) "
            "{ window.__log.push(JSON.parse(m)); }}}};\n</script><script>\n";
    html += std::string(uif::page_runtime_script());
    html += "\n</script><script>\nwindow.__patches = [";
    for (std::size_t i = 0; i < patches.size(); ++i) {
        // A patch is JSON text pasted in unquoted, so __patches[0] is already an array of
        // operations.
        html += (i ? "," : "") + patches[i];
    }
    // An exception in the check script becomes result.error; without the catch the rest of this
    // script, which writes the result, would not run.
    html += "];\nvar result = {};\ntry {\n" + check_script +
            "\n} catch (e) { result.error = String(e); }\n"
            "var pre = document.createElement('pre'); pre.id = 'result';"
            "pre.textContent = '\\u0040@R' + JSON.stringify(result) + 'R@\\u0040'; document.documentElement.appendChild(pre);\n"
            "</script></body></html>";
    const auto path = dir.path() / "page.html";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Chromium opens the file.
    std::ofstream(path) << html;
    // --dump-dom prints the DOM after the page's scripts have run, which is how the result gets
    // out. The profile lies in the temporary directory, apart from the user's own.
    auto run = testing_support::run_command({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                             "--user-data-dir=" + (dir.path() / "profile").string(),
                                             "--dump-dom", "file://" + path.string()});
    if (!run) {
        ADD_FAILURE() << run.error().what();
        return json::object();
    }
    // The markers are spelled differently in the script, so only the result has them.
    const auto begin = run->output.find("@@R");
    const auto end = run->output.rfind("R@@");
    if (begin == std::string::npos || end <= begin) {
        ADD_FAILURE() << "no result in the page:\n" << run->output;
        return json::object();
    }
    // Both markers are three characters long. With begin at 10 and end at 20, substr(13, 7) takes
    // positions 13 to 19, just the JSON.
    return json::parse(unescape_html(std::string_view(run->output).substr(begin + 3, end - begin - 3)));
}

struct View {
    std::vector<std::string> rows;
    bool log_block = true;
    std::string field = "hello";
    // Shown in the count line, and its parity picks the field's class: 0 gives "field", 1 gives
    // "field odd". One edit thus changes both a text and an attribute of the input.
    int counter = 0;
};

struct PageFixture : ::testing::Test {
    void SetUp() override {
        if (!testing_support::have_program("chromium")) {
            // Skipping in SetUp keeps the test body from running, so no test meets the null root.
            GTEST_SKIP() << "chromium is not installed";
        }
        root = uif::Root::create(PageContext{},
                                 [this](uif::Render& r) {
                                     // Made on the first render and kept: a new cell on each
                                     // render would put the view back to its start and leave edits
                                     // without effect.
                                     if (r.first()) {
                                         view = r.cell(View{{"a", "b", "c"}});
                                     }
                                     const View v = view.read();
                                     uif::Node list = uif::div("list");
                                     for (const auto& key : v.rows) {
                                         list.add(uif::div("row").key(key).text(key));
                                     }
                                     // The box sits between two click handlers and stops clicks,
                                     // so one on the button must not reach the backdrop.
                                     uif::Node box = uif::div("backdrop").on_click([](const uif::Event&) {}).add(
                                         uif::div("box").stop_clicks().add(
                                             uif::button("ok").id("ok").on_click([](const uif::Event&) {})));
                                     std::vector<uif::Node> out;
                                     out.push_back(uif::p("count").text("count " + std::to_string(v.counter)));
                                     out.push_back(uif::input("text", v.counter % 2 ? "field odd" : "field")
                                                       .id("field")
                                                       .value(v.field)
                                                       .on_input([](const uif::Event&) {}));
                                     out.push_back(std::move(list));
                                     if (v.log_block) {
                                         out.push_back(
                                             uif::div("logs")
                                                 .add(uif::pre("log").id("log").on_mounted([](const uif::Event&) {}))
                                                 .add(uif::input("text", "auto").flag(uif::Attr::Autofocus, true)));
                                     }
                                     out.push_back(std::move(box));
                                     // The value is set before the options are added, yet "2" must
                                     // end up selected and not the first option, which a browser
                                     // picks by default.
                                     out.push_back(uif::select("sel").id("sel").value("2").add(uif::option("1", "一")).add(
                                         uif::option("2", "二")));
                                     return out;
                                 },
                                 host.root_options());
        // Produces host.patches[0], which builds the whole page. Each change() in these tests adds
        // one patch, hence the expected sizes of 2, 3 and 4.
        root->start();
    }
    void change(const std::function<void(View&)>& edit) {
        view.modify(edit);
        host.run_pending();
    }

    // Declared before root, so it is destroyed after it; the root is built with options taken from
    // this host.
    uif::HeadlessHost host;
    std::unique_ptr<uif::Root> root;
    uif::Cell<View> view;
};

TEST_F(PageFixture, FocusAndCaretSurviveARerender) {
    change([](View& v) { v.counter = 1; });
    ASSERT_EQ(host.patches.size(), 2u);
    // The model's field value is "hello" in both renders, so the second patch has no reason to
    // send one, and the typed text must survive although the class of the same input changes.
    const json result = run_page(host.patches, R"js(
        __zev.apply(__patches[0]);
        var field = document.getElementById('field');
        field.__mark = 1;
        field.focus();
        field.value = 'heXllo';          // typed, not yet reported
        field.setSelectionRange(3, 3);
        __zev.apply(__patches[1]);
        var now = document.getElementById('field');
        result.same = now === field && now.__mark === 1;
        result.focused = document.activeElement === now;
        result.caret = now.selectionStart;
        result.value = now.value;
        result.cls = now.className;
        result.count = document.querySelector('.count').textContent;
        result.select = document.getElementById('sel').value;
    )js");
    EXPECT_EQ(result.value("error", ""), "");
    EXPECT_TRUE(result["same"]);
    EXPECT_TRUE(result["focused"]);
    EXPECT_EQ(result["caret"], 3);
    EXPECT_EQ(result["value"], "heXllo");
    EXPECT_EQ(result["cls"], "field odd");
    EXPECT_EQ(result["count"], "count 1");
    EXPECT_EQ(result["select"], "2");
}

TEST_F(PageFixture, KeyedRowsAreMovedNotRecreated) {
    change([](View& v) { v.rows = {"c", "a", "b"}; });
    change([](View& v) { v.rows = {"b", "c", "a", "d"}; });
    ASSERT_EQ(host.patches.size(), 3u);
    // Marks and saved references show identity, which equal text would not: a, b and c must be the
    // very elements seen after the first patch, while d, at index 3, has no mark.
    const json result = run_page(host.patches, R"js(
        __zev.apply(__patches[0]);
        var before = {};
        document.querySelectorAll('.row').forEach(function (r) { r.__mark = r.textContent; before[r.textContent] = r; });
        __zev.apply(__patches[1]);
        result.order1 = Array.from(document.querySelectorAll('.row')).map(function (r) { return r.textContent; }).join('');
        __zev.apply(__patches[2]);
        var rows = Array.from(document.querySelectorAll('.row'));
        result.order2 = rows.map(function (r) { return r.textContent; }).join('');
        result.kept = ['a', 'b', 'c'].every(function (k) { return rows.indexOf(before[k]) >= 0; });
        result.fresh = rows[3].__mark === undefined;
    )js");
    EXPECT_EQ(result.value("error", ""), "");
    EXPECT_EQ(result["order1"], "cab");
    EXPECT_EQ(result["order2"], "bcad");
    EXPECT_TRUE(result["kept"]);
    EXPECT_TRUE(result["fresh"]);
    // Moves are inserts of nodes that already exist, so a remove in either patch would mean that a
    // row was thrown away.
    for (const std::string& patch : {host.patches[1], host.patches[2]}) {
        for (const auto& op : json::parse(patch)) {
            EXPECT_TRUE(op["op"] != "remove") << op;
        }
    }
}

TEST_F(PageFixture, MountedFiresOncePerInsertion) {
    change([](View& v) { v.rows = {"b", "a"}; v.counter = 3; });  // re-render, log block stays
    change([](View& v) { v.log_block = false; });
    change([](View& v) { v.log_block = true; });
    ASSERT_EQ(host.patches.size(), 4u);
    // The log element is inserted by patches 0 and 3; patch 1 re-renders around it and patch 2
    // takes it out. That makes two mounted messages, and the second insertion has a new id.
    const json result = run_page(host.patches, R"js(
        __patches.forEach(function (p) { __zev.apply(p); });
        result.mounted = __log.filter(function (m) { return m.kind === 'mounted'; }).map(function (m) { return m.path[0]; });
        result.log = document.getElementById('log').__zid;
        result.autofocused = document.activeElement === document.querySelector('.auto');
    )js");
    EXPECT_EQ(result.value("error", ""), "");
    ASSERT_EQ(result["mounted"].size(), 2u);
    EXPECT_NE(result["mounted"][0], result["mounted"][1]);
    EXPECT_EQ(result["mounted"][1], result["log"]);
    // An autofocus element takes the focus when it is inserted.
    EXPECT_TRUE(result["autofocused"]);
    const auto* log = root->find_first([](const uif::MountedNode& n) { return n.attr(uif::Attr::Id) == "log"; });
    ASSERT_NE(log, nullptr);
    // The page's __zid and the root's node id must be the same number, since event paths are made
    // of these ids.
    EXPECT_EQ(result["log"], log->id);
}

TEST_F(PageFixture, EventsCarryThePathUpToTheStoppingHandler) {
    const json result = run_page(host.patches, R"js(
        __zev.apply(__patches[0]);
        document.getElementById('ok').click();
        document.querySelector('.backdrop').click();
        var field = document.getElementById('field');
        field.value = '中文';
        field.dispatchEvent(new Event('input', { bubbles: true }));
        result.log = __log.filter(function (m) { return m.kind !== 'mounted'; });
        result.ids = {
            ok: document.getElementById('ok').__zid,
            box: document.querySelector('.box').__zid,
            backdrop: document.querySelector('.backdrop').__zid,
            field: field.__zid
        };
    )js");
    EXPECT_EQ(result.value("error", ""), "");
    const json& ids = result["ids"];
    const json& log = result["log"];
    ASSERT_EQ(log.size(), 3u) << log;
    EXPECT_EQ(log[0]["kind"], "click");
    // The path starts at the clicked element and ends with the first one that stops clicks: the
    // button, then the box, without the backdrop.
    EXPECT_EQ(log[0]["path"], json::array({ids["ok"], ids["box"]}));
    EXPECT_EQ(log[1]["path"], json::array({ids["backdrop"]}));
    EXPECT_EQ(log[2]["kind"], "input");
    EXPECT_EQ(log[2]["path"], json::array({ids["field"]}));
    EXPECT_EQ(log[2]["value"], "中文");
    // What the page sends is what the root accepts.
    for (const auto& message : log) {
        root->handle_page_message(message.dump());
    }
}

}  // namespace
