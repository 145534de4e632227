#pragma once
// The node tree a component returns. Tags and attributes come from fixed lists, so a view can
// name no event attribute, link or script; every text is inserted as text. The only markup the
// page trusts is a style sheet that is a constant of the program (`TrustedCss`).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace desktop::ui_framework {

using NodeId = std::uint64_t;

// No tag names a <style> element: only `style_sheet` makes one, from a `TrustedCss`.
enum class Tag : std::uint8_t { Div, Span, Button, Aside, H2, P, Label, Input, Textarea, Select, Option, Pre };

enum class Attr : std::uint8_t {
    Class,
    Id,
    Title,
    Type,
    Placeholder,
    Disabled,
    Autofocus,
    Role,
    Rows,
    // The value attribute of an option; inputs, text areas and selects carry their value as
    // a property (`Node::value`).
    Value,
};

enum class EventKind : std::uint8_t { Click, MousePress, Input, Change, Mounted };

enum class Propagation : std::uint8_t { Continue, Stop };

std::string_view tag_name(Tag tag) noexcept;
std::string_view attr_name(Attr attr) noexcept;
// The DOM event name ("click", "mousedown", "input", "change", "mounted").
std::string_view event_name(EventKind kind) noexcept;
std::optional<EventKind> event_from_name(std::string_view name) noexcept;

class Node;

namespace detail {
// The input a memoised subtree was rendered from, with the function that renders it.
class MemoInput {
public:
    virtual ~MemoInput() = default;
    // The same function and an equal input.
    virtual bool same(const MemoInput& other) const = 0;
    virtual Node build() const = 0;
};

template <class Input>
class MemoOf final : public MemoInput {
public:
    MemoOf(Input input, Node (*build)(const Input&)) : input_(std::move(input)), build_(build) {}
    bool same(const MemoInput& other) const override {
        if (typeid(other) != typeid(MemoOf)) return false;
        const auto& o = static_cast<const MemoOf&>(other);
        return o.build_ == build_ && o.input_ == input_;
    }
    Node build() const override;
    const Input& input() const noexcept { return input_; }

private:
    Input input_;
    Node (*build_)(const Input&);
};
}  // namespace detail

struct Event {
    EventKind kind = EventKind::Click;
    // The node whose handler runs.
    NodeId node = 0;
    // The element's value for input and change events; empty otherwise.
    std::string value;
    // The latest input of the memoised row (see `MemoList`) the handler's node is in.
    std::shared_ptr<const detail::MemoInput> memo;

    // That input, when it is an `Input`; null otherwise.
    template <class Input>
    const Input* input() const noexcept {
        const auto* of = dynamic_cast<const detail::MemoOf<Input>*>(memo.get());
        return of == nullptr ? nullptr : &of->input();
    }
};

using Handler = std::function<void(const Event&)>;

struct HandlerSpec {
    EventKind kind;
    Propagation propagation;
    Handler run;
};

namespace detail {
void markup_in_style_sheet();  // not constexpr: calling it at compile time is an error
struct NodeParts;
}

// A style sheet written into the program. The constructor runs at compile time only, so no
// text from outside can become one.
class TrustedCss {
public:
    consteval TrustedCss(const char* text) : text_(text) {  // NOLINT(google-explicit-constructor)
        for (std::size_t i = 0; text[i] != '\0'; ++i) {
            if (text[i] == '<') {
                detail::markup_in_style_sheet();  // not a constant expression: rejected
            }
        }
    }
    std::string_view text() const noexcept { return text_; }

private:
    std::string_view text_;
};

class Node {
public:
    enum class Kind : std::uint8_t { Element, Text, StyleSheet };

    Node() = default;
    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;
    Node(const Node& other);
    Node& operator=(const Node& other);
    ~Node() = default;

    static Node element(Tag tag);
    static Node text_node(std::string text);
    static Node style_sheet(TrustedCss css);

    Kind kind() const noexcept { return kind_; }
    Tag tag() const noexcept { return tag_; }
    // Text of a text node, CSS of a style sheet.
    const std::string& content() const noexcept { return content_; }
    const std::vector<std::pair<Attr, std::string>>& attrs() const noexcept { return parts().attrs; }
    const std::vector<std::pair<std::string, std::string>>& style_properties() const noexcept { return parts().props; }
    const std::optional<std::string>& key() const noexcept { return key_; }
    const std::optional<std::string>& value_property() const noexcept { return parts().value; }
    const std::vector<HandlerSpec>& handlers() const noexcept { return parts().handlers; }
    const std::vector<Node>& children() const noexcept { return parts().children; }
    std::vector<Node>& children() { return parts().children; }
    // A memoised row (`MemoList`) not built yet: only its key and input are set.
    bool memo_pending() const noexcept { return memo_pending_; }
    std::optional<std::string_view> attr(Attr name) const noexcept;

#define ZEV_NODE_BUILDER(decl, body)  \
    Node& decl& {                     \
        body;                         \
        return *this;                 \
    }                                 \
    Node&& decl&& {                   \
        body;                         \
        return std::move(*this);      \
    }

    // Sets (or replaces) an attribute.
    ZEV_NODE_BUILDER(attr(Attr name, std::string value), set_attr(name, std::move(value)))
    // A boolean attribute (disabled, autofocus): present when `on`.
    ZEV_NODE_BUILDER(flag(Attr name, bool on), set_flag(name, on))
    ZEV_NODE_BUILDER(cls(std::string value), set_attr(Attr::Class, std::move(value)))
    ZEV_NODE_BUILDER(id(std::string value), set_attr(Attr::Id, std::move(value)))
    ZEV_NODE_BUILDER(title(std::string value), set_attr(Attr::Title, std::move(value)))
    ZEV_NODE_BUILDER(disabled(bool on), set_flag(Attr::Disabled, on))
    // Identity among siblings across renders (a row's id), instead of position.
    ZEV_NODE_BUILDER(key(std::string value), key_ = std::move(value))
    // The value property of an input, text area or select; the page sets it only when the
    // element's value differs.
    ZEV_NODE_BUILDER(value(std::string text), parts().value = std::move(text))
    // A custom style property ("--z-anim-delay"); other names are ignored.
    ZEV_NODE_BUILDER(style_property(std::string name, std::string value), set_style_property(std::move(name), std::move(value)))
    ZEV_NODE_BUILDER(add(Node child), children().push_back(std::move(child)))
    ZEV_NODE_BUILDER(add(std::optional<Node> child), if (child) children().push_back(std::move(*child)))
    ZEV_NODE_BUILDER(text(std::string text), children().push_back(text_node(std::move(text))))
    ZEV_NODE_BUILDER(on(EventKind kind, Handler run, Propagation propagation = Propagation::Continue),
                     set_handler(kind, std::move(run), propagation))
    ZEV_NODE_BUILDER(on_click(Handler run), set_handler(EventKind::Click, std::move(run), Propagation::Continue))
    ZEV_NODE_BUILDER(on_input(Handler run), set_handler(EventKind::Input, std::move(run), Propagation::Continue))
    ZEV_NODE_BUILDER(on_change(Handler run), set_handler(EventKind::Change, std::move(run), Propagation::Continue))
    ZEV_NODE_BUILDER(on_mouse_press(Handler run),
                     set_handler(EventKind::MousePress, std::move(run), Propagation::Continue))
    ZEV_NODE_BUILDER(on_mounted(Handler run), set_handler(EventKind::Mounted, std::move(run), Propagation::Continue))
    // A box inside a backdrop: clicks inside it never reach the backdrop.
    ZEV_NODE_BUILDER(stop_clicks(), set_handler(EventKind::Click, [](const Event&) {}, Propagation::Stop))

#undef ZEV_NODE_BUILDER

private:
    friend struct detail::NodeParts;
    template <class Input>
    friend class MemoList;
    void set_attr(Attr name, std::string value);
    void set_flag(Attr name, bool on);
    void set_style_property(std::string name, std::string value);
    void set_handler(EventKind kind, Handler run, Propagation propagation);

    // An element's parts besides its tag, made when the first is set. A memoised row not
    // built yet has none, so a long list's pending rows are small records: a refresh makes,
    // matches and drops thousands of them.
    struct Parts {
        std::vector<std::pair<Attr, std::string>> attrs;  // ordered by Attr
        std::vector<std::pair<std::string, std::string>> props;
        std::optional<std::string> value;
        std::vector<HandlerSpec> handlers;  // at most one per kind
        std::vector<Node> children;
    };
    const Parts& parts() const noexcept;
    Parts& parts();

    // What matching siblings reads comes first, in its first 64 bytes: a long list's pending
    // memos are matched reading one or two cache lines of each.
    Kind kind_ = Kind::Element;
    Tag tag_ = Tag::Div;
    bool memo_pending_ = false;
    // Set on a memoised row's root: the input it is rendered from.
    std::shared_ptr<const detail::MemoInput> memo_;
    std::optional<std::string> key_;
    std::string content_;
    std::unique_ptr<Parts> parts_;
};

// Keyed rows of `parent`, each a function of its input alone: the rows of a long list that
// refreshes often. A row is rendered by `build(input)` when no row of its key is mounted
// among the siblings, or the mounted one was rendered from an input that is not equal (==)
// or by another function. Otherwise the mounted row stays as it is, neither rendered nor
// compared, and sends nothing. `==` must therefore compare everything `build` reads.
// Either way the mounted row takes this render's input, and a handler inside it reads that
// through `Event::input<Input>()`: handlers made by an earlier render act on the current
// values, provided they take them from there and capture none themselves.
// The inputs of `count` rows share one allocation, which also keeps `shared` alive: what all
// rows of one render have in common, which an input may point into instead of holding it.
template <class Input>
class MemoList {
public:
    using Build = Node (*)(const Input&);

    MemoList(Node& parent, std::size_t count, std::type_identity_t<Build> build,
             std::shared_ptr<const void> shared = nullptr)
        : parent_(parent), build_(build), block_size_(count == 0 ? 1 : count), shared_(std::move(shared)) {
        parent_.children().reserve(parent_.children().size() + count);
    }

    void add(std::string key, Input input) {
        if (!block_ || block_->inputs.size() == block_->inputs.capacity()) {
            // A full block is never grown: the rows point into it.
            block_ = std::make_shared<Block>();
            block_->shared = shared_;
            block_->inputs.reserve(block_size_);
        }
        block_->inputs.emplace_back(std::move(input), build_);
        Node& node = parent_.children().emplace_back();
        node.key_ = std::move(key);
        node.memo_pending_ = true;
        node.memo_ = std::shared_ptr<const detail::MemoInput>(block_, &block_->inputs.back());
    }

private:
    struct Block {
        std::shared_ptr<const void> shared;
        std::vector<detail::MemoOf<Input>> inputs;
    };

    Node& parent_;
    Build build_;
    std::size_t block_size_;
    std::shared_ptr<const void> shared_;
    std::shared_ptr<Block> block_;
};

template <class Input>
Node detail::MemoOf<Input>::build() const {
    return build_(input_);
}

// Builders for the elements the views use; `cls` may be empty.
Node div(std::string cls = {});
Node span(std::string cls = {});
Node button(std::string cls = {});
Node aside(std::string cls = {});
Node h2(std::string cls = {});
Node p(std::string cls = {});
Node label(std::string cls = {});
Node pre(std::string cls = {});
Node input(std::string type, std::string cls = {});
Node textarea(std::string cls = {});
Node select(std::string cls = {});
Node option(std::string value, std::string label);
Node text(std::string text);
Node style_sheet(TrustedCss css);

}  // namespace desktop::ui_framework
