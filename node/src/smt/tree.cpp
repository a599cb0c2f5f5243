#include "smt/tree.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/merkle.h"
#include "smt/smt_path.h"
#include "util/fault.h"

namespace qvl::smt {

void Node::destroy(const Node* n) {
  if (n->leaf) delete static_cast<const LeafNode*>(n);
  else delete static_cast<const BranchNode*>(n);
}

Hash leaf_hash(const Hash& path, const Hash& value_hash) {
  uint8_t buf[65];
  buf[0] = 0x00;
  std::memcpy(buf + 1, path.data(), 32);
  std::memcpy(buf + 33, value_hash.data(), 32);
  return crypto::sha3(buf);
}

LeafNode::LeafNode(const Hash& p, const Hash& vh) : Node(true), path(p), value_hash(vh) {
  hash = leaf_hash(path, value_hash);
}

BranchNode::BranchNode(Ref<const Node> l, Ref<const Node> r) : Node(false), left(std::move(l)), right(std::move(r)) {
  hash = crypto::mt_node(root_hash(left), root_hash(right));
}

NodeRef leaf(const Hash& path, const Hash& value_hash) {
  return NodeRef::adopt(new LeafNode(path, value_hash));
}

namespace {

NodeRef leaf_of(const Item& item) { return item.present ? leaf(item.path, item.value_hash) : NodeRef(); }

// `node` is borrowed: the caller keeps it alive for the call.
NodeRef update_at(const Node* node, unsigned d, std::span<const Item> items) {
  if (items.empty()) return NodeRef::share(node);
  if (node == nullptr && items.size() == 1) return leaf_of(items[0]);
  if (node != nullptr && node->leaf && items.size() == 1 && as_leaf(*node).path == items[0].path)
    return leaf_of(items[0]);  // always a new leaf, or the key is deleted

  if (d >= 256) fault("sparse Merkle tree update descended past depth 256");
  const Node* left = nullptr;
  const Node* right = nullptr;
  if (node != nullptr) {
    if (node->leaf) {
      (path_bit(as_leaf(*node).path, d) ? right : left) = node;  // the leaf itself moves down
    } else {
      left = as_branch(*node).left.get();
      right = as_branch(*node).right.get();
    }
  }
  const auto split = std::partition_point(items.begin(), items.end(),
                                          [d](const Item& it) { return !path_bit(it.path, d); });
  const size_t h = static_cast<size_t>(split - items.begin());
  NodeRef new_left = update_at(left, d + 1, items.first(h));
  NodeRef new_right = update_at(right, d + 1, items.subspan(h));
  if (!new_left && !new_right) return {};
  if (!new_left && new_right->leaf) return new_right;  // a lone leaf moves up unchanged
  if (!new_right && new_left->leaf) return new_left;
  return NodeRef::adopt(new BranchNode(std::move(new_left), std::move(new_right)));
}

}  // namespace

NodeRef update(const NodeRef& node, unsigned depth, std::span<const Item> items) {
  if (depth > 256) fault("sparse Merkle tree update below depth 256");
  return update_at(node.get(), depth, items);
}

SmtProof prove(const NodeRef& root, const Hash& path) {
  SmtProof proof;
  const Node* n = root.get();
  unsigned d = 0;
  while (n != nullptr) {
    if (n->leaf) {
      const LeafNode& l = as_leaf(*n);
      proof.leaf = SmtLeaf{l.path, l.value_hash};
      break;
    }
    if (d >= 256) fault("sparse Merkle tree walk descended past depth 256");
    const BranchNode& b = as_branch(*n);
    const bool right = path_bit(path, d);
    proof.siblings.push_back(root_hash(right ? b.left : b.right));
    n = right ? b.right.get() : b.left.get();
    ++d;
  }
  return proof;
}

}  // namespace qvl::smt
