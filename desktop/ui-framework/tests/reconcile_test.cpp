/*
 * Drives a root through a headless host and checks which patch operations each re-render yields,
 * which mounted nodes keep their ids, and how events and page messages reach handlers. Harness
 * keeps the state in a cell; its set() writes a new state, runs the pending work and returns the
 * operations that came out. PageModel replays such operations on a small tree of its own, and
 * dump_mounted prints the root's tree in the same form, so that the two can be compared as
 * strings. The model must get the patches in the order they were made, beginning with those of
 * start().
 */
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ui_framework/headless.hpp"
#include "desktop/ui_framework/root.hpp"

namespace uif = desktop::ui_framework;
using json = nlohmann::json;

namespace {

struct Context {};

// A root over a state the test changes between renders; `rerender` re-renders at once.
template <class State>
struct Harness {
    uif::HeadlessHost host;
    std::unique_ptr<uif::Root> root;
    uif::Cell<State> state;

    // The render callback captures this, so a Harness must stay where it was built. The cell is
    // made inside the first render, which means that state is usable once start() has run.
    Harness(State initial, std::function<std::vector<uif::Node>(const State&)> view) {
        root = uif::Root::create(Context{},
                                 [this, initial, view](uif::Render& r) {
                                     if (r.first()) {
                                         state = r.cell(initial);
                                     }
                                     return view(state.read());
                                 },
                                 host.root_options());
        root->start();
    }
    json set(State next) {
        // The count tells a new patch from an old one: a render that changes nothing adds none,
        // and back() would then return the previous patch again. Such a render gives an empty
        // array.
        const auto before = host.patches.size();
        state.write(std::move(next));
        host.run_pending();
        return host.patches.size() > before ? json::parse(host.patches.back()) : json::array();
    }
    // Compares the whole class attribute, so "z-panel" does not find a node with "z-panel open".
    // Returns null when no node matches, which a test uses to see that a row is gone.
    const uif::MountedNode* by_class(std::string_view cls) const {
        return root->find_first([&](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == cls; });
    }
};

std::vector<std::string> op_names(const json& ops) {
    std::vector<std::string> names;
    for (const auto& op : ops) {
        names.push_back(op["op"].get<std::string>());
    }
    return names;
}

std::vector<uif::Node> rows(const std::vector<std::string>& keys) {
    uif::Node list = uif::div("list");
    for (const auto& key : keys) {
        // A class of its own lets by_class find each row wherever it has moved.
        list.add(uif::div("row-" + key).key(key).text(key));
    }
    std::vector<uif::Node> out;
    out.push_back(std::move(list));
    return out;
}

TEST(ReconcileTest, KeyedRowsReorderByMovesOnly) {
    using Keys = std::vector<std::string>;
    Harness<Keys> h(Keys{"a", "b", "c", "d"}, rows);
    const auto a = h.by_class("row-a")->id;
    const auto d = h.by_class("row-d")->id;

    // One row moved from the end to the front: one insert, nothing created or removed.
    json ops = h.set(Keys{"d", "a", "b", "c"});
    EXPECT_EQ(op_names(ops), (std::vector<std::string>{"insert"}));
    EXPECT_EQ(ops[0]["id"], d);
    // "before" names the sibling that the moved node goes in front of, here the row that used to
    // be first.
    EXPECT_EQ(ops[0]["before"], a);
    EXPECT_EQ(h.by_class("row-a")->id, a);
    EXPECT_EQ(h.by_class("row-d")->id, d);

    // Removing one and adding one touches only those two.
    ops = h.set(Keys{"d", "a", "c", "e"});
    // From d, a, b, c to d, a, c, e: b goes and e comes. The counts leave other operations open,
    // such as the text and the inserts that a new row needs.
    auto names = op_names(ops);
    EXPECT_EQ(std::count(names.begin(), names.end(), "remove"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "create"), 1);
    EXPECT_EQ(h.by_class("row-a")->id, a);
    EXPECT_EQ(h.by_class("row-b"), nullptr);
}

TEST(ReconcileTest, ASiblingThatComesAndGoesShiftsNoOther) {
    // None of the siblings has a key. Pairing them by position alone would match the button with
    // the aside once the toggle is gone and so recreate the panel; the single remove shows that
    // this does not happen.
    Harness<bool> h(true, [](const bool& with_toggle) {
        uif::Node shell = uif::div("shell");
        shell.add(uif::div("main"));
        if (with_toggle) {
            shell.add(uif::button("toggle"));
        }
        shell.add(uif::aside("panel"));
        std::vector<uif::Node> out;
        out.push_back(std::move(shell));
        return out;
    });
    const auto panel = h.by_class("panel")->id;
    json ops = h.set(false);
    EXPECT_EQ(op_names(ops), (std::vector<std::string>{"remove"}));
    EXPECT_EQ(h.by_class("panel")->id, panel);
    ops = h.set(true);
    EXPECT_EQ(h.by_class("panel")->id, panel);
}

// The page as the runtime builds it from the patches: only the tree and its texts.
struct PageModel {
    struct Entry {
        std::string tag;  // "#text" for a text node
        std::string text;
        std::vector<uif::NodeId> children;
        uif::NodeId parent = 0;
    };
    // The body has id 0 and is there from the start, since no operation creates it.
    std::map<uif::NodeId, Entry> nodes{{0, Entry{"body"}}};

    // Also works for a node that was never inserted: its parent is still 0, the body's list does
    // not hold it, and nothing is erased.
    void detach(uif::NodeId id) {
        auto& siblings = nodes[nodes[id].parent].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    }
    // Operations without a branch here, such as "attr", "prop", "events" and "value", are passed
    // over, because the model has no place for what they change.
    void apply(const json& ops) {
        for (const auto& op : ops) {
            const std::string name = op["op"];
            const auto id = op["id"].get<uif::NodeId>();
            if (name == "create") {
                nodes[id] = Entry{op["tag"].get<std::string>()};
            } else if (name == "text") {
                nodes[id] = Entry{"#text", op["text"].get<std::string>()};
            } else if (name == "set_text") {
                nodes[id].text = op["text"];
            } else if (name == "insert") {
                // Must come before the search for the position: erasing would invalidate the
                // iterator, and a node moved within its parent would be listed twice. With
                // children a, b, c, d, inserting d before a goes through a, b, c to d, a, b, c.
                detach(id);
                const auto parent = op["parent"].get<uif::NodeId>();
                auto& siblings = nodes[parent].children;
                // A null "before" means the end of the parent's list.
                auto at = op["before"].is_null()
                              ? siblings.end()
                              : std::find(siblings.begin(), siblings.end(), op["before"].get<uif::NodeId>());
                // Naming a sibling that is not under this parent fails the test and leaves
                // apply(), so the rest of the patch is not replayed.
                ASSERT_TRUE(op["before"].is_null() || at != siblings.end()) << op.dump();
                siblings.insert(at, id);
                nodes[id].parent = parent;
            } else if (name == "remove") {
                // The entry stays in the map, but dump() no longer reaches it or its children from
                // the body.
                detach(id);
            }
        }
    }
    // Writes a node as id:tag(text)[children], so a div 3 in the body holding the text "hi" as
    // node 4 gives "0:body()[3:div()[4:#text(hi)[],],]". Ids are part of it, so a right-looking
    // tree with wrong ids still differs.
    std::string dump(uif::NodeId id) const {
        const Entry& e = nodes.at(id);
        std::string out = std::to_string(id) + ":" + e.tag + "(" + e.text + ")[";
        for (auto child : e.children) out += dump(child) + ",";
        return out + "]";
    }
};

// Must write exactly the format of PageModel::dump. The flag is for the outermost node, which is
// printed as "body" whatever its tag.
std::string dump_mounted(const uif::MountedNode& n, bool body = false) {
    std::string out = std::to_string(n.id) + ":" +
                      (body ? "body" : n.kind == uif::Node::Kind::Text ? "#text" : std::string(uif::tag_name(n.tag))) +
                      "(" + (n.kind == uif::Node::Kind::Text ? n.content : "") + ")[";
    for (const auto& child : n.children) out += dump_mounted(*child) + ",";
    return out + "]";
}

TEST(ReconcileTest, PatchesKeepThePageEqualToTheTreeAndKeyedNodesTheirIds) {
    // Each render lists siblings: "k" a keyed div, "_t" an unkeyed span, "=t" an unkeyed div.
    // A key may repeat: its first node keeps its identity, a later one is new.
    using Items = std::vector<std::string>;
    // Makes keys at a fixed distance: many(0, 3, 14) is r0, r3 and so on to r39, and many(39, -1,
    // 40) counts down from r39 to r0.
    const auto many = [](int from, int step, int count) {
        Items out;
        for (int i = 0; i < count; ++i) out.push_back("r" + std::to_string(from + i * step));
        return out;
    };
    // The first list of a case is shown by start(); each later one is reached from the list before
    // it, so a case also tests trees that earlier patches have already rearranged.
    const std::vector<std::pair<std::string, std::vector<Items>>> cases = {
        {"reversed", {{"a", "b", "c", "d"}, {"d", "c", "b", "a"}}},
        {"unkeyed beside keyed", {{"_x", "a", "=y", "_z", "b"}, {"a", "_z", "b", "=y"}, {"_x", "b", "a"}}},
        {"repeated keys", {{"a", "a", "b"}, {"a", "b", "a"}, {"b", "a", "a", "a"}, {"a"}}},
        {"unchanged", {{"a", "_x", "b"}, {"a", "_x", "b"}}},
        {"long lists", {many(0, 1, 40), many(39, -1, 40), many(0, 3, 14), many(5, 2, 20)}},
        {"long list with repeats", {many(0, 1, 30), Items(20, "r7"), many(0, 1, 30)}},
    };
    for (const auto& [name, renders] : cases) {
        SCOPED_TRACE(name);
        Harness<Items> h(renders.front(), [](const Items& items) {
            uif::Node list = uif::div("list");
            for (const auto& item : items) {
                if (item[0] == '_') {
                    list.add(uif::span().text(item.substr(1)));
                } else if (item[0] == '=') {
                    list.add(uif::div().text(item.substr(1)));
                } else {
                    list.add(uif::div().key(item).text(item));
                }
            }
            std::vector<uif::Node> out;
            out.push_back(std::move(list));
            return out;
        });
        PageModel page;
        for (const auto& patch : h.host.patches) page.apply(json::parse(patch));
        // The first node of each key, by id.
        const auto first_ids = [&] {
            std::map<std::string, uif::NodeId> ids;
            for (const auto& child : h.by_class("list")->children) {
                // emplace leaves an existing entry alone, so a repeated key keeps the id of its
                // first node.
                if (child->key) ids.emplace(*child->key, child->id);
            }
            return ids;
        };
        for (std::size_t i = 1; i < renders.size(); ++i) {
            // Taken before set(), because the render changes the mounted children that the ids are
            // read from.
            const auto before = first_ids();
            page.apply(h.set(renders[i]));
            // Compares what the patches built with what the root believes is on the page. The
            // checks below then compare the root's tree with the list asked for, so an error
            // shared by both trees shows up too.
            EXPECT_EQ(page.dump(0), dump_mounted(h.root->body(), true)) << "render " << i;
            std::string shown;
            for (const auto& child : h.by_class("list")->children) shown += child->text_content() + " ";
            std::string wanted;
            for (const auto& item : renders[i]) wanted += (item[0] == '_' || item[0] == '=' ? item.substr(1) : item) + " ";
            EXPECT_EQ(shown, wanted) << "render " << i;
            for (const auto& [key, id] : first_ids()) {
                // A key that was absent from the previous render has no id to keep. From a, a, b
                // to a, b, a the first a and the b are checked; the second a may have any id.
                if (before.contains(key)) {
                    EXPECT_EQ(id, before.at(key)) << key << " at render " << i;
                }
            }
        }
    }
}

// A memoised row: "key:text", or "key:text/span" to render it as a span instead of a div.
// `note` is not shown, so it is not compared either; the row's click reports it.
struct MemoRow {
    std::string key;
    std::string text;
    bool span = false;
    std::string note;
    int* builds = nullptr;
    std::string* clicked = nullptr;

    // Decides whether a row is built again. What is left out here must not affect how the row
    // looks, or a kept row would show old content.
    bool operator==(const MemoRow& other) const { return text == other.text && span == other.span; }
};

uif::Node memo_row(const MemoRow& row) {
    // Counts real builds; a row taken over from the last render does not come through here.
    ++*row.builds;
    return (row.span ? uif::span("row") : uif::div("row")).text(row.text).on_click([](const uif::Event& e) {
        // Asks the event for the row's input instead of capturing it: a kept row still has the
        // handler of an earlier build, and a captured note would be that of the old render.
        if (const auto* current = e.input<MemoRow>()) *current->clicked = current->note;
    });
}

// The state of the tests' list; uif::MemoList is the helper that builds the rows from it.
struct MemoList {
    std::vector<std::string> rows;  // "key:text" or "key:text/span"
    std::string note;
};

TEST(ReconcileTest, MemoisedRowsRenderOnlyWhenTheirInputChanges) {
    int builds = 0;
    std::string clicked;
    const auto view = [&](const MemoList& list) {
        uif::Node parent = uif::div("list");
        uif::MemoList<MemoRow> rows(parent, list.rows.size(), memo_row);
        for (const auto& item : list.rows) {
            const auto colon = item.find(':');
            const auto slash = item.find('/');
            // For "b:2/span" the colon is at 1 and the slash at 3, so the text is one character
            // from position 2. Without a slash the length is npos and the text runs to the end.
            rows.add(item.substr(0, colon), MemoRow{item.substr(0, colon),
                                                    item.substr(colon + 1, slash == std::string::npos ? slash : slash - colon - 1),
                                                    slash != std::string::npos, list.note, &builds, &clicked});
        }
        std::vector<uif::Node> out;
        out.push_back(std::move(parent));
        return out;
    };
    struct Case {
        std::string name;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::vector<std::string> ops;
        int builds;
        std::vector<std::string> kept;  // keys whose node keeps its id
    };
    // A row whose text and element stay the same costs no build, even when it moves. A new row
    // needs two nodes, an element and its text, each with its insert. A changed element cannot
    // reuse its node although the key matches, so b is missing from the kept keys there; a second
    // row with the same key counts as new.
    const std::vector<Case> cases = {
        {"unchanged", {"a:1", "b:2", "c:3"}, {"a:1", "b:2", "c:3"}, {}, 0, {"a", "b", "c"}},
        {"one text changed", {"a:1", "b:2", "c:3"}, {"a:1", "b:X", "c:3"}, {"set_text"}, 1, {"a", "b", "c"}},
        {"moved, unchanged", {"a:1", "b:2", "c:3"}, {"c:3", "a:1", "b:2"}, {"insert"}, 0, {"a", "b", "c"}},
        {"moved and changed", {"a:1", "b:2", "c:3"}, {"c:Y", "a:1", "b:2"}, {"set_text", "insert"}, 1, {"a", "b", "c"}},
        {"added and removed", {"a:1", "b:2"}, {"a:1", "c:3"}, {"create", "text", "insert", "remove", "insert"}, 1, {"a"}},
        // Equal rows before the first one out of place: matched by key after all the same.
        {"last key replaced", {"a:1", "b:2", "c:3"}, {"a:1", "b:2", "d:3"}, {"create", "text", "insert", "remove", "insert"}, 1, {"a", "b"}},
        {"another element", {"a:1", "b:2", "c:3"}, {"a:1", "b:2/span", "c:3"}, {"create", "text", "insert", "remove", "insert"}, 1, {"a", "c"}},
        {"a repeated key", {"a:1", "b:2"}, {"a:1", "a:1", "b:2"}, {"create", "text", "insert", "insert"}, 1, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The note differs between the two renders while equality ignores it, so rows can be kept
        // although their input has changed.
        Harness<MemoList> h(MemoList{c.before, "first"}, view);
        PageModel page;
        for (const auto& patch : h.host.patches) page.apply(json::parse(patch));
        std::map<std::string, uif::NodeId> ids;
        for (const auto& child : h.by_class("list")->children) ids.emplace(*child->key, child->id);
        // start() has already built each row once; only the builds of the second render are to be
        // counted.
        builds = 0;

        const json ops = h.set(MemoList{c.after, "second"});
        EXPECT_EQ(op_names(ops), c.ops) << ops.dump();
        EXPECT_EQ(builds, c.builds);
        page.apply(ops);
        EXPECT_EQ(page.dump(0), dump_mounted(h.root->body(), true));
        std::string shown;
        for (const auto& child : h.by_class("list")->children) shown += child->text_content() + " ";
        std::string wanted;
        // Without a slash the length comes out far beyond the string, and substr cuts it at the
        // end.
        for (const auto& item : c.after) wanted += item.substr(item.find(':') + 1, item.find('/') - item.find(':') - 1) + " ";
        EXPECT_EQ(shown, wanted);
        for (const auto& key : c.kept) {
            const auto& children = h.by_class("list")->children;
            // Finds the first node with the key, which is the one that must keep its id when the
            // key is repeated.
            auto it = std::find_if(children.begin(), children.end(), [&](const auto& n) { return n->key == key; });
            ASSERT_NE(it, children.end()) << key;
            EXPECT_EQ((*it)->id, ids.at(key)) << key;
        }
        // Every row's handler, whichever render made it, sees the latest render's input.
        for (const auto& child : h.by_class("list")->children) {
            // Otherwise a row whose handler did nothing would pass on the note left by the row
            // before it.
            clicked.clear();
            EXPECT_TRUE(h.root->dispatch(child->id, uif::EventKind::Click));
            EXPECT_EQ(clicked, "second") << *child->key;
        }
    }
}

TEST(ReconcileTest, AttributesAndTextsAreDiffed) {
    Harness<int> h(0, [](const int& n) {
        std::vector<uif::Node> out;
        // From 0 to 1 the class, the delay and the text change. The title is empty for both, so it
        // yields no operation; it would be set from 2 on.
        out.push_back(uif::div(n % 2 ? "z-panel open" : "z-panel")
                          .title(n > 1 ? "t" : "")
                          .style_property("--z-anim-delay", std::to_string(n) + "ms")
                          .text("n=" + std::to_string(n)));
        return out;
    });
    json ops = h.set(1);
    ASSERT_EQ(op_names(ops), (std::vector<std::string>{"attr", "prop", "set_text"}));
    EXPECT_EQ(ops[0]["name"], "class");
    EXPECT_EQ(ops[0]["value"], "z-panel open");
    EXPECT_EQ(ops[2]["text"], "n=1");
    EXPECT_TRUE(h.set(1).empty());
}

// Rows whose inputs point into what the list shares: a kept row's handler reads the latest
// render's shared value, and an earlier one is released once no row's input refers to it.
struct SharedNoteRow {
    // Points into the string that the list shares and does not own it; it is valid as long as the
    // list's shared pointer is held.
    const std::string* note = nullptr;
    std::string* clicked = nullptr;
    // With all inputs equal, a later render never rebuilds a row, so a new note can reach the
    // handler through the stored input alone.
    bool operator==(const SharedNoteRow&) const { return true; }  // shows nothing of the note
};

uif::Node shared_note_row(const SharedNoteRow&) {
    return uif::div("row").on_click([](const uif::Event& e) {
        if (const auto* current = e.input<SharedNoteRow>()) *current->clicked = *current->note;
    });
}

TEST(ReconcileTest, WhatMemoisedRowsShareLivesAsLongAsTheirInputs) {
    std::string clicked;
    std::weak_ptr<const std::string> first;
    Harness<std::string> h("first", [&](const std::string& text) {
        auto note = std::make_shared<const std::string>(text);
        // A weak pointer that was never set counts as expired, so the first render fills it. The
        // test on the text keeps the second render from pointing it at the new note.
        if (first.expired() && text == "first") first = note;
        uif::Node parent = uif::div("list");
        // The last argument hands the list a share in the note; the local pointer ends with this
        // render, and the rows' raw pointers need the string afterwards.
        uif::MemoList<SharedNoteRow> rows(parent, 2, shared_note_row, note);
        rows.add("a", SharedNoteRow{note.get(), &clicked});
        rows.add("b", SharedNoteRow{note.get(), &clicked});
        std::vector<uif::Node> out;
        out.push_back(std::move(parent));
        return out;
    });
    const auto click_all = [&] {
        std::string seen;
        for (const auto& child : h.by_class("list")->children) {
            EXPECT_TRUE(h.root->dispatch(child->id, uif::EventKind::Click));
            seen += clicked + " ";
        }
        return seen;
    };
    EXPECT_FALSE(first.expired());  // only the rows' inputs hold it now
    EXPECT_EQ(click_all(), "first first ");
    // Nothing visible changed, so there is no patch, but the rows' inputs were replaced. That
    // releases the first note, as the next line checks, and makes the clicks report the second.
    EXPECT_TRUE(h.set("second").empty());
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(click_all(), "second second ");
}

// An element with nothing set but its tag carries no parts at all; it turns into a full one
// and back like any other element.
TEST(ReconcileTest, ABareElementIsDiffedLikeAFullOne) {
    enum class Shape { Bare, Full, Handler };
    const auto view = [](const Shape& shape) {
        uif::Node box = uif::div();
        // Sets one thing of each kind: an attribute, a style property and a child text.
        if (shape == Shape::Full) box.cls("box").style_property("--z-anim-delay", "1ms").text("x");
        if (shape == Shape::Handler) box.on_click([](const uif::Event&) {});
        std::vector<uif::Node> out;
        out.push_back(std::move(box));
        return out;
    };
    struct Case {
        std::string name;
        Shape before;
        Shape after;
        std::vector<std::string> ops;
    };
    // Going to full sets the class and the property, then makes the text node and inserts it;
    // going back undoes them, with one remove for the text. A handler alone costs one "events"
    // operation in both directions.
    const std::vector<Case> cases = {
        {"bare, unchanged", Shape::Bare, Shape::Bare, {}},
        {"bare to full", Shape::Bare, Shape::Full, {"attr", "prop", "text", "insert"}},
        {"full to bare", Shape::Full, Shape::Bare, {"attr", "prop", "remove"}},
        {"bare to a handler", Shape::Bare, Shape::Handler, {"events"}},
        {"a handler to bare", Shape::Handler, Shape::Bare, {"events"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness<Shape> h(c.before, view);
        PageModel page;
        for (const auto& patch : h.host.patches) page.apply(json::parse(patch));
        const json ops = h.set(c.after);
        EXPECT_EQ(op_names(ops), c.ops) << ops.dump();
        page.apply(ops);
        EXPECT_EQ(page.dump(0), dump_mounted(h.root->body(), true));
        const uif::MountedNode& box = *h.root->body().children.front();
        // A class that was taken away must be absent, not an empty string.
        EXPECT_EQ(box.attr(uif::Attr::Class), c.after == Shape::Full ? std::optional<std::string_view>("box") : std::nullopt);
        EXPECT_EQ(box.props.size(), c.after == Shape::Full ? 1U : 0U);
        EXPECT_EQ(box.handler(uif::EventKind::Click) != nullptr, c.after == Shape::Handler);
    }
}

// A copy owns its own parts: changing it leaves the original as it was.
TEST(ReconcileTest, ACopiedNodeIsIndependent) {
    const uif::Node original = uif::div("a").text("one");
    uif::Node copy = original;
    // cls() replaces the class, while text() adds another text node. The copy therefore ends with
    // two children, "one" and "two", and the original keeps its one.
    copy.cls("b").text("two");
    EXPECT_EQ(original.attr(uif::Attr::Class), "a");
    EXPECT_EQ(original.children().size(), 1U);
    EXPECT_EQ(copy.attr(uif::Attr::Class), "b");
    EXPECT_EQ(copy.children().size(), 2U);
}

TEST(ReconcileTest, InputValueIsSentOnlyWhenTheModelDiffersFromThePage) {
    Harness<std::string> h("a", [](const std::string& v) {
        std::vector<uif::Node> out;
        out.push_back(uif::input("text", "field").value(v));
        return out;
    });
    const auto field = h.by_class("field")->id;
    // The page reports what the user typed; the model follows; nothing is sent back.
    h.root->handle_page_message(json{{"kind", "input"}, {"path", {field}}, {"value", "ab"}}.dump());
    // The message made "ab" the value the root takes the page to have, so rendering "ab" finds no
    // difference. Compared with the earlier "a", it would be sent back to the field the user is
    // typing in.
    EXPECT_TRUE(h.set("ab").empty());
    // A model change of its own is sent.
    json ops = h.set("reset");
    ASSERT_EQ(op_names(ops), (std::vector<std::string>{"value"}));
    EXPECT_EQ(ops[0]["value"], "reset");
}

TEST(ReconcileTest, OutsideTextStaysText) {
    // Holds a tag, a quote that would end an attribute, and a style element, so one string tests
    // both places it is put in: the title and the text.
    const std::string hostile = "<script>alert(1)</script>\" onclick=\"x<style>";
    Harness<std::string> h(hostile, [](const std::string& v) {
        std::vector<uif::Node> out;
        out.push_back(uif::style_sheet(".box{color:red}"));
        out.push_back(uif::div("box").title(v).text(v));
        return out;
    });
    const std::string html = h.root->html_document();
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // The one <style> element is the program's own sheet.
    const auto sheet = html.find("<style>.box{color:red}</style>");
    ASSERT_NE(sheet, std::string::npos);
    // Starts one past the program's own sheet, so a second hit could only come from the string.
    EXPECT_EQ(html.find("<style>", sheet + 1), std::string::npos);
    // In text the quotes stay as they are; in the title, checked next, they become &quot; because
    // a bare one would end the attribute.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;\" onclick=\"x&lt;style&gt;</div>"), std::string::npos);
    EXPECT_NE(html.find("title=\"&lt;script&gt;alert(1)&lt;/script&gt;&quot; onclick=&quot;x&lt;style&gt;\""),
              std::string::npos);
    EXPECT_NE(html.find(std::string(uif::content_security_policy()).substr(0, 18)), std::string::npos);
    // In the patch the text is a text node's data, never markup.
    const json first = json::parse(h.host.patches.front());
    bool as_text = false;
    for (const auto& op : first) {
        // The patch must carry the string unescaped: the text node takes it literally, so entities
        // would show up on the page.
        as_text = as_text || (op["op"] == "text" && op["text"] == hostile);
    }
    EXPECT_TRUE(as_text);
}

TEST(ReconcileTest, BrokenUtf8StillRenders) {
    // The byte 0xff never occurs in valid UTF-8, and nlohmann::json throws on it when dumping with
    // its default error handler. The patch must be made all the same, with the byte replaced by
    // U+FFFD in its escaped form.
    Harness<std::string> h(std::string("ok\xff"), [](const std::string& v) {
        std::vector<uif::Node> out;
        out.push_back(uif::span("s").text(v));
        return out;
    });
    ASSERT_EQ(h.host.patches.size(), 1u);
    EXPECT_NE(h.host.patches[0].find("ok\\ufffd"), std::string::npos);
}

struct Clicks {
    int backdrop = 0;
    int box = 0;
    int button = 0;
    std::string typed;
    // Starts at a value that no render uses, so 7 proves that the handler ran.
    int seen_at_render = -1;
};

TEST(ReconcileTest, EventsBubbleUntilAHandlerStopsThem) {
    Clicks clicks;
    Harness<int> h(7, [&](const int& n) {
        std::vector<uif::Node> out;
        out.push_back(uif::div("backdrop")
                          .on_click([&](const uif::Event&) { ++clicks.backdrop; })
                          .add(uif::div("box")
                                   .stop_clicks()
                                   .add(uif::button("ok").on_click([&, n](const uif::Event&) {
                                       ++clicks.button;
                                       // n is captured by value, because the handler runs long
                                       // after the view's reference parameter has gone.
                                       clicks.seen_at_render = n;
                                   }))
                                   .add(uif::input("text", "field").on_input(
                                       [&](const uif::Event& e) { clicks.typed = e.value; }))));
        return out;
    });
    const auto ok = h.by_class("ok")->id;
    const auto box = h.by_class("box")->id;
    const auto backdrop = h.by_class("backdrop")->id;

    EXPECT_TRUE(h.root->dispatch(ok, uif::EventKind::Click));
    EXPECT_EQ(clicks.button, 1);
    EXPECT_EQ(clicks.seen_at_render, 7);  // the value of the render the user saw
    EXPECT_EQ(clicks.backdrop, 0);
    // The box has no handler that counts, but stopping clicks is enough for the dispatch to be
    // taken, and the backdrop stays at 0.
    EXPECT_TRUE(h.root->dispatch(box, uif::EventKind::Click));
    EXPECT_EQ(clicks.backdrop, 0);
    EXPECT_TRUE(h.root->dispatch(backdrop, uif::EventKind::Click));
    EXPECT_EQ(clicks.backdrop, 1);

    // The page's own path is followed as sent, and bad messages change nothing.
    h.root->handle_page_message(json{{"kind", "input"}, {"path", {h.by_class("field")->id}}, {"value", "中文"}}.dump());
    EXPECT_EQ(clicks.typed, "中文");
    // In turn: no JSON, not an object, no path, an unknown kind, a negative id, an empty path, a
    // value that is not a string, and an id that no node has.
    for (const std::string bad : {"", "[]", "{\"kind\":\"click\"}", "{\"kind\":\"hover\",\"path\":[1]}",
                                  "{\"kind\":\"click\",\"path\":[-1]}", "{\"kind\":\"click\",\"path\":[]}",
                                  "{\"kind\":\"input\",\"path\":[1],\"value\":5}", "{\"kind\":\"click\",\"path\":[999]}"}) {
        h.root->handle_page_message(bad);
    }
    EXPECT_EQ(clicks.backdrop, 1);
    EXPECT_EQ(clicks.button, 1);
    EXPECT_FALSE(h.root->dispatch(999, uif::EventKind::Click));
}

TEST(ReconcileTest, ContextAndStateKeptFromTheFirstRender) {
    struct Services {
        std::string config_dir;
    };
    struct State {
        uif::Cell<int> counter;
    };
    uif::HeadlessHost host;
    int made = 0;
    auto root = uif::Root::create(Services{"/cfg"},
                                  [&](uif::Render& r) {
                                      // The function runs on the first render and its State is
                                      // kept, so the second render gets the same cell. made stays
                                      // at 1 although the view runs twice.
                                      State& s = r.once<State>([&] {
                                          ++made;
                                          return State{r.cell(0)};
                                      });
                                      std::vector<uif::Node> out;
                                      out.push_back(uif::p("c").text(r.context<Services>().config_dir + ":" +
                                                                     std::to_string(s.counter.read())));
                                      // A write during a render asks for another one. The
                                      // condition stops that after one round: 0 becomes 1, and the
                                      // next render writes nothing.
                                      if (s.counter.read() == 0) {
                                          s.counter.write(1);
                                      }
                                      return out;
                                  },
                                  host.root_options());
    root->start();
    EXPECT_EQ(made, 1);
    // Shows the second render's text without a call to run_pending, so start() itself has settled
    // the write made while rendering.
    EXPECT_EQ(root->find_first([](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == "c"; })->text_content(),
              "/cfg:1");
}

TEST(ReconcileTest, OnlyCustomStylePropertiesAreKept) {
    // The plain property is dropped without an error, and the chain goes on as if it had been
    // accepted.
    uif::Node node = uif::div().style_property("--z-anim-delay", "80ms").style_property("background", "url(x)");
    ASSERT_EQ(node.style_properties().size(), 1u);
    EXPECT_EQ(node.style_properties()[0].first, "--z-anim-delay");
}

}  // namespace

namespace {

TEST(CellLockDeathTest, UsingACellInsideAnotherCellsModifyEndsTheProcess) {
    // In this style the death test starts the test program afresh for the child process, which
    // runs this test again from its top up to the statement that must die, instead of forking with
    // whatever threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uif::HeadlessHost host;
    // The root is never started and shows nothing; it is here to supply cells, which can be made
    // outside a render.
    auto root = uif::Root::create(Context{}, [](uif::Render&) { return std::vector<uif::Node>{}; }, host.root_options());
    auto a = root->cells().make(1);
    auto b = root->cells().make(2);
    a.modify([&](int& v) { v = 3; });  // alone: fine
    EXPECT_EQ(a.peek(), 3);
    // Even reading the other cell counts as using it. The pattern is matched against what the
    // child writes to stderr, so a death for another reason does not pass.
    EXPECT_DEATH(a.modify([&](int& v) { v = b.peek(); }), "inside another cell's modify");
}

}  // namespace
