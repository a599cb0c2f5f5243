// The proposer schedule: a seeded shuffle, quotas by weight, a smooth
// weighted round-robin and a seeded rotation.
#include "state/schedule.h"

#include <algorithm>

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "state/consensus_constants.h"

namespace qvl::state {

// Reads the first eight hash bytes as a big-endian number, the same on every platform.
uint64_t seeded(const Hash& seed, uint64_t index) {
  const Hash h = crypto::sha3(Enc(tags::kShuffle, 40).hash32(seed).u64(index).view());
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
  return v;
}

std::vector<Address> build_schedule(const std::vector<ActiveValidator>& active, const Hash& seed) {
  std::vector<ActiveValidator> members = active;
  const size_t n = members.size();
  // Without this return, n - 1 below would wrap around and the final rotation would divide by
  // zero.
  if (n == 0) return {};
  // Fisher-Yates shuffle from the end. It draws with indexes n - 1 down to 1, which leaves index 0
  // for the rotation.
  for (size_t j = n - 1; j >= 1; --j) {
    const size_t g = static_cast<size_t>(seeded(seed, j) % (j + 1));
    std::swap(members[j], members[g]);
  }
  u128 total = 0;
  for (const ActiveValidator& m : members) total += m.weight;
  if (total == 0) total = 1;
  std::vector<__int128> quota(n), counter(n, 0);
  __int128 slots = 0;
  for (size_t i = 0; i < n; ++i) {
    const u128 q = u128{members[i].weight} * kScheduleSlots / total;
    // A tiny weight still gets one slot, so the sum of quotas can differ from kScheduleSlots; the
    // loop below runs on the sum.
    quota[i] = q == 0 ? 1 : static_cast<__int128>(q);
    slots += quota[i];
  }
  std::vector<Address> out;
  out.reserve(static_cast<size_t>(slots));
  // Quotas 2 and 1 give 3 slots: counters 2,1 pick the first member, then 1,2 the second, then 3,0
  // the first, ending at 0,0. A tie goes to the earlier shuffled member.
  for (__int128 s = 0; s < slots; ++s) {
    size_t best = 0;
    for (size_t i = 0; i < n; ++i) {
      counter[i] += quota[i];
      if (counter[i] > counter[best]) best = i;
    }
    counter[best] -= slots;
    out.push_back(members[best].address);
  }
  const size_t r = static_cast<size_t>(seeded(seed, 0) % out.size());
  std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r), out.end());
  return out;
}

}  // namespace qvl::state
