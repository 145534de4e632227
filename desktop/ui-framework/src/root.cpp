#include "desktop/ui_framework/root.hpp"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace desktop::ui_framework {

namespace {

constexpr const char* kLogTarget = "desktop::ui_framework";
// A page message never names more nodes than the tree is deep; this bounds a bad one.
constexpr std::size_t kMaxPathLength = 512;

using json = nlohmann::json;

// Children match by (kind, tag, key); unkeyed ones by their rank among unkeyed siblings of the
// same kind and tag, so a sibling that comes and goes does not shift the others.
struct MatchKey {
    int group;
    std::optional<std::string> key;
    std::size_t rank;
    bool operator==(const MatchKey&) const = default;
};

// Hashed: a keyed list of thousands of rows is matched in linear time.
struct MatchKeyHash {
    std::size_t operator()(const MatchKey& k) const noexcept {
        std::size_t h = std::hash<int>{}(k.group) * 31 + std::hash<std::size_t>{}(k.rank);
        if (k.key) h = h * 1000003 ^ std::hash<std::string>{}(*k.key);
        return h;
    }
};

int group_of(Node::Kind kind, Tag tag) { return static_cast<int>(kind) * 64 + static_cast<int>(tag); }

json events_json(const std::vector<HandlerSpec>& handlers) {
    json events = json::object();
    for (const auto& handler : handlers) {
        events[std::string(event_name(handler.kind))] = handler.propagation == Propagation::Stop;
    }
    return events;
}

bool same_event_flags(const std::vector<HandlerSpec>& a, const std::vector<HandlerSpec>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& handler : a) {
        auto it = std::find_if(b.begin(), b.end(), [&](const HandlerSpec& other) { return other.kind == handler.kind; });
        if (it == b.end() || it->propagation != handler.propagation) {
            return false;
        }
    }
    return true;
}

// Positions (in `sequence`) of one longest strictly increasing subsequence; entries < 0 are
// skipped.
std::vector<bool> longest_increasing(const std::vector<long>& sequence) {
    std::vector<std::size_t> tails;  // positions of the smallest tail of each length
    std::vector<long> previous(sequence.size(), -1);
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (sequence[i] < 0) {
            continue;
        }
        auto it = std::lower_bound(tails.begin(), tails.end(), sequence[i],
                                   [&](std::size_t pos, long value) { return sequence[pos] < value; });
        if (it != tails.begin()) {
            previous[i] = static_cast<long>(*(it - 1));
        }
        if (it == tails.end()) {
            tails.push_back(i);
        } else {
            *it = i;
        }
    }
    std::vector<bool> in(sequence.size(), false);
    long pos = tails.empty() ? -1 : static_cast<long>(tails.back());
    while (pos >= 0) {
        in[static_cast<std::size_t>(pos)] = true;
        pos = previous[static_cast<std::size_t>(pos)];
    }
    return in;
}

class Reconciler {
public:
    Reconciler(NodeId& next_id, std::unordered_map<NodeId, MountedNode*>& index, json& ops)
        : next_id_(next_id), index_(index), ops_(ops) {}

    void children(MountedNode& parent, std::vector<Node>& next) {
        std::vector<std::unique_ptr<MountedNode>> old = std::move(parent.children);
        parent.children.clear();

        std::unordered_map<MatchKey, std::size_t, MatchKeyHash> by_key;
        by_key.reserve(old.size());
        {
            std::map<int, std::size_t> ranks;
            for (std::size_t i = 0; i < old.size(); ++i) {
                const int group = group_of(old[i]->kind, old[i]->tag);
                const std::size_t rank = old[i]->key ? 0 : ranks[group]++;
                by_key.emplace(MatchKey{group, old[i]->key, rank}, i);
            }
        }

        std::vector<std::unique_ptr<MountedNode>> result;
        std::vector<long> old_position;
        std::vector<bool> used(old.size(), false);
        std::map<int, std::size_t> ranks;
        for (Node& node : next) {
            const int group = group_of(node.kind(), node.tag());
            const std::size_t rank = node.key() ? 0 : ranks[group]++;
            auto it = by_key.find(MatchKey{group, node.key(), rank});
            if (it != by_key.end() && !used[it->second]) {
                used[it->second] = true;
                update(*old[it->second], node);
                result.push_back(std::move(old[it->second]));
                old_position.push_back(static_cast<long>(it->second));
            } else {
                result.push_back(create(node, &parent));
                old_position.push_back(-1);
            }
        }
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (!used[i]) {
                ops_.push_back({{"op", "remove"}, {"id", old[i]->id}});
                forget(*old[i]);
            }
        }
        // Nodes in the longest run that kept its order stay; the others move or are new.
        const std::vector<bool> stays = longest_increasing(old_position);
        json before = nullptr;
        for (std::size_t i = result.size(); i-- > 0;) {
            if (old_position[i] < 0 || !stays[i]) {
                ops_.push_back({{"op", "insert"}, {"parent", parent.id}, {"id", result[i]->id}, {"before", before}});
            }
            before = result[i]->id;
        }
        parent.children = std::move(result);
    }

private:
    std::unique_ptr<MountedNode> create(Node& node, MountedNode* parent) {
        auto mounted = std::make_unique<MountedNode>();
        mounted->id = next_id_++;
        mounted->parent = parent;
        mounted->kind = node.kind();
        mounted->tag = node.tag();
        index_[mounted->id] = mounted.get();
        switch (node.kind()) {
            case Node::Kind::Text:
                ops_.push_back({{"op", "text"}, {"id", mounted->id}, {"text", node.content()}});
                break;
            case Node::Kind::StyleSheet:
                ops_.push_back({{"op", "create"}, {"id", mounted->id}, {"tag", "style"}, {"css", node.content()}});
                break;
            case Node::Kind::Element: {
                json op = {{"op", "create"}, {"id", mounted->id}, {"tag", tag_name(node.tag())}};
                json attrs = json::object();
                for (const auto& [name, value] : node.attrs()) {
                    attrs[std::string(attr_name(name))] = value;
                }
                json props = json::object();
                for (const auto& [name, value] : node.style_properties()) {
                    props[name] = value;
                }
                op["attrs"] = std::move(attrs);
                op["props"] = std::move(props);
                op["events"] = events_json(node.handlers());
                if (node.value_property()) {
                    op["value"] = *node.value_property();
                }
                ops_.push_back(std::move(op));
                break;
            }
        }
        mounted->content = node.content();
        mounted->attrs = node.attrs();
        mounted->props = node.style_properties();
        mounted->key = node.key();
        mounted->dom_value = node.value_property();
        mounted->handlers = node.handlers();
        for (Node& child : node.children()) {
            auto created = create(child, mounted.get());
            ops_.push_back({{"op", "insert"}, {"parent", mounted->id}, {"id", created->id}, {"before", nullptr}});
            mounted->children.push_back(std::move(created));
        }
        return mounted;
    }

    void update(MountedNode& mounted, Node& node) {
        const NodeId id = mounted.id;
        if (node.kind() == Node::Kind::Text) {
            if (mounted.content != node.content()) {
                ops_.push_back({{"op", "set_text"}, {"id", id}, {"text", node.content()}});
                mounted.content = node.content();
            }
            return;
        }
        if (node.kind() == Node::Kind::StyleSheet) {
            if (mounted.content != node.content()) {
                ops_.push_back({{"op", "css"}, {"id", id}, {"css", node.content()}});
                mounted.content = node.content();
            }
            return;
        }
        // Both attribute lists are ordered by name.
        const auto& next_attrs = node.attrs();
        auto a = mounted.attrs.begin();
        auto b = next_attrs.begin();
        while (a != mounted.attrs.end() || b != next_attrs.end()) {
            if (b == next_attrs.end() || (a != mounted.attrs.end() && a->first < b->first)) {
                ops_.push_back({{"op", "attr"}, {"id", id}, {"name", attr_name(a->first)}, {"value", nullptr}});
                ++a;
            } else if (a == mounted.attrs.end() || b->first < a->first) {
                ops_.push_back({{"op", "attr"}, {"id", id}, {"name", attr_name(b->first)}, {"value", b->second}});
                ++b;
            } else {
                if (a->second != b->second) {
                    ops_.push_back({{"op", "attr"}, {"id", id}, {"name", attr_name(b->first)}, {"value", b->second}});
                }
                ++a;
                ++b;
            }
        }
        mounted.attrs = next_attrs;

        for (const auto& [name, value] : mounted.props) {
            const auto& next_props = node.style_properties();
            if (std::none_of(next_props.begin(), next_props.end(), [&](const auto& p) { return p.first == name; })) {
                ops_.push_back({{"op", "prop"}, {"id", id}, {"name", name}, {"value", nullptr}});
            }
        }
        for (const auto& [name, value] : node.style_properties()) {
            auto it = std::find_if(mounted.props.begin(), mounted.props.end(), [&](const auto& p) { return p.first == name; });
            if (it == mounted.props.end() || it->second != value) {
                ops_.push_back({{"op", "prop"}, {"id", id}, {"name", name}, {"value", value}});
            }
        }
        mounted.props = node.style_properties();

        if (!same_event_flags(mounted.handlers, node.handlers())) {
            ops_.push_back({{"op", "events"}, {"id", id}, {"events", events_json(node.handlers())}});
        }
        // Fresh closures every render: they hold the values of this render.
        mounted.handlers = node.handlers();

        children(mounted, node.children());
        // After the children: a select takes a value only once its option exists.
        if (node.value_property() && node.value_property() != mounted.dom_value) {
            ops_.push_back({{"op", "value"}, {"id", id}, {"value", *node.value_property()}});
            mounted.dom_value = node.value_property();
        }
    }

    void forget(const MountedNode& mounted) {
        index_.erase(mounted.id);
        for (const auto& child : mounted.children) {
            forget(*child);
        }
    }

    NodeId& next_id_;
    std::unordered_map<NodeId, MountedNode*>& index_;
    json& ops_;
};

}  // namespace

const HandlerSpec* MountedNode::handler(EventKind kind) const noexcept {
    for (const auto& spec : handlers) {
        if (spec.kind == kind) {
            return &spec;
        }
    }
    return nullptr;
}

std::optional<std::string_view> MountedNode::attr(Attr name) const noexcept {
    for (const auto& [key, value] : attrs) {
        if (key == name) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

std::string MountedNode::text_content() const {
    if (kind == Node::Kind::Text) {
        return content;
    }
    std::string out;
    for (const auto& child : children) {
        out += child->text_content();
    }
    return out;
}

Root::Root(std::any context, Component component, RootOptions options)
    : context_(std::move(context)),
      component_(std::move(component)),
      patches_(std::move(options.patches)),
      scripts_(std::move(options.scripts)),
      reactor_(std::make_shared<detail::Reactor>(std::move(options.post))),
      cells_(reactor_) {
    body_.id = 0;
    body_.tag = Tag::Div;
    index_[0] = &body_;
    reactor_->set_render([this] { render_pass(); });
}

Root::~Root() { end(); }

void Root::start() {
    if (render_count_ == 0) {
        reactor_->run_render();
    }
}

void Root::end() {
    if (ended_) {
        return;
    }
    ended_ = true;
    reactor_->end();
}

void Root::remount() {
    if (ended_) {
        return;
    }
    body_.children.clear();
    index_.clear();
    index_[0] = &body_;
    reactor_->run_render();
}

void Root::render_pass() {
    Render render(*this);
    std::vector<Node> nodes = component_(render);
    first_ = false;
    json ops = json::array();
    Reconciler(next_id_, index_, ops).children(body_, nodes);
    ++render_count_;
    if (!ops.empty() && patches_) {
        // ASCII only, so the patch is also a valid script literal; broken UTF-8 from outside
        // text becomes U+FFFD instead of failing the render.
        patches_(ops.dump(-1, ' ', true, json::error_handler_t::replace));
    }
}

const MountedNode* Root::find(NodeId id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
}

const MountedNode* Root::find_first(const std::function<bool(const MountedNode&)>& match) const {
    std::vector<const MountedNode*> stack{&body_};
    while (!stack.empty()) {
        const MountedNode* node = stack.back();
        stack.pop_back();
        if (node != &body_ && match(*node)) {
            return node;
        }
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
            stack.push_back(it->get());
        }
    }
    return nullptr;
}

std::vector<NodeId> Root::event_path(NodeId target, EventKind kind) const {
    std::vector<NodeId> path;
    const MountedNode* node = find(target);
    if (kind == EventKind::Mounted) {
        if (node != nullptr && node->handler(kind) != nullptr) {
            path.push_back(target);
        }
        return path;
    }
    for (; node != nullptr && node != &body_; node = node->parent) {
        const HandlerSpec* spec = node->handler(kind);
        if (spec == nullptr) {
            continue;
        }
        path.push_back(node->id);
        if (spec->propagation == Propagation::Stop) {
            break;
        }
    }
    return path;
}

bool Root::dispatch(NodeId target, EventKind kind, std::string value) {
    if (find(target) == nullptr) {
        return false;
    }
    if (kind == EventKind::Input || kind == EventKind::Change) {
        index_[target]->dom_value = value;
    }
    run_handlers(kind, event_path(target, kind), value);
    return true;
}

void Root::run_handlers(EventKind kind, const std::vector<NodeId>& path, const std::string& value) {
    for (NodeId id : path) {
        if (ended_) {
            return;
        }
        const MountedNode* node = find(id);
        const HandlerSpec* spec = node == nullptr ? nullptr : node->handler(kind);
        if (spec == nullptr) {
            continue;  // gone since the page saw it
        }
        Handler run = spec->run;  // the handler may not outlive its node's next render
        if (run) {
            run(Event{kind, id, value});
        }
    }
}

void Root::handle_page_message(std::string_view text) {
    const json message = json::parse(text.begin(), text.end(), nullptr, false);
    auto refuse = [&](std::string_view why) { LOG_WARN(kLogTarget, "page message dropped: {}", why); };
    if (message.is_discarded() || !message.is_object()) {
        return refuse("not a JSON object");
    }
    auto kind_it = message.find("kind");
    auto path_it = message.find("path");
    if (kind_it == message.end() || !kind_it->is_string() || path_it == message.end() || !path_it->is_array()) {
        return refuse("missing kind or path");
    }
    const auto kind = event_from_name(kind_it->get_ref<const std::string&>());
    if (!kind) {
        return refuse("unknown event kind");
    }
    if (path_it->empty() || path_it->size() > kMaxPathLength) {
        return refuse("bad path length");
    }
    std::vector<NodeId> path;
    for (const auto& id : *path_it) {
        if (!id.is_number_unsigned()) {
            return refuse("bad node id");
        }
        path.push_back(id.get<NodeId>());
    }
    std::string value;
    if (auto value_it = message.find("value"); value_it != message.end()) {
        if (!value_it->is_string()) {
            return refuse("value is not a text");
        }
        value = value_it->get<std::string>();
    }
    if (*kind == EventKind::Input || *kind == EventKind::Change) {
        if (auto it = index_.find(path.front()); it != index_.end()) {
            it->second->dom_value = value;
        }
    }
    run_handlers(*kind, path, value);
}

}  // namespace desktop::ui_framework
