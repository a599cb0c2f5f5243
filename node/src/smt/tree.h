// The sparse Merkle tree: 256 levels over SHA3-256, one level per bit of a
// 32-byte key path, in its canonical shape (a subtree with no leaf is
// absent, one with a single leaf is that leaf at any depth, one with more
// is a branch that splits its leaves by the bit of its depth).
//
// Nodes are immutable once built and shared by atomic reference counts, so
// any number of threads may walk a tree, and trees of cloned maps share
// every node not on a changed path. update() builds a new tree beside the
// old one and returns it; the old one stays valid for whoever holds it.
// Node memory comes from the node pool (node_pool.h).
//
// Hashes: a leaf is SHA3-256(0x00 | path | value hash), a branch is
// SHA3-256(0x01 | left hash | right hash) with an absent child as 32 zero
// bytes; the root hash of the empty tree is 32 zero bytes. Each node's hash
// is computed once, when it is built.
#pragma once

#include <cstdint>
#include <span>

#include "smt/executor.h"
#include "smt/proof.h"
#include "smt/ref.h"
#include "util/bytes.h"

namespace qvl::smt {

struct Node : RefCounted {
  explicit Node(bool is_leaf) : leaf(is_leaf) {}
  const bool leaf;
  Hash hash{};
  // Frees a node whose count reached zero into the node pool.
  static void destroy(const Node* n);
};

// Nodes built by update() get their hash before update() returns; no one
// else sees a node before it has one.
struct LeafNode : Node {
  LeafNode(const Hash& p, const Hash& vh) : Node(true), path(p), value_hash(vh) {}
  Hash path;
  Hash value_hash;
};

struct BranchNode : Node {
  BranchNode(Ref<const Node> l, Ref<const Node> r) : Node(false), left(std::move(l)), right(std::move(r)) {}
  Ref<const Node> left, right;  // never both absent, never a leaf beside an absent child
};

using NodeRef = Ref<const Node>;

inline const LeafNode& as_leaf(const Node& n) { return static_cast<const LeafNode&>(n); }
inline const BranchNode& as_branch(const Node& n) { return static_cast<const BranchNode&>(n); }

// SHA3-256(0x00 | path | value hash).
Hash leaf_hash(const Hash& path, const Hash& value_hash);

// A new leaf node with its hash.
NodeRef make_leaf(const Hash& path, const Hash& value_hash);

// 32 zero bytes for the empty tree, else the root node's hash.
inline Hash root_hash(const NodeRef& root) { return root ? root->hash : Hash{}; }

// One change of a batch: set the leaf at `path` to `value_hash`, or delete
// it when `present` is false.
struct Item {
  Hash path{};
  Hash value_hash{};
  bool present = false;
};

// Folds a batch into the subtree `node` that begins at `depth` (0 to 256).
// Preconditions: the items are sorted by path in ascending byte order, no
// path occurs twice, and every path lies below the subtree. A subtree that
// receives no item is shared unchanged; the result is in canonical shape.
// A descent past depth 256 (only possible when a precondition is broken) is
// an InternalFault.
//
// The update runs breadth-first: the new tree is laid out one level at a
// time from the top, then hashed one level at a time from the bottom, each
// level's new nodes together, four at a time. A large batch is split at the
// first level with enough subtrees to keep `ex` busy, and those subtrees are
// rebuilt as independent jobs; the levels above them are finished on the
// calling thread. The result is the same for any executor.
NodeRef update(const NodeRef& node, unsigned depth, std::span<const Item> items, Executor& ex);
// The same through the installed executor (executor()).
NodeRef update(const NodeRef& node, unsigned depth, std::span<const Item> items);

// Drops a tree; where that frees many nodes (this was the last reference
// to them), the freeing is spread over `ex` (release.h).
void release_tree(NodeRef root, Executor& ex);

// Sorts a batch by path (ascending bytes): by the first byte in one pass,
// then each of those groups on its own through `ex`.
void sort_by_path(std::span<Item> items, Executor& ex);

// The walk from `root` along `path`: one sibling hash per branch passed,
// root first, and the leaf where the walk stopped (the key's own when its
// path equals `path`, another key's for an absence), or none.
SmtProof prove(const NodeRef& root, const Hash& path);

}  // namespace qvl::smt
