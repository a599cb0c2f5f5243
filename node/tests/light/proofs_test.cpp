// The refusals of light::verify_state_proof that no per-kind verifier lets
// through (each checks the kind of its proof first): a first step outside
// the nine trees of the state root.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "light/proofs.h"
#include "smt/smt_path.h"
#include "smt/tree.h"

namespace qvl::light {
namespace {

TEST(LightProofs, AFirstStepMustNameATreeOfTheStateRoot) {
  for (uint8_t tag : {uint8_t{3}, uint8_t{13}, uint8_t{100}}) {
    StateProof p;
    p.sections.assign(StateProof::kSections, Hash{});
    p.state_root = state_root_of(p.sections);
    p.steps.push_back(ProofStep{tag, Bytes{1}, std::nullopt, SmtProof{}});
    auto r = verify_state_proof(p.state_root, p);
    ASSERT_FALSE(r.ok()) << int(tag);
    EXPECT_EQ(r.error().message(), "step 0: section " + std::to_string(tag) + " is not a tree");
  }
  // Tree 4 in an empty state: a proven absence.
  StateProof p;
  p.sections.assign(StateProof::kSections, Hash{});
  p.state_root = state_root_of(p.sections);
  p.steps.push_back(ProofStep{4, Bytes{1}, std::nullopt, SmtProof{}});
  auto r = verify_state_proof(p.state_root, p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE((*r)[0].has_value());
  EXPECT_EQ(verify_state_proof(crypto::sha3(as_bytes("x")), p).error().message(),
            "the proof is for another state root");
}

TEST(LightProofs, OnlyTheNestedTreesOfValidatorsAndAssets) {
  // A one-leaf validators tree whose value is no validator leaf: the pair
  // (5, 101) is refused before the value is decoded.
  StateProof p;
  p.sections.assign(StateProof::kSections, Hash{});
  const Bytes key{7}, value{1, 2, 3};
  const Hash path = smt_path(5, key);
  p.sections[5] = smt::leaf_hash(path, crypto::sha3(value));
  p.state_root = state_root_of(p.sections);
  p.steps.push_back(ProofStep{5, key, value, SmtProof{{}, SmtLeaf{path, crypto::sha3(value)}}});
  p.steps.push_back(ProofStep{101, key, std::nullopt, SmtProof{}});
  EXPECT_EQ(verify_state_proof(p.state_root, p).error().message(), "tree 101 is not inside tree 5");
  p.steps[1].tree = 100;
  EXPECT_EQ(verify_state_proof(p.state_root, p).error().message(), "encoding ends early");
}

}  // namespace
}  // namespace qvl::light
