// State proofs as the light client checks them, on arbitrary text read as a
// StateProof: SmtProof::verify of each step, verify_state_proof against the
// proof's own root (the nested roots read by the leaf decoders) and the four
// per-kind verifiers with the keys the proof names. Never a crash or a
// fault; every refusal has a message; a proof that verifies still verifies
// when read back from the JSON the node would send for it.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "json/json.h"
#include "light/proofs.h"
#include "smt/tree_tags.h"
#include "state/proofs.h"
#include "util/endian.h"

namespace qvl::fuzz::light_proof_target {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename R>
void refused_with_words(const R& r) {
  if (!r.ok()) check(!r.error().message().empty());
}

}  // namespace
}  // namespace qvl::fuzz::light_proof_target

QVL_FUZZ_TARGET(light_proof) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = json::from_text<StateProof>(text);
  if (!p.ok()) return 0;
  for (const ProofStep& s : p->steps) refused_with_words(s.verify(p->state_root));
  auto values = light::verify_state_proof(p->state_root, *p);
  refused_with_words(values);
  if (values.ok()) {
    auto back = json::from_text<StateProof>(json::write_sorted(state_proof_value(*p)));
    check(back.ok() && light::verify_state_proof(back->state_root, *back).ok());
  }
  if (!p->steps.empty()) {
    const ProofStep& first = p->steps[0];
    if (first.key.size() == Address::kSize) {
      Address a;
      std::copy(first.key.begin(), first.key.end(), a.bytes.begin());
      refused_with_words(light::verify_account_proof(p->state_root, a, *p));
      refused_with_words(light::verify_validator_proof(p->state_root, a, *p));
    }
    const std::string name(first.key.begin(), first.key.end());
    refused_with_words(light::verify_name_proof(p->state_root, name, *p));
    if (first.key.size() == 8 && p->steps.size() == 2 && p->steps[1].key.size() == Address::kSize) {
      Address holder;
      std::copy(p->steps[1].key.begin(), p->steps[1].key.end(), holder.bytes.begin());
      refused_with_words(
          light::verify_asset_balance_proof(p->state_root, load_be64(first.key.data()), holder, *p));
    }
  }
  return 0;
}
