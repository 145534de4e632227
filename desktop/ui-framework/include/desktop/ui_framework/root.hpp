#pragma once
// The root of a component tree: renders it on the UI thread whenever a cell its last render
// read changes, reconciles the result against the mounted tree and sends the differences to
// the page as one JSON patch; runs the handlers of the events the page reports.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/fatal.hpp"
#include "desktop/ui_framework/cell.hpp"
#include "desktop/ui_framework/node.hpp"

namespace desktop::ui_framework {

// Receives one JSON array of patch operations per render that changed something.
using PatchSink = std::function<void(std::string patch_json)>;
// Runs a script text in the page; the result is not awaited.
using ScriptSink = std::function<void(std::string script)>;

// The script bridge handed to views and handlers. UI thread only.
class ScriptBridge {
public:
    ScriptBridge() = default;
    explicit ScriptBridge(ScriptSink sink) : sink_(std::move(sink)) {}
    void run(std::string script) const {
        if (sink_) {
            sink_(std::move(script));
        }
    }

private:
    ScriptSink sink_;
};

// One node as the page has it: the identity that survives renders and the last description.
struct MountedNode {
    // What matching siblings reads comes first, so a long list's rows are matched reading
    // one or two cache lines each.
    // On a memoised row's root (see `MemoList`): the input of the latest render.
    std::shared_ptr<const detail::MemoInput> memo;
    std::optional<std::string> key;
    NodeId id = 0;
    Node::Kind kind = Node::Kind::Element;
    Tag tag = Tag::Div;
    MountedNode* parent = nullptr;
    std::string content;
    std::vector<std::pair<Attr, std::string>> attrs;
    std::vector<std::pair<std::string, std::string>> props;
    // The value property as last sent to the page or reported by its input events.
    std::optional<std::string> dom_value;
    std::vector<HandlerSpec> handlers;
    std::vector<std::unique_ptr<MountedNode>> children;

    const HandlerSpec* handler(EventKind kind) const noexcept;
    std::optional<std::string_view> attr(Attr name) const noexcept;
    // All text below this node, in document order.
    std::string text_content() const;
};

struct RootOptions {
    UiPost post;
    PatchSink patches;
    ScriptSink scripts;
};

class Root;

namespace detail {
struct ReconcileScratch;
}

// What a component sees while it renders.
class Render {
public:
    // The root context given when the root was created.
    template <class T>
    T& context() const;
    template <class T>
    Cell<T> cell(T initial) const;
    const CellScope& cells() const noexcept;
    // State made at the first render and kept for the root's life (one per type).
    template <class T, class F>
    T& once(F&& init) const;
    bool first() const noexcept;
    const ScriptBridge& scripts() const noexcept;

private:
    friend class Root;
    explicit Render(Root& root) : root_(root) {}
    Root& root_;
};

class Root {
public:
    using Component = std::function<std::vector<Node>(Render&)>;

    // Created on the UI thread; the root context is required, so a root never runs without it.
    template <class Context>
    static std::unique_ptr<Root> create(Context context, Component component, RootOptions options) {
        return std::unique_ptr<Root>(new Root(std::any(std::move(context)), std::move(component), std::move(options)));
    }
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    // The first render; later ones follow cell writes.
    void start();
    // An event message posted by the page runtime; bad messages are logged and dropped.
    void handle_page_message(std::string_view json);
    // Runs the handlers an event on `target` reaches, bubbling as the page does. False when
    // the node is not mounted.
    bool dispatch(NodeId target, EventKind kind, std::string value = {});
    // The cells end: later writes are dropped and nothing renders again.
    void end();
    // The page lost its content (a new, empty page replaced it): forget the mounted tree and
    // build the whole tree again from the cells.
    void remount();

    const MountedNode& body() const noexcept { return body_; }
    const MountedNode* find(NodeId id) const;
    // The first mounted node, in document order, for which `match` holds.
    const MountedNode* find_first(const std::function<bool(const MountedNode&)>& match) const;
    // The mounted tree as a complete document with the same Content-Security-Policy and no
    // script, in markup that is both HTML and XHTML: for DOM assertions and screenshots (read
    // as XHTML, a browser builds the tree exactly as mounted).
    std::string html_document() const;
    std::uint64_t render_count() const noexcept { return render_count_; }
    const CellScope& cells() const noexcept { return cells_; }
    const ScriptBridge& scripts() const noexcept { return scripts_; }

private:
    friend class Render;
    Root(std::any context, Component component, RootOptions options);
    void render_pass();
    std::vector<NodeId> event_path(NodeId target, EventKind kind) const;
    void run_handlers(EventKind kind, const std::vector<NodeId>& path, const std::string& value);

    std::any context_;
    Component component_;
    PatchSink patches_;
    ScriptBridge scripts_;
    std::shared_ptr<detail::Reactor> reactor_;
    CellScope cells_;
    std::map<std::type_index, std::shared_ptr<void>> kept_;
    bool first_ = true;
    bool ended_ = false;
    std::uint64_t render_count_ = 0;
    NodeId next_id_ = 1;
    MountedNode body_;
    std::unordered_map<NodeId, MountedNode*> index_;
    std::unique_ptr<detail::ReconcileScratch> scratch_;
};

template <class T>
T& Render::context() const {
    T* value = std::any_cast<T>(&root_.context_);
    if (value == nullptr) {
        common::fatal("desktop::ui_framework", "the root context is not of the type the component asks for");
    }
    return *value;
}

template <class T>
Cell<T> Render::cell(T initial) const {
    return root_.cells_.make(std::move(initial));
}

inline const CellScope& Render::cells() const noexcept { return root_.cells_; }
inline bool Render::first() const noexcept { return root_.first_; }
inline const ScriptBridge& Render::scripts() const noexcept { return root_.scripts_; }

template <class T, class F>
T& Render::once(F&& init) const {
    auto& slot = root_.kept_[std::type_index(typeid(T))];
    if (!slot) {
        slot = std::make_shared<T>(std::forward<F>(init)());
    }
    return *static_cast<T*>(slot.get());
}

// The page document: the Content-Security-Policy and an empty body, into which the runtime
// builds the tree.
std::string page_document(std::string_view title);
// The policy of both documents.
std::string_view content_security_policy() noexcept;
// The page runtime script (installed as a user script by the host).
std::string_view page_runtime_script() noexcept;

}  // namespace desktop::ui_framework
