// HolderIndex: for each address, the number of assets whose balance table
// holds an entry for it. Derived from the assets map, never written to the
// state document and never hashed.
//
// A once-initialised cell: `ensure` builds the table from the assets the first
// time it is called; concurrent first callers are safe (one builds, the others
// wait for it). `holds_any` and `adjust` need a built index; `adjust` needs
// exclusive access like any ledger change. Copying copies a built table (or
// leaves the copy unbuilt); a copy and its source never share the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "crypto/address.h"
#include "util/fault.h"

namespace qvl {

class HolderIndex {
 public:
  using Table = std::map<Address, uint64_t>;

  HolderIndex() = default;
  HolderIndex(const HolderIndex& o) { copy_from(o); }
  HolderIndex& operator=(const HolderIndex& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  HolderIndex(HolderIndex&& o) noexcept { *this = std::move(o); }
  HolderIndex& operator=(HolderIndex&& o) noexcept {
    table_ = std::move(o.table_);
    built_.store(o.built_.load());
    o.table_.clear();
    o.built_.store(false);
    return *this;
  }

  bool built() const { return built_.load(std::memory_order_acquire); }

  // An index that is built and empty (the first state's).
  static HolderIndex built_empty() {
    HolderIndex h;
    h.built_.store(true);
    return h;
  }

  // Builds the table from `assets` (any map of id to Asset) unless built.
  template <typename Assets>
  void ensure(const Assets& assets) const {
    if (built()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (built()) return;
    Table t;
    for (auto [id, asset] : assets)
      for (auto [holder, balance] : asset.balances) ++t[holder];
    table_ = std::move(t);
    built_.store(true, std::memory_order_release);
  }

  bool holds_any(const Address& a) const {
    require_built();
    auto it = table_.find(a);
    return it != table_.end() && it->second > 0;
  }
  uint64_t count(const Address& a) const {
    require_built();
    auto it = table_.find(a);
    return it == table_.end() ? 0 : it->second;
  }

  // Adds `delta` (+1 / -1) to an address's count; an entry reaching 0 is
  // removed. Going below zero is a broken invariant.
  void adjust(const Address& a, int64_t delta) {
    require_built();
    uint64_t& n = table_[a];
    if (delta < 0 && n < static_cast<uint64_t>(-delta))
      faultf("holder index of {} falls below zero", a.to_hex());
    n = static_cast<uint64_t>(static_cast<int64_t>(n) + delta);
    if (n == 0) table_.erase(a);
  }

  const Table& table() const {
    require_built();
    return table_;
  }

 private:
  void require_built() const {
    if (!built()) fault("the holder index is used before it is built");
  }
  void copy_from(const HolderIndex& o) {
    std::lock_guard<std::mutex> lock(o.mu_);
    table_ = o.table_;
    built_.store(o.built());
  }

  mutable std::mutex mu_;
  mutable std::atomic<bool> built_{false};
  mutable Table table_;
};

}  // namespace qvl
