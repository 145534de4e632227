#include "desktop/ui_framework/root.hpp"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "log_targets.hpp"

namespace desktop::ui_framework {

namespace {

// A page message never names more nodes than the tree is deep; this bounds a bad one.
constexpr std::size_t kMaxPathLength = 512;

using json = nlohmann::json;

int group_of(Node::Kind kind, Tag tag) { return static_cast<int>(kind) * 64 + static_cast<int>(tag); }
// Memoised subtrees match only one another, by key, whatever they render.
constexpr int kMemoGroup = -1;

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

// One sibling's identity: (kind, tag, key), or for an unkeyed one (kind, tag) and its rank
// among the unkeyed siblings of the same kind and tag, so a sibling that comes and goes does
// not shift the others.
struct MatchKey {
    std::size_t hash;
    int group;
    std::size_t rank;
    const std::string* key;  // null when unkeyed

    bool operator==(const MatchKey& other) const noexcept {
        if (hash != other.hash || group != other.group || rank != other.rank) return false;
        if ((key == nullptr) != (other.key == nullptr)) return false;
        return key == nullptr || *key == *other.key;
    }
};

MatchKey match_key(int group, const std::optional<std::string>& key, std::size_t rank) {
    std::size_t h = static_cast<std::size_t>(group) * 31 + rank;
    if (key) h = h * 1000003 ^ std::hash<std::string>{}(*key);
    return MatchKey{h, group, rank, key ? &*key : nullptr};
}

// Running rank of unkeyed siblings per (kind, tag); siblings come in few of those.
class GroupRanks {
public:
    void clear() { counts_.clear(); }
    std::size_t next(int group) {
        for (auto& [g, count] : counts_) {
            if (g == group) return count++;
        }
        counts_.emplace_back(group, 1);
        return 0;
    }

private:
    std::vector<std::pair<int, std::size_t>> counts_;
};

// Siblings up to this many are matched by a scan; longer lists (keyed rows) by a table.
constexpr std::size_t kScanMatchLimit = 16;
// How many siblings ahead a long list's loops ask for the memory they will read.
constexpr std::size_t kPrefetchAhead = 8;
// In `used_`: the old node is matched, and is a memo that kept its subtree and took its
// new input already.
constexpr char kKept = 2;

}  // namespace

// The reconciler's working buffers, shared by all levels of the tree and kept from one
// render to the next: a long list needs them large, and allocating them anew every render
// costs more than the matching.
namespace detail {
struct ReconcileScratch {
    std::vector<long> matched;
    std::vector<char> used;
    std::vector<MatchKey> old_keys;
    std::vector<std::size_t> table;
    GroupRanks ranks;
};
}  // namespace detail

// The reconciler reads a rendered node's parts and takes them over when it mounts or updates
// it: the rendered tree is dropped right after.
namespace detail {
struct NodeParts {
    static std::string& content(Node& node) { return node.content_; }
    static std::optional<std::string>& key(Node& node) { return node.key_; }
    static std::shared_ptr<const MemoInput>& memo(Node& node) { return node.memo_; }
    // The element's attributes, style properties, value, handlers and children, to take
    // over; null when it has none of them.
    static Node::Parts* parts(Node& node) { return node.parts_.get(); }
    // A pending memo rendered: the subtree `build` makes, under the memo's key and input.
    static void build_memo(Node& node) {
        std::shared_ptr<const MemoInput> input = std::move(node.memo_);
        std::optional<std::string> key = std::move(node.key_);
        node = input->build();
        if (node.memo_pending_) build_memo(node);  // a memo of a memo
        node.key_ = std::move(key);
        node.memo_ = std::move(input);
        node.memo_pending_ = false;
    }
};
}  // namespace detail

namespace {

using Parts = detail::NodeParts;

class Reconciler {
public:
    Reconciler(NodeId& next_id, std::unordered_map<NodeId, MountedNode*>& index, json& ops,
               detail::ReconcileScratch& scratch)
        : next_id_(next_id),
          index_(index),
          ops_(ops),
          matched_(scratch.matched),
          used_(scratch.used),
          old_keys_(scratch.old_keys),
          table_(scratch.table),
          ranks_(scratch.ranks) {}

    void children(MountedNode& parent, std::vector<Node>& next) {
        std::vector<std::unique_ptr<MountedNode>>& old = parent.children;
        // This call's stretch of the shared buffers; the calls below it use the stretch after.
        const std::size_t matched_at = matched_.size();
        const std::size_t used_at = used_.size();
        matched_.resize(matched_at + next.size(), -1);
        used_.resize(used_at + old.size(), 0);
        match(old, next, matched_at, used_at);
        if (has_memo_) render_memos(old, next, matched_at, used_at);

        bool same_order = old.size() == next.size();
        for (std::size_t i = 0; same_order && i < next.size(); ++i) {
            same_order = matched_[matched_at + i] == static_cast<long>(i);
        }
        if (same_order) {
            // Every node kept its place: update in place, nothing to insert or remove.
            for (std::size_t i = 0; i < next.size(); ++i) {
                if (used_[used_at + i] != kKept) update(*old[i], next[i]);
            }
        } else {
            reorder(parent, next, matched_at, used_at);
        }
        matched_.resize(matched_at);
        used_.resize(used_at);
    }

private:
    // A memo whose mounted subtree has an equal input stays pending (update keeps the
    // subtree); one kept by the in-place match is passed over. The others are rendered here,
    // so that one rendering another element than its mounted subtree has is not matched to
    // it: that one is replaced.
    void render_memos(const std::vector<std::unique_ptr<MountedNode>>& old, std::vector<Node>& next,
                      std::size_t matched_at, std::size_t used_at) {
        for (std::size_t i = 0; i < next.size(); ++i) {
            const long found = matched_[matched_at + i];
            if (found >= 0 && used_[used_at + static_cast<std::size_t>(found)] == kKept) continue;
            Node& node = next[i];
            if (!node.memo_pending()) continue;
            if (i + kPrefetchAhead < next.size()) {
                const long ahead = matched_[matched_at + i + kPrefetchAhead];
                if (ahead >= 0) __builtin_prefetch(old[static_cast<std::size_t>(ahead)]->memo.get());
            }
            if (found < 0) {
                Parts::build_memo(node);
                continue;
            }
            const MountedNode& mounted = *old[static_cast<std::size_t>(found)];
            if (mounted.memo->same(*Parts::memo(node))) continue;
            Parts::build_memo(node);
            if (mounted.kind != node.kind() || mounted.tag != node.tag()) {
                matched_[matched_at + i] = -1;
                used_[used_at + static_cast<std::size_t>(found)] = 0;
            }
        }
    }

    // For each next node, the old node it continues (matched_) or -1; used_ marks the old
    // nodes taken (kKept: taken, and its memo's subtree stays). Unless every sibling stayed
    // in place, a key repeated among siblings matches its first old node once; later ones
    // are new.
    void match(const std::vector<std::unique_ptr<MountedNode>>& old, std::vector<Node>& next, std::size_t matched_at,
               std::size_t used_at) {
        has_memo_ = false;
        if (match_in_place(old, next, matched_at, used_at)) return;
        old_keys_.clear();
        ranks_.clear();
        for (std::size_t i = 0; i < old.size(); ++i) {
            const MountedNode* mounted = old[i].get();
            const int group = mounted->memo ? kMemoGroup : group_of(mounted->kind, mounted->tag);
            old_keys_.push_back(match_key(group, mounted->key, mounted->key ? 0 : ranks_.next(group)));
        }
        const bool hashed = old.size() > kScanMatchLimit;
        if (hashed) build_table();
        ranks_.clear();
        for (std::size_t i = 0; i < next.size(); ++i) {
            const Node& node = next[i];
            const int group = node.memo_pending() ? kMemoGroup : group_of(node.kind(), node.tag());
            has_memo_ = has_memo_ || group == kMemoGroup;
            const MatchKey key = match_key(group, node.key(), node.key() ? 0 : ranks_.next(group));
            const long found = hashed ? find_in_table(key) : find_by_scan(key);
            if (found >= 0 && used_[used_at + static_cast<std::size_t>(found)] == 0) {
                used_[used_at + static_cast<std::size_t>(found)] = 1;
                matched_[matched_at + i] = found;
            }
        }
    }

    // The common case of a refresh: every sibling is where it was, with the same identity.
    // Then each continues the old node at its place, repeated keys included. A memo whose
    // input is equal to its mounted one takes over here, in the same pass, and is marked
    // kept: nothing later reads it or its mounted subtree again.
    bool match_in_place(const std::vector<std::unique_ptr<MountedNode>>& old, std::vector<Node>& next,
                        std::size_t matched_at, std::size_t used_at) {
        if (old.size() != next.size()) return false;
        bool memo = false;
        for (std::size_t i = 0; i < next.size(); ++i) {
            // The old nodes lie apart in memory: ask for them and their inputs ahead of use.
            if (i + 2 * kPrefetchAhead < old.size()) __builtin_prefetch(old[i + 2 * kPrefetchAhead].get());
            if (i + kPrefetchAhead < old.size()) __builtin_prefetch(old[i + kPrefetchAhead]->memo.get());
            MountedNode& mounted = *old[i];
            Node& node = next[i];
            if ((mounted.memo != nullptr) != node.memo_pending() ||
                (!node.memo_pending() && (mounted.kind != node.kind() || mounted.tag != node.tag())) ||
                mounted.key != node.key()) {
                give_back(old, next, i, used_at);
                return false;
            }
            if (node.memo_pending()) {
                memo = true;
                if (mounted.memo->same(*Parts::memo(node))) {
                    // The subtree's handlers read the input of the latest render.
                    mounted.memo.swap(Parts::memo(node));
                    used_[used_at + i] = kKept;
                }
            }
        }
        for (std::size_t i = 0; i < next.size(); ++i) {
            matched_[matched_at + i] = static_cast<long>(i);
            if (used_[used_at + i] == 0) used_[used_at + i] = 1;
        }
        has_memo_ = memo;
        return true;
    }

    // Undoes the take-overs of the first `count` siblings when they are not all in place.
    void give_back(const std::vector<std::unique_ptr<MountedNode>>& old, std::vector<Node>& next, std::size_t count,
                   std::size_t used_at) {
        for (std::size_t i = 0; i < count; ++i) {
            if (used_[used_at + i] != kKept) continue;
            old[i]->memo.swap(Parts::memo(next[i]));
            used_[used_at + i] = 0;
        }
    }

    long find_by_scan(const MatchKey& key) const {
        for (std::size_t i = 0; i < old_keys_.size(); ++i) {
            if (old_keys_[i] == key) return static_cast<long>(i);
        }
        return -1;
    }

    // Open addressing over old_keys_: a slot holds an old position plus one, 0 when free.
    void build_table() {
        std::size_t size = 16;
        while (size < old_keys_.size() * 2) size *= 2;
        table_.assign(size, 0);
        for (std::size_t i = 0; i < old_keys_.size(); ++i) {
            for (std::size_t slot = old_keys_[i].hash & (size - 1);; slot = (slot + 1) & (size - 1)) {
                if (table_[slot] == 0) {
                    table_[slot] = i + 1;
                    break;
                }
                if (old_keys_[table_[slot] - 1] == old_keys_[i]) break;  // the first one stays
            }
        }
    }

    long find_in_table(const MatchKey& key) const {
        const std::size_t mask = table_.size() - 1;
        for (std::size_t slot = key.hash & mask; table_[slot] != 0; slot = (slot + 1) & mask) {
            if (old_keys_[table_[slot] - 1] == key) return static_cast<long>(table_[slot] - 1);
        }
        return -1;
    }

    void reorder(MountedNode& parent, std::vector<Node>& next, std::size_t matched_at, std::size_t used_at) {
        std::vector<std::unique_ptr<MountedNode>> old = std::move(parent.children);
        parent.children.clear();
        std::vector<std::unique_ptr<MountedNode>> result;
        result.reserve(next.size());
        std::vector<long> old_position(matched_.begin() + static_cast<long>(matched_at),
                                       matched_.begin() + static_cast<long>(matched_at + next.size()));
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (old_position[i] >= 0) {
                auto& kept = old[static_cast<std::size_t>(old_position[i])];
                if (used_[used_at + static_cast<std::size_t>(old_position[i])] != kKept) update(*kept, next[i]);
                result.push_back(std::move(kept));
            } else {
                result.push_back(create(next[i], &parent));
            }
        }
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (used_[used_at + i] == 0) {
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

    std::unique_ptr<MountedNode> create(Node& node, MountedNode* parent) {
        if (node.memo_pending()) Parts::build_memo(node);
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
        mounted->content = std::move(Parts::content(node));
        mounted->key = std::move(Parts::key(node));
        mounted->memo = std::move(Parts::memo(node));
        auto* parts = Parts::parts(node);
        if (parts == nullptr) return mounted;
        mounted->attrs = std::move(parts->attrs);
        mounted->props = std::move(parts->props);
        mounted->dom_value = std::move(parts->value);
        mounted->handlers = std::move(parts->handlers);
        mounted->children.reserve(parts->children.size());
        for (Node& child : parts->children) {
            auto created = create(child, mounted.get());
            ops_.push_back({{"op", "insert"}, {"parent", mounted->id}, {"id", created->id}, {"before", nullptr}});
            mounted->children.push_back(std::move(created));
        }
        return mounted;
    }

    void update(MountedNode& mounted, Node& node) {
        if (node.memo_pending() || Parts::memo(node)) {
            // The subtree's handlers read the input of the latest render.
            mounted.memo = std::move(Parts::memo(node));
            if (node.memo_pending()) return;  // an equal input: the subtree stays
        }
        const NodeId id = mounted.id;
        if (node.kind() == Node::Kind::Text) {
            if (mounted.content != node.content()) {
                ops_.push_back({{"op", "set_text"}, {"id", id}, {"text", node.content()}});
                mounted.content = std::move(Parts::content(node));
            }
            return;
        }
        if (node.kind() == Node::Kind::StyleSheet) {
            if (mounted.content != node.content()) {
                ops_.push_back({{"op", "css"}, {"id", id}, {"css", node.content()}});
                mounted.content = std::move(Parts::content(node));
            }
            return;
        }
        // Both attribute lists are ordered by name.
        const auto& next_attrs = node.attrs();
        bool attrs_changed = mounted.attrs.size() != next_attrs.size();
        auto a = mounted.attrs.begin();
        auto b = next_attrs.begin();
        while (a != mounted.attrs.end() || b != next_attrs.end()) {
            if (b == next_attrs.end() || (a != mounted.attrs.end() && a->first < b->first)) {
                ops_.push_back({{"op", "attr"}, {"id", id}, {"name", attr_name(a->first)}, {"value", nullptr}});
                attrs_changed = true;
                ++a;
            } else if (a == mounted.attrs.end() || b->first < a->first) {
                ops_.push_back({{"op", "attr"}, {"id", id}, {"name", attr_name(b->first)}, {"value", b->second}});
                attrs_changed = true;
                ++b;
            } else {
                if (a->second != b->second) {
                    ops_.push_back({{"op", "attr"}, {"id", id}, {"name", attr_name(b->first)}, {"value", b->second}});
                    attrs_changed = true;
                }
                ++a;
                ++b;
            }
        }
        auto* parts = Parts::parts(node);
        if (attrs_changed) {
            mounted.attrs = parts != nullptr ? std::move(parts->attrs) : decltype(mounted.attrs){};
        }

        const auto& next_props = node.style_properties();
        if (!mounted.props.empty() || !next_props.empty()) {
            for (const auto& [name, value] : mounted.props) {
                if (std::none_of(next_props.begin(), next_props.end(), [&](const auto& p) { return p.first == name; })) {
                    ops_.push_back({{"op", "prop"}, {"id", id}, {"name", name}, {"value", nullptr}});
                }
            }
            for (const auto& [name, value] : next_props) {
                auto it = std::find_if(mounted.props.begin(), mounted.props.end(),
                                       [&](const auto& p) { return p.first == name; });
                if (it == mounted.props.end() || it->second != value) {
                    ops_.push_back({{"op", "prop"}, {"id", id}, {"name", name}, {"value", value}});
                }
            }
            if (mounted.props != next_props) {
                mounted.props = parts != nullptr ? std::move(parts->props) : decltype(mounted.props){};
            }
        }

        if (!same_event_flags(mounted.handlers, node.handlers())) {
            ops_.push_back({{"op", "events"}, {"id", id}, {"events", events_json(node.handlers())}});
        }
        // Fresh closures every render: they hold the values of this render.
        mounted.handlers = node.handlers();

        std::vector<Node> no_children;
        children(mounted, parts != nullptr ? parts->children : no_children);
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
    std::vector<long>& matched_;
    std::vector<char>& used_;
    std::vector<MatchKey>& old_keys_;
    std::vector<std::size_t>& table_;
    GroupRanks& ranks_;
    bool has_memo_ = false;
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
      cells_(reactor_),
      scratch_(std::make_unique<detail::ReconcileScratch>()) {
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
    Reconciler(next_id_, index_, ops, *scratch_).children(body_, nodes);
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
            Event event{kind, id, value};
            for (const MountedNode* at = node; at != nullptr && !event.memo; at = at->parent) {
                event.memo = at->memo;
            }
            run(event);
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
