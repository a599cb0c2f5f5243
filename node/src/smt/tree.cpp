#include "smt/tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/hash.h"
#include "smt/batch_hash.h"
#include "smt/node_pool.h"
#include "smt/release.h"
#include "smt/scratch.h"
#include "smt/smt_path.h"
#include "util/fault.h"

namespace qvl::smt {

void Node::destroy(const Node* n) {
  if (n->leaf) {
    const auto* l = static_cast<const LeafNode*>(n);
    l->~LeafNode();
    pool_free(PoolKind::kLeaf, const_cast<LeafNode*>(l));
  } else {
    const auto* b = static_cast<const BranchNode*>(n);
    b->~BranchNode();  // drops the children, which may free them in turn
    pool_free(PoolKind::kBranch, const_cast<BranchNode*>(b));
  }
}

Hash leaf_hash(const Hash& path, const Hash& value_hash) {
  uint8_t buf[65];
  buf[0] = 0x00;
  std::memcpy(buf + 1, path.data(), 32);
  std::memcpy(buf + 33, value_hash.data(), 32);
  return crypto::sha3(buf);
}

namespace {

LeafNode* new_leaf_node(const Hash& path, const Hash& value_hash) {
  return new (pool_allocate(PoolKind::kLeaf)) LeafNode(path, value_hash);
}

BranchNode* new_branch_node(NodeRef left, NodeRef right) {
  return new (pool_allocate(PoolKind::kBranch)) BranchNode(std::move(left), std::move(right));
}

// Below this many items a batch is not worth splitting across threads.
constexpr size_t kParallelItems = 256;

// Hashes new nodes in groups through sha3_batch. Precondition: the children
// of every branch among them already have their hashes.
void hash_nodes(std::span<Node* const> nodes) {
  constexpr size_t kChunk = 64;
  uint8_t msg[kChunk][65];
  ByteView views[kChunk];
  Hash out[kChunk];
  for (size_t at = 0; at < nodes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, nodes.size() - at);
    for (size_t i = 0; i < n; ++i) {
      const Node* node = nodes[at + i];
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
    for (size_t i = 0; i < n; ++i) nodes[at + i]->hash = out[i];
  }
}

constexpr uint32_t kTop = UINT32_MAX;  // the parent of the rebuilt subtree's own root

// A subtree still to be laid out: the old node there (borrowed; the caller
// of update keeps the old tree alive), the items that fall below it, and
// where its result goes (a child of a branch position of the level above).
struct Task {
  const Node* old;
  uint32_t lo, hi;  // never empty
  uint32_t parent;
  uint32_t side;
};

// A branch position: the results of its two halves, and where its own
// result goes. It becomes a new branch, a leaf moved up, or nothing. A half
// without items keeps its old child (`kept`, borrowed like Task::old); the
// reference to it is taken only when the branch is joined (hash_up).
struct Split {
  NodeRef child[2];
  const Node* kept[2];
  uint32_t parent;
  uint32_t side;
};

// One breadth-first rebuild of the subtree at `depth0` under `items`. The
// splits of all levels lie in one array, level after level (level_start_
// marks where each begins); a task's and a split's parent is its split's
// index there.
class Rebuild {
 public:
  Rebuild(std::span<const Item> items, unsigned depth0) : items_(items), depth0_(depth0) {}

  // `ex` null: everything on this thread.
  NodeRef run(const Node* old, Executor* ex) {
    lay_out(old, ex);
    hash_up();
    return std::move(top_);
  }

 private:
  // Where the result of a task goes.
  NodeRef& slot(uint32_t parent, uint32_t side) {
    return parent == kTop ? top_ : (*splits_)[parent].child[side];
  }

  // Top-down, one level at a time: every task of the level is either
  // finished (a new leaf, a delete) or split into its two halves; a half
  // without items keeps the old child. The old children that the next
  // level reads are prefetched, so the misses of one level overlap.
  void lay_out(const Node* old, Executor* ex) {
    ScratchVector<Task> level_buf, next_buf;
    std::vector<Task>& level = *level_buf;
    std::vector<Task>& next = *next_buf;
    level.push_back(Task{old, 0, static_cast<uint32_t>(items_.size()), kTop, 0});
    for (unsigned d = depth0_; !level.empty(); ++d) {
      level_start_.push_back(splits_->size());
      next.clear();
      for (const Task& t : level) step(t, d, next);
      if (ex != nullptr && next.size() >= 16 * ex->width()) {
        level_start_.push_back(splits_->size());
        rebuild_apart(next, d + 1, *ex);
        return;
      }
      std::swap(level, next);
    }
    level_start_.push_back(splits_->size());
  }

  void step(const Task& t, unsigned d, std::vector<Task>& next) {
    const std::span<const Item> its = items_.subspan(t.lo, t.hi - t.lo);
    const Node* node = t.old;
    if (its.size() == 1 && (node == nullptr || (node->leaf && as_leaf(*node).path == its[0].path))) {
      slot(t.parent, t.side) = new_leaf(its[0]);  // always a new leaf, or the key is deleted
      return;
    }
    if (d >= 256) fault("sparse Merkle tree update descended past depth 256");
    const Node* child[2] = {nullptr, nullptr};
    if (node != nullptr) {
      if (node->leaf) {
        child[path_bit(as_leaf(*node).path, d)] = node;  // the leaf itself moves down
      } else {
        child[0] = as_branch(*node).left.get();
        child[1] = as_branch(*node).right.get();
      }
    }
    const auto split =
        std::partition_point(its.begin(), its.end(), [d](const Item& it) { return !path_bit(it.path, d); });
    const uint32_t bounds[3] = {t.lo, t.lo + static_cast<uint32_t>(split - its.begin()), t.hi};
    std::vector<Split>& splits = *splits_;
    const auto at = static_cast<uint32_t>(splits.size());
    splits.push_back(Split{{}, {nullptr, nullptr}, t.parent, t.side});
    for (uint32_t side = 0; side < 2; ++side) {
      if (bounds[side] == bounds[side + 1]) {
        splits[at].kept[side] = child[side];
        continue;
      }
      next.push_back(Task{child[side], bounds[side], bounds[side + 1], at, side});
      if (child[side] != nullptr) __builtin_prefetch(child[side]);
    }
  }

  NodeRef new_leaf(const Item& item) {
    if (!item.present) return {};
    LeafNode* l = new_leaf_node(item.path, item.value_hash);
    leaves_->push_back(l);
    return NodeRef::adopt(l);
  }

  // The subtrees below the cut, each rebuilt on its own as one job. The
  // cut is where a level has 16 tasks per thread: with only a few, the
  // uneven subtrees (and a thread that starts late) left threads idle at
  // the end, and measured slower than the extra levels laid out here cost.
  void rebuild_apart(const std::vector<Task>& tasks, unsigned d, Executor& ex) {
    run_jobs(ex, tasks.size(), [&](size_t j) {
      const Task& t = tasks[j];
      Rebuild sub(items_.subspan(t.lo, t.hi - t.lo), d);
      NodeRef r = sub.run(t.old, nullptr);
      slot(t.parent, t.side) = std::move(r);  // each job writes its own slot
    });
  }

  // Bottom-up: the new leaves first, then one level at a time, each level's
  // new branches hashed together once their children have hashes.
  //
  // The kept old children are reached here for the first time: taking a
  // reference writes their count, and hashing their parent reads their
  // hash, both on the same cold cache line. They are prefetched a few
  // splits ahead, because the atomic increment of a line not in the cache
  // would stall every later access instead of overlapping with them.
  void hash_up() {
    hash_nodes(*leaves_);
    ScratchVector<Node*> fresh_buf;
    std::vector<Node*>& fresh = *fresh_buf;
    std::vector<Split>& splits = *splits_;
    constexpr size_t kAhead = 8;
    for (size_t i = level_start_.size() - 1; i-- > 0;) {
      const size_t end = level_start_[i + 1];
      fresh.clear();
      for (size_t j = level_start_[i]; j < end; ++j) {
        if (j + kAhead < end)
          for (const Node* k : splits[j + kAhead].kept)
            if (k != nullptr) __builtin_prefetch(k, 1);
        Split& s = splits[j];
        for (int side = 0; side < 2; ++side)
          if (s.kept[side] != nullptr) s.child[side] = NodeRef::share(s.kept[side]);
        slot(s.parent, s.side) = join(std::move(s.child[0]), std::move(s.child[1]), fresh);
      }
      hash_nodes(fresh);
    }
  }

  // The canonical shape: no leaf below is nothing, a lone leaf moves up
  // unchanged, anything else is a branch.
  static NodeRef join(NodeRef left, NodeRef right, std::vector<Node*>& fresh) {
    if (!left && !right) return {};
    if (!left && right->leaf) return right;
    if (!right && left->leaf) return left;
    BranchNode* b = new_branch_node(std::move(left), std::move(right));
    fresh.push_back(b);
    return NodeRef::adopt(b);
  }

  std::span<const Item> items_;
  unsigned depth0_;
  ScratchVector<Split> splits_;
  std::vector<size_t> level_start_;  // level i: splits [level_start_[i], level_start_[i + 1])
  ScratchVector<Node*> leaves_;      // new leaves, at any depth
  NodeRef top_;
};

}  // namespace

NodeRef make_leaf(const Hash& path, const Hash& value_hash) {
  LeafNode* l = new_leaf_node(path, value_hash);
  l->hash = leaf_hash(path, value_hash);
  return NodeRef::adopt(l);
}

NodeRef update(const NodeRef& node, unsigned depth, std::span<const Item> items, Executor& ex) {
  if (depth > 256) fault("sparse Merkle tree update below depth 256");
  if (items.empty()) return node;
  if (items.size() > UINT32_MAX) fault("sparse Merkle tree batch too large");
  Rebuild r(items, depth);
  return r.run(node.get(), ex.width() > 1 && items.size() >= kParallelItems ? &ex : nullptr);
}

NodeRef update(const NodeRef& node, unsigned depth, std::span<const Item> items) {
  return update(node, depth, items, executor());
}

void release_tree(NodeRef root, Executor& ex) {
  release(std::move(root), ex, [](const Node& n, std::vector<NodeRef>& out) {
    if (n.leaf) return;
    const BranchNode& b = as_branch(n);
    if (b.left) out.push_back(b.left);
    if (b.right) out.push_back(b.right);
  });
}

// Below this many items a batch is sorted on the calling thread: waking the
// other threads for the parts of a block's batch (a few thousand) cost more
// than the parts themselves.
constexpr size_t kParallelSort = 8192;

void sort_by_path(std::span<Item> items, Executor& given) {
  InlineExecutor inline_ex;
  Executor& ex = items.size() < kParallelSort ? inline_ex : given;
  const auto by_path = [](const Item& a, const Item& b) { return a.path < b.path; };
  const size_t n = items.size();
  if (n < 1024) {
    std::sort(items.begin(), items.end(), by_path);
    return;
  }
  // The items are large; their order is found on small keys (the path's
  // first eight bytes as a number, and the item's index): first by the top
  // byte in one pass, then each of those groups on its own through `ex`.
  // Equal prefixes (paths are digests, so hardly ever) fall back to the
  // whole paths. Then the items move once, to their places.
  struct Key {
    uint64_t prefix;
    uint32_t index;
  };
  const auto prefix_of = [](const Hash& p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
  };
  std::array<size_t, 257> start{};
  for (const Item& it : items) ++start[it.path[0] + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  ScratchVector<Key> keys_buf;
  std::vector<Key>& keys = *keys_buf;
  keys.resize(n);
  {
    std::array<size_t, 256> at{};
    std::copy(start.begin(), start.end() - 1, at.begin());
    for (size_t i = 0; i < n; ++i)
      keys[at[items[i].path[0]]++] = Key{prefix_of(items[i].path), static_cast<uint32_t>(i)};
  }
  const auto by_key = [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return items[a.index].path < items[b.index].path;
  };
  ScratchVector<Item> placed_buf;
  std::vector<Item>& placed = *placed_buf;
  placed.resize(n);
  // A range of groups sorted together: the groups are already in order.
  for_ranges(ex, 256, 8, [&](size_t lo, size_t hi) {
    std::sort(keys.begin() + start[lo], keys.begin() + start[hi], by_key);
  });
  for_ranges(ex, n, 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) placed[i] = items[keys[i].index];
  });
  for_ranges(ex, n, 1024, [&](size_t lo, size_t hi) {
    std::copy(placed.begin() + lo, placed.begin() + hi, items.begin() + lo);
  });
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
