// Block fixtures shared by the tests and the benchmarks: a hand-made block's
// header made to match its body.
#pragma once

#include "types/block.h"

namespace qvl::testkit {

// Sets the header's five body values (transaction, witness, evidence and late
// commits roots, last commit hash) from the body, as a proposer would.
inline void seal(types::Block& b) {
  const types::BodyRoots r = b.roots();
  b.header.tx_root = r.tx_root;
  b.header.witness_root = r.witness_root;
  b.header.evidence_root = r.evidence_root;
  b.header.last_commit_hash = r.last_commit_hash;
  b.header.late_commits_root = r.late_commits_root;
}

// `b` with its header sealed.
inline types::Block sealed(types::Block b) {
  seal(b);
  return b;
}

}  // namespace qvl::testkit
