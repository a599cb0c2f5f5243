// The readers of the authenticated containers' document forms (a peer's
// snapshot carries them) and of the proof records (a client reads them from
// a node it does not trust), on arbitrary text. Never crashes or faults;
// whatever is accepted writes back to a form that reads to the same root;
// a proof that is accepted can be checked without a fault.
#include <cstdlib>
#include <string>

#include "crypto/enc.h"
#include "fuzz_target.h"
#include "json/json.h"
#include "smt/merkle_map.h"
#include "smt/merkle_queue.h"
#include "smt/merkle_set.h"
#include "smt/proof.h"
#include "types/json_forms.h"

namespace qvl::fuzz::smt_json_target {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Entry {
  uint64_t amount = 0;
  std::optional<Address> validator;
  Bytes leaf_bytes() const { return Enc().u64(amount).opt_addr(validator).finish(); }
  u128 tracked_amount() const { return amount; }
};
constexpr auto json_codec(Entry*) {
  return json::record<Entry>("Entry", json::field("amount", &Entry::amount),
                             json::field("validator", &Entry::validator, json::omit_when_absent));
}

template <typename T>
void round_trip(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r.ok()) {
    check(!r.error().text().empty());
    return;
  }
  const Hash root = r->root();
  const std::string again = json::to_text(*r);
  auto back = json::from_text<T>(again);
  check(back.ok());
  check(back->root() == root);
  check(json::to_text(*back) == again);
}

Result<Hash> last_32(uint8_t, uint8_t, ByteView v) {
  if (v.size() < 32) return Error("encoding ends early");
  Hash h;
  std::copy(v.end() - 32, v.end(), h.begin());
  return h;
}

}  // namespace
}  // namespace qvl::fuzz::smt_json_target

QVL_FUZZ_TARGET(smt_json) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<MerkleQueue<Entry, 6>>(text);
  round_trip<MerkleMap<Address, uint64_t, 101>>(text);
  round_trip<MerkleMap<uint64_t, Address, 10>>(text);
  round_trip<MerkleMap<std::string, Address, 12>>(text);
  round_trip<MerkleSet<Address, 102>>(text);

  if (auto p = json::from_text<StateProof>(text); p.ok()) {
    auto r = verify_state_proof(p->state_root, *p, last_32);
    if (!r.ok()) check(!r.error().message().empty());
    auto back = json::from_value<StateProof>(to_json_value(*p));
    check(back.ok() && *back == *p);
  }
  if (auto p = json::from_text<SmtProof>(text); p.ok()) {
    Status s = p->verify(Hash{}, 4, as_bytes("key"), std::nullopt);
    if (!s.ok()) check(!s.error().message().empty());
  }
  return 0;
}
