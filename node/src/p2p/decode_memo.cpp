/*
 * Looks a payload up by key in the ring of its kind, confirms the match byte for byte, and
 * otherwise decodes it and stores the result, dropping the oldest entries. Lookup and insertion
 * lock separately, so two threads that miss on the same bytes may both decode and store them.
 */
#include "p2p/decode_memo.h"

#include <cstring>

#include "p2p/frame_reader.h"
#include "util/fast_hash.h"

namespace qvl::p2p {

DecodeMemo::Ring* DecodeMemo::ring_of(std::string_view payload) {
  const std::optional<std::string_view> tag = frame_tag(payload.substr(0, kTagWindow));
  if (!tag) return nullptr;
  if (*tag == "tx") return &tx_;
  if (*tag == "proposal") return &proposal_;
  return nullptr;
}

Result<DecodeMemo::Decoded> DecodeMemo::decode(std::string payload) {
  Ring* ring = ring_of(payload);
  // A payload above the ring's byte limit would make the trimming below empty the whole ring,
  // itself included, so it is never stored.
  if (!ring || payload.size() > ring->limits.bytes) {
    QVL_ASSIGN(Msg m, p2p::decode(payload));
    return Decoded{std::move(m), nullptr};
  }
  const uint64_t key = ring->hashed ? fast_hash(payload) : payload.size();
  // Shared ownership keeps these entries alive after the lock is released, even if another thread
  // trims them from the ring during the comparison.
  std::shared_ptr<const Entry> seen[2];
  {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto it = ring->slots.rbegin(); it != ring->slots.rend() && n < 2; ++it)
      if (it->key == key) seen[n++] = it->entry;
  }
  for (const std::shared_ptr<const Entry>& e : seen) {
    if (!e || e->payload != payload) continue;
    if (e->passed && e->passed->load()) {
      ++dropped_;
      return Decoded{std::nullopt, nullptr};
    }
    ++hits_;
    return Decoded{e->msg, e->passed};
  }
  QVL_ASSIGN(Msg m, p2p::decode(payload));
  // The entry and the caller share this one flag, so raising it later also marks the remembered
  // copy.
  PassedFlag flag = m.is<Msg::Tx>() ? std::make_shared<std::atomic<bool>>(false) : nullptr;
  auto entry = std::make_shared<const Entry>(Entry{std::move(payload), m, flag});
  ++misses_;
  std::lock_guard lock(mu_);
  ring->bytes += entry->payload.size();
  ring->slots.push_back(Slot{key, std::move(entry)});
  while (!ring->slots.empty() &&
         (ring->slots.size() > ring->limits.entries || ring->bytes > ring->limits.bytes)) {
    ring->bytes -= ring->slots.front().entry->payload.size();
    ring->slots.pop_front();
  }
  return Decoded{std::move(m), std::move(flag)};
}

}  // namespace qvl::p2p
