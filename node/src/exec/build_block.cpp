#include "exec/build_block.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "crypto/merkle.h"
#include "exec/apply_block.h"
#include "exec/begin_block.h"
#include "exec/block_log.h"
#include "exec/check_tx.h"
#include "exec/commit_verify.h"
#include "exec/end_block.h"
#include "exec/evidence.h"
#include "exec/execute_tx.h"
#include "exec/tx_sigs.h"
#include "smt/proof.h"
#include "state/active_set.h"
#include "util/checked.h"
#include "util/hex.h"

namespace qvl::exec {

namespace {

// Step 1: the late signatures worth carrying, per signing record in the
// state's order, each commit's signatures in ascending address order.
std::vector<types::Commit> choose_late(const State& state, std::span<const types::Commit> given) {
  std::vector<types::Commit> out;
  size_t total = 0;
  for (const SigningRecord& r : state.content.signing) {
    std::map<Address, Bytes> chosen;
    for (const types::Commit& lc : given) {
      if (lc.height != r.height || lc.round != r.round || lc.block_hash != r.block_hash) continue;
      for (const types::CommitSig& cs : lc.sigs) {
        if (total + chosen.size() >= kMaxLateSignatures) break;
        if (chosen.contains(cs.validator) || r.signed_.contains(cs.validator)) continue;
        const types::Vote vote{
            types::VoteType::Precommit, r.height, r.round, r.block_hash, cs.validator, cs.sig};
        if (check_vote(state, r.set, vote).ok()) chosen.emplace(cs.validator, cs.sig);
      }
    }
    if (chosen.empty()) continue;
    total += chosen.size();
    types::Commit c{r.height, r.round, r.block_hash, {}};
    for (auto& [a, sig] : chosen) c.sigs.push_back(types::CommitSig{a, std::move(sig)});
    out.push_back(std::move(c));
  }
  return out;
}

// Step 3: the evidence worth carrying.
std::vector<types::Evidence> choose_evidence(const State& state, std::span<const types::Evidence> given) {
  std::vector<types::Evidence> out;
  std::set<Address> offenders;
  uint64_t bytes = 0;
  for (const types::Evidence& ev : given) {
    const uint64_t size = evidence_size(ev);
    if (out.size() >= kMaxEvidenceItems || bytes + size > kMaxEvidenceBytes) break;
    if (offenders.contains(ev.vote_a.validator) || !check_evidence(state, ev).ok()) continue;
    offenders.insert(ev.vote_a.validator);
    out.push_back(ev);
    bytes += size;
  }
  return out;
}

}  // namespace

Result<types::Block> build_block_late(const State& state, const BuildInputs& in, smt::Executor& ex) {
  QVL_ASSIGN(BuiltBlock built, build_block_state(state, in, ex));
  return std::move(built.block);
}

Result<BuiltBlock> build_block_state(const State& state, const BuildInputs& in, smt::Executor& ex) {
  BuiltBlock out;
  types::Block& block = out.block;
  block.late_commits = choose_late(state, in.late_commits);

  types::BlockHeader& h = block.header;
  h.version = kBlockVersion;
  h.app_version = kAppVersion;
  h.chain_id = state.chain_id;
  h.genesis_hash = state.genesis_hash;
  h.height = must_add<uint64_t>(state.height, 1);
  h.parent_hash = state.last_block_hash;
  h.timestamp_ms = in.timestamp_ms;
  h.proposer = in.proposer;
  h.validators_hash = state::validators_hash(state);
  h.last_commit_hash = in.last_commit ? in.last_commit->hash() : Hash{};
  block.last_commit = in.last_commit;

  block.evidence = choose_evidence(state, in.evidence);

  // 4. Begin of the block on a trial copy; once more without late commits
  // and evidence if their combination fails it.
  State begun = state.clone();
  Status b = begin_block(begun, h, in.last_commit, block.late_commits, block.evidence, ex);
  if (!b.ok()) {
    if (block.late_commits.empty() && block.evidence.empty()) return b.error();
    block.late_commits.clear();
    block.evidence.clear();
    begun = state.clone();
    QVL_TRY(begin_block(begun, h, in.last_commit, block.late_commits, block.evidence, ex));
  }
  const uint64_t evidence_bytes = evidence_size(block.evidence);

  // 5-7. Transactions, restarted without each one that fails execution.
  const std::span<const types::Tx> cand = in.candidates;
  const size_t n = cand.size();
  std::vector<uint64_t> sizes(n);
  smt::for_ranges(ex, n, 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) sizes[i] = cand[i].size();
  });
  // The smallest size from each position on: once the room left is below
  // it, no later candidate can fit.
  std::vector<uint64_t> min_after(n + 1, UINT64_MAX);
  for (size_t i = n; i-- > 0;) min_after[i] = std::min(min_after[i + 1], sizes[i]);

  // A candidate whose nonce is not its sender's next one fails its check
  // whatever else holds; building only needs to know that it fails, so it
  // is passed over without verifying its signature. One whose nonce is
  // still ahead may become valid later in the block and is verified ahead.
  auto nonce_of = [](const State& s, const Address& a) -> uint64_t {
    const types::Account* acct = s.content.accounts.find(a);
    return acct ? acct->nonce : 0;
  };

  TxSigCache sigs(cand);
  const size_t batch = ex.width() > 1 ? 16 * ex.width() : 0;
  std::vector<uint8_t> dropped(n, 0);
  bool check_each = false;
  std::vector<size_t> chosen;
  State work;
  Status invariant;  // of the last trial, after its end of the block
  for (;;) {
    work = begun.clone();
    chosen.clear();
    uint64_t size = evidence_bytes;
    bool restart = false;
    for (size_t i = 0; i < n; ++i) {
      if (kMaxBlockBytes - std::min(size, kMaxBlockBytes) < min_after[i]) break;
      if (dropped[i] || size + sizes[i] > kMaxBlockBytes) continue;
      if (cand[i].nonce != nonce_of(work, cand[i].from)) continue;
      if (batch > 0 && !sigs.tried(i)) {
        // Verify ahead the next candidates that could still fit.
        auto worth = [&](size_t j) {
          return !dropped[j] && size + sizes[j] <= kMaxBlockBytes &&
                 cand[j].nonce >= nonce_of(work, cand[j].from) &&
                 !(in.pre && in.pre->verified(work, cand[j]));
        };
        size_t taken = 0, end = i;
        while (end < n && taken < batch) taken += worth(end++);
        sigs.verify_if(work, i, end, ex, worth);
      }
      if (!check_tx(work, cand[i], h.timestamp_ms, sigs.mode(work, i, in.pre)).ok()) continue;
      Status e = execute_tx(work, cand[i], h.proposer, h.timestamp_ms);
      if (e.ok() && check_each) e = work.check_invariant();
      if (!e.ok()) {
        log_line(LogLevel::warn, "dropping transaction {} that fails when applied",
                 hex::encode(cand[i].id(state.genesis_hash)));
        dropped[i] = 1;
        restart = true;
        break;
      }
      chosen.push_back(i);
      size += sizes[i];
    }
    if (restart) continue;
    end_block(work, h, size - evidence_bytes);
    invariant = work.check_invariant();
    if (!invariant.ok() && !check_each && !chosen.empty()) {
      check_each = true;
      continue;
    }
    break;
  }
  QVL_TRY(invariant);

  // 8-9. The roots and the chosen lists.
  for (size_t i : chosen) block.txs.push_back(cand[i]);
  // Each transaction hashed once, for both roots and the check below.
  const types::TxHashes hashes(block);
  h.tx_root = crypto::list_root(hashes.ids());
  h.witness_root = crypto::list_root(hashes.witnesses());
  h.evidence_root = types::Block::compute_evidence_root(block.evidence);
  h.late_commits_root = types::Block::compute_late_commits_root(block.late_commits);
  h.state_root = state_root_of(work.sections());
  h.next_validators_hash = state::validators_hash(work);
  if (check_header(state, block, &hashes).ok()) {
    work.height = h.height;
    work.last_block_hash = h.hash();
    work.last_timestamp_ms = h.timestamp_ms;
    out.post = std::move(work);
  }
  return out;
}

}  // namespace qvl::exec
