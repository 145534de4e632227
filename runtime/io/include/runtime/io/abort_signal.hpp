#pragma once
// `AbortSignal`: a node of a cancellation tree shared by the two directions of a
// connection (and, through its parents, by everything above it). Cancelling or publishing
// an error on a node reaches every live node below it; the first published error wins and
// stays readable. Nodes are single-thread objects shared by reference count; a node leaves
// its parent's table when its last reference goes.

#include <memory>
#include <optional>

#include "common/error.hpp"
#include "runtime/io/cancellation_token.hpp"
#include "runtime/generational_vec.hpp"

namespace runtime {

class AbortSignal {
public:
    // A new root.
    AbortSignal();

    // A new node below this one; under a cancelled node it is born cancelled, with the
    // parent's error. More than 65,536 live children under one node is fatal.
    AbortSignal child() const;
    // The published error, or none.
    std::shared_ptr<const common::IoError> error() const;
    bool is_cancelled() const noexcept;
    // Cancels this node and its subtree without an error.
    void cancel() const;
    // Stores the error (unless one is stored), cancels this node and hands the error down.
    // Nothing happens on a node that is already cancelled.
    void publish(common::IoError error) const;
    // Ready once this node is cancelled.
    CancellationToken::Wait wait() const noexcept;

    struct Node;

private:
    explicit AbortSignal(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    std::shared_ptr<Node> node_;
};

struct AbortSignal::Node {
    std::shared_ptr<const common::IoError> error;
    CancellationToken token;
    GenerationalVec<std::weak_ptr<Node>> children;
    std::weak_ptr<Node> parent;
    GenerationalIndex slot;

    ~Node();
};

}  // namespace runtime
