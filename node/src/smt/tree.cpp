#include "smt/tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "crypto/hash.h"
#include "crypto/merkle.h"
#include "smt/batch_hash.h"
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

NodeRef leaf(const Hash& path, const Hash& value_hash) {
  auto* l = new LeafNode(path, value_hash);
  l->hash = leaf_hash(path, value_hash);
  return NodeRef::adopt(l);
}

namespace {

constexpr unsigned kLeafLevel = 257;  // new leaves are hashed first, at any depth

// The nodes an update built, each with the level it is hashed at.
using Fresh = std::vector<std::pair<uint16_t, Node*>>;

NodeRef new_leaf(const Item& item, Fresh& fresh) {
  if (!item.present) return {};
  auto* l = new LeafNode(item.path, item.value_hash);
  NodeRef r = NodeRef::adopt(l);
  fresh.emplace_back(kLeafLevel, l);
  return r;
}

// `node` is borrowed: the caller keeps it alive for the call.
NodeRef update_at(const Node* node, unsigned d, std::span<const Item> items, Fresh& fresh) {
  if (items.empty()) return NodeRef::share(node);
  if (node == nullptr && items.size() == 1) return new_leaf(items[0], fresh);
  if (node != nullptr && node->leaf && items.size() == 1 && as_leaf(*node).path == items[0].path)
    return new_leaf(items[0], fresh);  // always a new leaf, or the key is deleted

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
  NodeRef new_left = update_at(left, d + 1, items.first(h), fresh);
  NodeRef new_right = update_at(right, d + 1, items.subspan(h), fresh);
  if (!new_left && !new_right) return {};
  if (!new_left && new_right->leaf) return new_right;  // a lone leaf moves up unchanged
  if (!new_right && new_left->leaf) return new_left;
  auto* b = new BranchNode(std::move(new_left), std::move(new_right));
  NodeRef r = NodeRef::adopt(b);
  fresh.emplace_back(static_cast<uint16_t>(d), b);
  return r;
}

// Hashes the new nodes, deepest level first, in groups through sha3_batch.
void hash_fresh(Fresh& fresh) {
  // Counting sort by level, deepest first.
  std::array<size_t, kLeafLevel + 2> start{};
  for (const auto& [level, n] : fresh) ++start[kLeafLevel - level + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<Node*> order(fresh.size());
  for (const auto& [level, n] : fresh) order[start[kLeafLevel - level]++] = n;

  constexpr size_t kChunk = 64;
  uint8_t msg[kChunk][65];
  ByteView views[kChunk];
  Hash out[kChunk];
  size_t at = 0;
  size_t level_end = 0;
  for (unsigned bucket = 0; bucket <= kLeafLevel; ++bucket) {
    level_end = start[bucket];  // after the placement pass, start[b] is the end of bucket b
    while (at < level_end) {
      const size_t n = std::min(kChunk, level_end - at);
      for (size_t i = 0; i < n; ++i) {
        const Node* node = order[at + i];
        if (node->leaf) {
          const LeafNode& l = as_leaf(*node);
          msg[i][0] = 0x00;
          std::memcpy(msg[i] + 1, l.path.data(), 32);
          std::memcpy(msg[i] + 33, l.value_hash.data(), 32);
        } else {
          const BranchNode& b = as_branch(*node);
          msg[i][0] = 0x01;
          const Hash lh = root_hash(b.left), rh = root_hash(b.right);
          std::memcpy(msg[i] + 1, lh.data(), 32);
          std::memcpy(msg[i] + 33, rh.data(), 32);
        }
        views[i] = ByteView(msg[i], 65);
      }
      sha3_batch(std::span<const ByteView>(views, n), std::span<Hash>(out, n));
      for (size_t i = 0; i < n; ++i) order[at + i]->hash = out[i];
      at += n;
    }
  }
}

}  // namespace

NodeRef update(const NodeRef& node, unsigned depth, std::span<const Item> items) {
  if (depth > 256) fault("sparse Merkle tree update below depth 256");
  Fresh fresh;
  NodeRef root = update_at(node.get(), depth, items, fresh);
  hash_fresh(fresh);
  return root;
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
