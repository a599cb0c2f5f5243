#include "smt/node_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "smt/tree.h"

#if defined(__SANITIZE_ADDRESS__)
#define QVL_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVL_POOL_BYPASS 1
#endif
#endif

namespace qvl::smt {
namespace {

constexpr size_t kAlign = alignof(std::max_align_t) < 8 ? alignof(std::max_align_t) : 8;
constexpr size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
constexpr size_t kBlock[2] = {round_up(sizeof(LeafNode)), round_up(sizeof(BranchNode))};
static_assert(alignof(LeafNode) <= kAlign && alignof(BranchNode) <= kAlign);

constexpr size_t kBatch = 256;             // blocks moved to or from the depot at once
constexpr size_t kSlabBytes = 256 * 1024;  // one slab: about 2,500 leaves or 4,600 branches

struct FreeBlock {
  FreeBlock* next;
};

// A singly linked list of free blocks with its length.
struct List {
  FreeBlock* head = nullptr;
  size_t count = 0;

  void push(void* p) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = head;
    head = b;
    ++count;
  }
  void* pop() {
    FreeBlock* b = head;
    head = b->next;
    --count;
    return b;
  }
};

// Whole lists of free blocks, shared by all threads. Never destroyed, so
// that nodes freed while static objects are torn down still have a home.
struct Depot {
  std::mutex mu;
  std::vector<List> lists[2];
  List loose[2];  // single blocks freed by threads that have ended
};

Depot& depot() {
  static Depot* d = new Depot();
  return *d;
}

std::atomic<size_t> reserved{0};

// Called with the depot's lock held: a new slab cut into blocks.
List carve(PoolKind kind) {
  const size_t size = kBlock[static_cast<int>(kind)];
  auto* slab = static_cast<unsigned char*>(::operator new(kSlabBytes));
  reserved.fetch_add(kSlabBytes, std::memory_order_relaxed);
  List l;
  for (size_t off = (kSlabBytes / size - 1) * size;; off -= size) {
    l.push(slab + off);  // pushed from the end, so the list runs in address order
    if (off == 0) break;
  }
  return l;
}

// A thread's lists: `active` is used first; `spare` holds one more full
// batch so that a thread alternating frees and allocations around a batch
// boundary does not go to the depot each time.
struct ThreadCache {
  List active[2];
  List spare[2];
  bool registered = false;
  bool ended = false;
};

thread_local constinit ThreadCache tls{};

void give_back(List& l, int k) {
  if (l.count == 0) return;
  Depot& d = depot();
  std::lock_guard<std::mutex> g(d.mu);
  d.lists[k].push_back(l);
  l = List{};
}

// Returns the thread's blocks to the depot when the thread ends.
struct ThreadExit {
  ~ThreadExit() {
    for (int k = 0; k < 2; ++k) {
      give_back(tls.active[k], k);
      give_back(tls.spare[k], k);
    }
    tls.ended = true;
  }
};

ThreadCache* cache() {
  ThreadCache& t = tls;
  if (t.ended) return nullptr;
  if (!t.registered) {
    t.registered = true;
    static thread_local ThreadExit on_exit;
    (void)on_exit;
  }
  return &t;
}

// An empty active list refilled: from the spare batch, else the depot,
// else a new slab.
void refill(ThreadCache& t, int k) {
  if (t.spare[k].count > 0) {
    std::swap(t.active[k], t.spare[k]);
    return;
  }
  Depot& d = depot();
  std::lock_guard<std::mutex> g(d.mu);
  if (!d.lists[k].empty()) {
    t.active[k] = d.lists[k].back();
    d.lists[k].pop_back();
  } else if (d.loose[k].count > 0) {
    t.active[k] = d.loose[k];
    d.loose[k] = List{};
  } else {
    t.active[k] = carve(static_cast<PoolKind>(k));
  }
}

}  // namespace

size_t pool_block_size(PoolKind kind) { return kBlock[static_cast<int>(kind)]; }
size_t pool_reserved_bytes() { return reserved.load(std::memory_order_relaxed); }

#ifdef QVL_POOL_BYPASS

void* pool_allocate(PoolKind kind) { return ::operator new(kBlock[static_cast<int>(kind)]); }
void pool_free(PoolKind, void* block) noexcept { ::operator delete(block); }

#else

void* pool_allocate(PoolKind kind) {
  const int k = static_cast<int>(kind);
  ThreadCache* t = cache();
  if (t == nullptr) {  // the thread is ending
    Depot& d = depot();
    std::lock_guard<std::mutex> g(d.mu);
    if (d.loose[k].count == 0) {
      if (!d.lists[k].empty()) {
        d.loose[k] = d.lists[k].back();
        d.lists[k].pop_back();
      } else {
        d.loose[k] = carve(kind);
      }
    }
    return d.loose[k].pop();
  }
  if (t->active[k].count == 0) refill(*t, k);
  return t->active[k].pop();
}

void pool_free(PoolKind kind, void* block) noexcept {
  const int k = static_cast<int>(kind);
  ThreadCache* t = cache();
  if (t == nullptr) {
    Depot& d = depot();
    std::lock_guard<std::mutex> g(d.mu);
    d.loose[k].push(block);
    return;
  }
  if (t->active[k].count >= kBatch) {
    if (t->spare[k].count > 0) give_back(t->spare[k], k);
    std::swap(t->active[k], t->spare[k]);
  }
  t->active[k].push(block);
}

#endif

}  // namespace qvl::smt
