/*
 * Cancelling or publishing walks the subtree from one node, storing the same error object in the
 * nodes it reaches and waking their waiters. Parent and child refer to each other weakly, so
 * neither keeps the other alive; a child takes a slot in its parent's table and gives it back on
 * destruction. The token's flag decides everything: once a node is cancelled, later calls to
 * cancel or publish on it return at once.
 */
#include "runtime/io/abort_signal.hpp"

#include <vector>

#include "runtime/fatal.hpp"

namespace runtime {
namespace {

// Cancels `node` and every live node below it, storing `error` where none is stored yet.
// Each node's children table is emptied on the way: a cancelled node needs no links.
void cancel_subtree(const std::shared_ptr<AbortSignal::Node>& node,
                    const std::shared_ptr<const common::IoError>& error) {
    // An explicit stack, so a deep tree costs no call depth; its strong references keep each node
    // alive until it has been visited.
    std::vector<std::shared_ptr<AbortSignal::Node>> pending{node};
    while (!pending.empty()) {
        std::shared_ptr<AbortSignal::Node> current = std::move(pending.back());
        pending.pop_back();
        if (current != node && current->token.is_cancelled()) {
            continue;
        }
        // Stored before the token is cancelled, so that a woken task already finds the error.
        if (!current->error && error) {
            current->error = error;
        }
        current->token.cancel();
        for (std::size_t i = 0; i < current->children.capacity(); ++i) {
            if (auto* weak = current->children.get(static_cast<std::uint16_t>(i))) {
                if (auto live = weak->lock()) {
                    pending.push_back(std::move(live));
                }
            }
        }
        current->children.clear();
    }
}

}  // namespace

AbortSignal::Node::~Node() {
    if (auto owner = parent.lock()) {
        // Null once cancelling has emptied the parent's table. The check uses the whole slot
        // because the removal goes by index alone.
        if (owner->children.get(slot) != nullptr) {
            owner->children.remove(slot.index);
        }
    }
}

AbortSignal::AbortSignal() : node_(std::make_shared<Node>()) {}

AbortSignal AbortSignal::child() const {
    auto node = std::make_shared<Node>();
    // Such a node never enters the table and has no parent, so its destructor has nothing to undo.
    if (node_->token.is_cancelled()) {
        cancel_subtree(node, node_->error);
        return AbortSignal(std::move(node));
    }
    auto slot = node_->children.insert(node);
    if (!slot) {
        fatal("abort signal child capacity exceeded");
    }
    node->parent = node_;
    node->slot = *slot;
    return AbortSignal(std::move(node));
}

std::shared_ptr<const common::IoError> AbortSignal::error() const { return node_->error; }

bool AbortSignal::is_cancelled() const noexcept { return node_->token.is_cancelled(); }

void AbortSignal::cancel() const {
    if (!node_->token.is_cancelled()) {
        cancel_subtree(node_, nullptr);
    }
}

void AbortSignal::publish(common::IoError error) const {
    // This also holds after a plain cancel: error() then stays empty.
    if (node_->token.is_cancelled()) {
        return;
    }
    cancel_subtree(node_, std::make_shared<const common::IoError>(std::move(error)));
}

CancellationToken::Wait AbortSignal::wait() const noexcept { return node_->token.wait_cancelled(); }

}  // namespace runtime
