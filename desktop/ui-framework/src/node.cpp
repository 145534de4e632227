/*
 * Builds the nodes that a render returns and gives the page's names for tags, attributes and
 * events. The free functions at the end, such as div and input, start from an element or text
 * node, and the setters then fill it in. Attributes, style properties and handlers live in a
 * separate Parts block that is allocated on the first write. The setters keep one entry per name
 * or kind, which the reconciler relies on when it compares a new node with the mounted one.
 */
#include "desktop/ui_framework/node.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "log_targets.hpp"

namespace desktop::ui_framework {

namespace {

// Needs at least one character after the two dashes, all of them lowercase letters, digits or
// dashes: --row-2 passes, while --, --Row and color do not.
bool is_custom_property_name(std::string_view name) {
    if (name.size() < 3 || !name.starts_with("--")) {
        return false;
    }
    return std::all_of(name.begin() + 2, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Node with_class(Tag tag, std::string cls) {
    Node node = Node::element(tag);
    // An empty class string leaves the attribute out altogether instead of setting an empty one.
    if (!cls.empty()) {
        node.cls(std::move(cls));
    }
    return node;
}

}  // namespace

void detail::markup_in_style_sheet() {}

std::string_view tag_name(Tag tag) noexcept {
    switch (tag) {
        case Tag::Div: return "div";
        case Tag::Span: return "span";
        case Tag::Button: return "button";
        case Tag::Aside: return "aside";
        case Tag::H2: return "h2";
        case Tag::P: return "p";
        case Tag::Label: return "label";
        case Tag::Input: return "input";
        case Tag::Textarea: return "textarea";
        case Tag::Select: return "select";
        case Tag::Option: return "option";
        case Tag::Pre: return "pre";
    }
    return "div";
}

std::string_view attr_name(Attr attr) noexcept {
    switch (attr) {
        case Attr::Class: return "class";
        case Attr::Id: return "id";
        case Attr::Title: return "title";
        case Attr::Type: return "type";
        case Attr::Placeholder: return "placeholder";
        case Attr::Disabled: return "disabled";
        case Attr::Autofocus: return "autofocus";
        case Attr::Role: return "role";
        case Attr::Rows: return "rows";
        case Attr::Value: return "value";
    }
    return "class";
}

std::string_view event_name(EventKind kind) noexcept {
    switch (kind) {
        case EventKind::Click: return "click";
        case EventKind::MousePress: return "mousedown";
        case EventKind::Input: return "input";
        case EventKind::Change: return "change";
        case EventKind::Mounted: return "mounted";
    }
    return "click";
}

// Compares with what event_name returns, so the two directions agree. A new kind has to be added
// to this list as well, or its name gives nullopt.
std::optional<EventKind> event_from_name(std::string_view name) noexcept {
    for (EventKind kind : {EventKind::Click, EventKind::MousePress, EventKind::Input, EventKind::Change,
                           EventKind::Mounted}) {
        if (event_name(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

// Copies the Parts block, and with it the whole subtree of children, so changing the copy leaves
// the original alone. The memo input is shared, not copied.
Node::Node(const Node& other)
    : kind_(other.kind_),
      tag_(other.tag_),
      memo_pending_(other.memo_pending_),
      memo_(other.memo_),
      key_(other.key_),
      content_(other.content_),
      parts_(other.parts_ ? std::make_unique<Parts>(*other.parts_) : nullptr) {}

Node& Node::operator=(const Node& other) {
    // The copy is complete before anything here is replaced, so a failed allocation leaves this
    // node unchanged, and assigning one of its own descendants works.
    if (this != &other) *this = Node(other);
    return *this;
}

const Node::Parts& Node::parts() const noexcept {
    // One empty block serves every node without parts, so reading such a node allocates nothing.
    static const Parts kNone;
    return parts_ ? *parts_ : kNone;
}

Node::Parts& Node::parts() {
    if (!parts_) parts_ = std::make_unique<Parts>();
    return *parts_;
}

Node Node::element(Tag tag) {
    Node node;
    node.kind_ = Kind::Element;
    node.tag_ = tag;
    return node;
}

Node Node::text_node(std::string text) {
    Node node;
    node.kind_ = Kind::Text;
    node.content_ = std::move(text);
    return node;
}

Node Node::style_sheet(TrustedCss css) {
    Node node;
    node.kind_ = Kind::StyleSheet;
    node.content_ = std::string(css.text());
    return node;
}

// The view points into this node's own string, so it must not be kept past a change to the
// attributes. A flag that is on gives an empty view, one that is off gives nullopt.
std::optional<std::string_view> Node::attr(Attr name) const noexcept {
    for (const auto& [key, value] : attrs()) {
        if (key == name) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

void Node::set_attr(Attr name, std::string value) {
    auto& attrs = parts().attrs;
    // Inserting at the lower bound keeps the list sorted by Attr value without repeats. The
    // reconciler walks the old and new lists side by side and would emit wrong attribute changes
    // if the order broke.
    auto it = std::lower_bound(attrs.begin(), attrs.end(), name,
                               [](const auto& entry, Attr wanted) { return entry.first < wanted; });
    if (it != attrs.end() && it->first == name) {
        it->second = std::move(value);
    } else {
        attrs.insert(it, {name, std::move(value)});
    }
}

void Node::set_flag(Attr name, bool on) {
    if (on) {
        set_attr(name, "");
    } else {
        // Looks at parts_ directly, because parts() would allocate a block just to remove nothing
        // from it.
        if (parts_) std::erase_if(parts_->attrs, [&](const auto& entry) { return entry.first == name; });
    }
}

void Node::set_style_property(std::string name, std::string value) {
    if (!is_custom_property_name(name)) {
        LOG_WARN(kLogTarget, "style property {} ignored: only custom properties are set", name);
        return;
    }
    auto& props = parts().props;
    // A repeated name replaces the value in its old place: --w set to 1px and then 2px leaves one
    // entry, 2px.
    for (auto& [key, current] : props) {
        if (key == name) {
            current = std::move(value);
            return;
        }
    }
    props.emplace_back(std::move(name), std::move(value));
}

void Node::set_handler(EventKind kind, Handler run, Propagation propagation) {
    auto& handlers = parts().handlers;
    // One handler per kind: setting click twice keeps the second closure and its propagation,
    // since event lookup stops at the first match.
    for (auto& handler : handlers) {
        if (handler.kind == kind) {
            handler.run = std::move(run);
            handler.propagation = propagation;
            return;
        }
    }
    handlers.push_back(HandlerSpec{kind, propagation, std::move(run)});
}

Node div(std::string cls) { return with_class(Tag::Div, std::move(cls)); }
Node span(std::string cls) { return with_class(Tag::Span, std::move(cls)); }
// HTML treats a button without a type as a submit button, so the plain type is set from the start.
Node button(std::string cls) { return with_class(Tag::Button, std::move(cls)).attr(Attr::Type, "button"); }
Node aside(std::string cls) { return with_class(Tag::Aside, std::move(cls)); }
Node h2(std::string cls) { return with_class(Tag::H2, std::move(cls)); }
Node p(std::string cls) { return with_class(Tag::P, std::move(cls)); }
Node label(std::string cls) { return with_class(Tag::Label, std::move(cls)); }
Node pre(std::string cls) { return with_class(Tag::Pre, std::move(cls)); }
Node input(std::string type, std::string cls) {
    return with_class(Tag::Input, std::move(cls)).attr(Attr::Type, std::move(type));
}
Node textarea(std::string cls) { return with_class(Tag::Textarea, std::move(cls)); }
Node select(std::string cls) { return with_class(Tag::Select, std::move(cls)); }
Node option(std::string value, std::string label_text) {
    return Node::element(Tag::Option).attr(Attr::Value, std::move(value)).text(std::move(label_text));
}
Node text(std::string content) { return Node::text_node(std::move(content)); }
Node style_sheet(TrustedCss css) { return Node::style_sheet(css); }

}  // namespace desktop::ui_framework
