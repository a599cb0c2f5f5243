// Dropping a large structure of shared nodes on several threads.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "smt/executor.h"
#include "smt/ref.h"

namespace qvl::smt {

// Drops `root`. Where that frees a large structure (this was the last
// reference), the freeing is spread over `ex`: the few nodes near the top
// that `root` alone owns are freed on the calling thread, one level at a
// time, until there are a few subtrees per thread, and those are dropped as
// jobs. A node that something else still shares is only released (its
// count goes down), never opened, so the result is exactly that of
// dropping `root` on one thread. `children(node, out)` appends references
// to the node's children.
template <typename T, typename Children>
void release(Ref<T> root, Executor& ex, Children&& children) {
  if (!root || ex.width() <= 1) return;
  const size_t want = 4 * ex.width();
  std::vector<Ref<T>> parts, next;
  parts.push_back(std::move(root));
  while (parts.size() < want) {
    bool opened = false;
    next.clear();
    for (Ref<T>& p : parts) {
      if (!p.unique()) {
        next.push_back(std::move(p));
        continue;
      }
      children(*p, next);
      p = {};  // frees this node alone: its children are held in `next`
      opened = true;
    }
    std::swap(parts, next);
    if (!opened) break;
  }
  run_jobs(ex, parts.size(), [&](size_t i) { parts[i] = {}; });
}

}  // namespace qvl::smt
