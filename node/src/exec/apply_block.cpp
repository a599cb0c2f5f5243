/*
 * Replays a block on a copy of the state and keeps the copy only if it ends where the header says.
 * apply_block first has check_header judge the header against the caller's state, then passes the
 * clone through begin_block, run_transactions and end_block. The evidence bytes counted here go
 * into run_transactions, and the transaction bytes it returns go on to end_block. The clone keeps
 * the parent's height throughout those three steps, so code running inside them must add 1 to get
 * the height of the block in progress.
 */
#include "exec/apply_block.h"

#include <algorithm>
#include <vector>

#include "exec/begin_block.h"
#include "exec/check_tx.h"
#include "exec/commit_verify.h"
#include "exec/end_block.h"
#include "exec/execute_tx.h"
#include "exec/tx_sigs.h"
#include "smt/proof.h"
#include "state/active_set.h"
#include "util/checked.h"

namespace qvl::exec {

uint64_t evidence_size(const types::Evidence& ev) {
  // Signatures of 3,000 and 3,000 bytes count as 6,256.
  return must_add(must_add<uint64_t>(ev.vote_a.sig.size(), ev.vote_b.sig.size()), kEvidenceOverheadBytes);
}

uint64_t evidence_size(std::span<const types::Evidence> evidence) {
  uint64_t n = 0;
  for (const types::Evidence& ev : evidence) n = must_add(n, evidence_size(ev));
  return n;
}

Status check_header(const State& state, const types::Block& block, const types::TxHashes* hashes) {
  const types::BlockHeader& h = block.header;
  if (h.version != kBlockVersion) return fail("header version {} (expected {})", h.version, kBlockVersion);
  if (h.chain_id != state.chain_id) return Error("wrong chain id");
  if (h.genesis_hash != state.genesis_hash) return Error("header names another genesis");
  const uint64_t expected = must_add<uint64_t>(state.height, 1);
  if (h.height != expected) return fail("wrong height {} (expected {})", h.height, expected);
  if (h.app_version != kAppVersion)
    return fail("app version {} (expected {} at height {})", h.app_version, kAppVersion, h.height);
  if (!h.proof.empty()) return Error("the proof slot must be empty");
  if (h.parent_hash != state.last_block_hash) return Error("wrong parent hash");
  if (h.timestamp_ms <= state.last_timestamp_ms) return Error("timestamp not after parent");
  if (member(state.content.active, h.proposer) == nullptr) return Error("proposer not in the active set");
  QVL_TRY(hashes ? block.check_roots(*hashes) : block.check_roots());
  // This hash covers the set before the block runs; apply_block compares the set after it with
  // next_validators_hash.
  if (h.validators_hash != state::validators_hash(state)) return Error("bad validators hash");
  if (block.evidence.size() > kMaxEvidenceItems)
    return fail("more than {} evidence items", kMaxEvidenceItems);
  return {};
}

Result<uint64_t> run_transactions(State& work, const types::BlockHeader& header,
                                  std::span<const types::Tx> txs, uint64_t evidence_bytes, smt::Executor& ex,
                                  const PreVerified* pre) {
  TxSigCache sigs(txs);
  // Ahead on the executor's threads, only what `pre` does not vouch for
  // now; at each turn mode() asks again on the state of that turn.
  if (ex.width() > 1 && txs.size() > 1)
    sigs.verify_if(work, 0, txs.size(), ex, [&](size_t i) { return !pre || !pre->verified(work, txs[i]); });
  uint64_t total = 0;
  for (size_t i = 0; i < txs.size(); ++i) {
    const types::Tx& tx = txs[i];
    total = must_add(total, tx.size());
    // Evidence and transactions share one limit: with 6,256 bytes of evidence, 993,744 are left
    // for transactions. The test precedes check_tx, so the transaction that crosses the limit is
    // neither checked nor executed.
    if (must_add(evidence_bytes, total) > kMaxBlockBytes) return Error("block too large");
    // Check and execution alternate because each check must see what earlier transactions did;
    // checking the whole list first would let two transfers of the same units both pass.
    QVL_TRY(check_tx(work, tx, header.timestamp_ms, sigs.mode(work, i, pre)));
    QVL_TRY(execute_tx(work, tx, header.proposer, header.timestamp_ms));
  }
  // Matters for an empty list, where the loop never compares the evidence bytes with the limit.
  if (must_add(evidence_bytes, total) > kMaxBlockBytes) return Error("block too large");
  return total;
}

Status apply_block(State& state, const types::Block& block, smt::Executor& ex, const PreVerified* pre,
                   const types::TxHashes* hashes) {
  QVL_TRY(check_header(state, block, hashes));
  const types::BlockHeader& h = block.header;

  State work = state.clone();
  QVL_TRY(begin_block(work, h, block.last_commit, block.late_commits, block.evidence, ex));
  QVL_ASSIGN(const uint64_t tx_bytes,
             run_transactions(work, h, block.txs, evidence_size(block.evidence), ex, pre));
  end_block(work, h, tx_bytes);
  // Taken while work.height, last_block_hash and last_timestamp_ms still hold the parent's values;
  // they move on only after both comparisons.
  if (state_root_of(work.sections()) != h.state_root) return Error("state root mismatch");
  if (state::validators_hash(work) != h.next_validators_hash) return Error("bad next validators hash");
  work.height = h.height;
  work.last_block_hash = h.hash();
  work.last_timestamp_ms = h.timestamp_ms;
  QVL_TRY(work.check_invariant());
  // The one write to the caller's state; no refusal can follow it.
  state = std::move(work);
  return {};
}

}  // namespace qvl::exec
