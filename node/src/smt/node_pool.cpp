#include "smt/node_pool.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "smt/tree.h"

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>

#include <cstdlib>
#define QVL_POOL_HUGE_PAGES 1
#endif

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

std::atomic<size_t> reserved{0};  // bytes of all slabs

}  // namespace

size_t pool_block_size(PoolKind kind) { return kBlock[static_cast<int>(kind)]; }
size_t pool_reserved_bytes() { return reserved.load(std::memory_order_relaxed); }

#ifdef QVL_POOL_BYPASS

void* pool_allocate(PoolKind kind) { return ::operator new(kBlock[static_cast<int>(kind)]); }
void pool_free(PoolKind, void* block) noexcept { ::operator delete(block); }

#else

namespace {

constexpr size_t kBatch = 256;  // blocks moved to or from the depot at once
#ifdef QVL_POOL_HUGE_PAGES
// One slab: a 2 MiB huge page, about 20,000 leaves or 37,000 branches.
constexpr size_t kSlabBytes = 2 * 1024 * 1024;
#else
constexpr size_t kSlabBytes = 256 * 1024;  // about 2,500 leaves or 4,600 branches
#endif

// A batch of free blocks is an array of their addresses, not a list linked
// through the blocks: taking a block then never reads the block itself (a
// link would be a cache miss on nearly every allocation, since freed blocks
// lie scattered), and the block a few allocations ahead can be prefetched.
using Batch = std::vector<void*>;

// Whole batches of free blocks, shared by all threads. Never destroyed, so
// that nodes freed while static objects are torn down still have a home.
struct Depot {
  std::mutex mu;
  std::vector<Batch> batches[2];
  Batch loose[2];  // blocks freed by threads that have ended
};

Depot& depot() {
  static Depot* d = new Depot();
  return *d;
}

// A new slab. Where the system has them, slabs are huge pages: a tree of a
// million keys spans a few hundred megabytes, and a flush reaches tens of
// thousands of scattered nodes, so with small pages nearly every node
// costs a TLB miss and a page walk on top of its cache miss. Asking is
// advice only; without huge pages the slab works the same.
unsigned char* new_slab() {
#ifdef QVL_POOL_HUGE_PAGES
  void* p = std::aligned_alloc(kSlabBytes, kSlabBytes);
  if (p == nullptr) throw std::bad_alloc();
  (void)madvise(p, kSlabBytes, MADV_HUGEPAGE);
  return static_cast<unsigned char*>(p);
#else
  return static_cast<unsigned char*>(::operator new(kSlabBytes));
#endif
}

// Called with the depot's lock held: a new slab cut into blocks, in
// batches for the depot, the slab's start handed out first.
void carve(Depot& d, int k) {
  const size_t size = kBlock[k];
  unsigned char* slab = new_slab();
  reserved.fetch_add(kSlabBytes, std::memory_order_relaxed);
  const size_t blocks = kSlabBytes / size;
  for (size_t end = blocks; end > 0;) {
    const size_t begin = end > kBatch ? end - kBatch : 0;
    Batch b;
    b.reserve(end - begin);
    for (size_t i = end; i-- > begin;) b.push_back(slab + i * size);  // taken from the back
    d.batches[k].push_back(std::move(b));
    end = begin;
  }
}

// A thread's free blocks of each kind, a stack of up to two batches, so
// that a thread alternating frees and allocations around a batch boundary
// does not go to the depot each time.
struct ThreadCache {
  void* blocks[2][2 * kBatch];
  size_t count[2];
  bool registered;
  bool ended;
};

thread_local constinit ThreadCache tls{};

// The `n` oldest blocks of the thread's stack go to the depot.
void give_back(ThreadCache& t, int k, size_t n) {
  if (n == 0) return;
  Batch b(t.blocks[k], t.blocks[k] + n);
  std::copy(t.blocks[k] + n, t.blocks[k] + t.count[k], t.blocks[k]);
  t.count[k] -= n;
  Depot& d = depot();
  std::lock_guard<std::mutex> g(d.mu);
  d.batches[k].push_back(std::move(b));
}

// Returns the thread's blocks to the depot when the thread ends.
struct ThreadExit {
  ~ThreadExit() {
    for (int k = 0; k < 2; ++k) give_back(tls, k, tls.count[k]);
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

// Precondition: the depot's lock held. A batch from the depot, carving a
// new slab when it has none.
Batch take_batch(Depot& d, int k) {
  if (d.batches[k].empty()) {
    if (!d.loose[k].empty()) return std::exchange(d.loose[k], Batch{});
    carve(d, k);
  }
  Batch b = std::move(d.batches[k].back());
  d.batches[k].pop_back();
  return b;
}

// An empty stack refilled with one batch.
void refill(ThreadCache& t, int k) {
  Depot& d = depot();
  std::lock_guard<std::mutex> g(d.mu);
  Batch b = take_batch(d, k);
  // A loose batch may be longer than the stack: the rest stays loose.
  const size_t n = std::min(b.size(), kBatch);
  std::copy(b.end() - static_cast<ptrdiff_t>(n), b.end(), t.blocks[k]);
  b.resize(b.size() - n);
  if (!b.empty()) d.loose[k].insert(d.loose[k].end(), b.begin(), b.end());
  t.count[k] = n;
}

// Blocks this many allocations ahead are prefetched.
constexpr size_t kAhead = 8;

}  // namespace

void* pool_allocate(PoolKind kind) {
  const int k = static_cast<int>(kind);
  ThreadCache* t = cache();
  if (t == nullptr) {  // the thread is ending
    Depot& d = depot();
    std::lock_guard<std::mutex> g(d.mu);
    if (d.loose[k].empty()) d.loose[k] = take_batch(d, k);
    void* p = d.loose[k].back();
    d.loose[k].pop_back();
    return p;
  }
  if (t->count[k] == 0) refill(*t, k);
  void* p = t->blocks[k][--t->count[k]];
  if (t->count[k] >= kAhead) __builtin_prefetch(t->blocks[k][t->count[k] - kAhead], 1);
  return p;
}

void pool_free(PoolKind kind, void* block) noexcept {
  const int k = static_cast<int>(kind);
  ThreadCache* t = cache();
  if (t == nullptr) {
    Depot& d = depot();
    std::lock_guard<std::mutex> g(d.mu);
    d.loose[k].push_back(block);
    return;
  }
  if (t->count[k] == 2 * kBatch) give_back(*t, k, kBatch);
  t->blocks[k][t->count[k]++] = block;
}

#endif

}  // namespace qvl::smt
