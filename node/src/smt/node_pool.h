// Memory for the tree's nodes: fixed-size blocks carved from large slabs.
//
// A flush builds tens of thousands of nodes of two sizes and the flush of
// the next block frees about as many; the general heap spends more on
// those than on hashing them. Blocks come from a per-thread free list
// first, then from a shared depot of whole batches, then from a new slab.
//
// Any thread may free a block that another allocated: nodes are shared by
// clones and freed by whichever thread drops the last reference. A freed
// block goes to the freeing thread's list; a thread keeps at most two
// batches of each size and hands full batches to the depot (one short
// lock), where any thread takes them back. A thread that ends returns its
// lists to the depot; blocks freed after that go straight to the depot.
//
// Slabs are never returned to the system: memory of a dropped tree is
// reused by later trees. pool_reserved_bytes() is the total of the slabs.
//
// Under AddressSanitizer the pool hands every block to the general heap
// instead, so that a use after free of a node is still reported.
#pragma once

#include <cstddef>

namespace qvl::smt {

// The two block sizes: leaves and branches.
enum class PoolKind : unsigned char { kLeaf = 0, kBranch = 1 };

// A block of pool_block_size(kind) bytes, aligned for any node.
void* pool_allocate(PoolKind kind);
// Returns a block that pool_allocate(kind) gave.
void pool_free(PoolKind kind, void* block) noexcept;

size_t pool_block_size(PoolKind kind);
size_t pool_reserved_bytes();

}  // namespace qvl::smt
