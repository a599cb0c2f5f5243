/*
 * Runs the opening steps of a block: checking the parent's commit, paying its signers and
 * proposer, counting downtime, then late commits, pruning, evidence and due actions. Signers from
 * the last commit and from late commits both pass through credit, which marks them in the signing
 * record of their height and pays their share through pay_validator. The record stays for several
 * blocks, so a late signer is paid from the reward fixed when it was made. Errors can leave the
 * state half changed, so callers must pass a copy they can discard, as apply_block does.
 */
#include "exec/begin_block.h"

#include <algorithm>
#include <vector>

#include "exec/balances.h"
#include "exec/commit_verify.h"
#include "exec/downtime.h"
#include "exec/due_actions.h"
#include "exec/evidence.h"
#include "exec/staking.h"
#include "genesis/genesis.h"
#include "util/checked.h"
#include "util/fault.h"

namespace qvl::exec {

namespace {

// Scale of the fixed-point emission rate and of reward_index: a rise of one kE18 means one coin
// unit per delegator share.
constexpr u128 kE18 = u128{1'000'000'000'000'000'000ULL};

uint64_t sat_inc(uint64_t x, uint64_t by) { return x > UINT64_MAX - by ? UINT64_MAX : x + by; }

// The late commits' step: every rule but the signatures' is checked in
// order as the signatures are met; the signatures of the members of each
// record's set are verified ahead on the executor.
Status apply_late_commits(State& state, std::span<const types::Commit> late, uint64_t h, uint64_t now,
                          smt::Executor& ex) {
  Content& c = state.content;
  auto record_at = [&](uint64_t height) -> std::optional<size_t> {
    for (size_t i = 0; i < c.signing.size(); ++i)
      if (c.signing[i].height == height) return i;
    return std::nullopt;
  };

  // Verdicts ahead (only what the ordered walk could reach: a record exists
  // and the signer is a member of its set).
  std::vector<std::vector<int8_t>> verdict(late.size());
  // One message per commit is enough, since the signed bytes do not depend on the validator.
  std::vector<Bytes> messages(late.size());
  if (ex.width() > 1) {
    std::vector<SigCheck> checks;
    std::vector<std::pair<size_t, size_t>> where;
    for (size_t i = 0; i < late.size(); ++i) {
      // -1 means not verified ahead, 0 a bad signature, 1 a good one. Whatever is skipped below
      // keeps -1 and goes to check_vote at its turn, so errors still surface in list order.
      verdict[i].assign(late[i].sigs.size(), -1);
      const std::optional<size_t> r = record_at(late[i].height);
      if (!r || c.signing[*r].round != late[i].round || c.signing[*r].block_hash != late[i].block_hash)
        continue;
      messages[i] = types::vote_sign_bytes(state.chain_id, state.genesis_hash, types::VoteType::Precommit,
                                           late[i].height, late[i].round, late[i].block_hash);
      // Stops at 101 checks: the walk below refuses a block above 100 late signatures, so more
      // would be wasted work.
      for (size_t j = 0; j < late[i].sigs.size() && checks.size() < kMaxLateSignatures + 1; ++j) {
        const types::CommitSig& cs = late[i].sigs[j];
        if (member(c.signing[*r].set, cs.validator) == nullptr) continue;
        const ValidatorInfo* v = c.validators.find(cs.validator);
        if (v == nullptr) continue;
        checks.push_back(SigCheck{v->alg, v->pubkey, messages[i], cs.sig});
        where.emplace_back(i, j);
      }
    }
    const std::vector<uint8_t> ok = verify_all(checks, ex);
    for (size_t k = 0; k < where.size(); ++k)
      verdict[where[k].first][where[k].second] = static_cast<int8_t>(ok[k]);
  }

  size_t count = 0;
  uint64_t prev_height = 0;
  for (size_t i = 0; i < late.size(); ++i) {
    const types::Commit& lc = late[i];
    // Starting from 0, this refuses height 0 and repeated heights as well as falling ones.
    if (lc.height <= prev_height) return Error("late commits must be in increasing height order");
    prev_height = lc.height;
    // The first test must stay first, because h - lc.height would wrap for a height above h.
    if (lc.height > h || h - lc.height < kLateWindowNear || h - lc.height > kLateWindowFar)
      return fail("late commit for height {} is outside the late window", lc.height);
    const std::optional<size_t> r = record_at(lc.height);
    if (!r) return fail("no signing record for height {}", lc.height);
    if (c.signing[*r].round != lc.round || c.signing[*r].block_hash != lc.block_hash)
      return fail("late commit for height {} names another round or block", lc.height);
    if (lc.sigs.empty()) return Error("empty late commit");
    // The limit spans all late commits of the block: 60 signatures in one and 41 in the next are
    // refused.
    if (count + lc.sigs.size() > kMaxLateSignatures) return Error("more than 100 late precommits");
    count += lc.sigs.size();
    for (size_t j = 0; j < lc.sigs.size(); ++j) {
      const types::CommitSig& cs = lc.sigs[j];
      // Strict order also rules out the same signer twice within one commit.
      if (j > 0 && !(lc.sigs[j - 1].validator < cs.validator))
        return Error("late precommits must be in increasing address order");
      const int8_t known = verdict[i].empty() ? -1 : verdict[i][j];
      if (known == 1) {
        // Verified ahead: only the membership rule of check_vote remains,
        // and it held when the verdict was made.
      } else if (known == 0) {
        return Error("bad vote signature");
      } else {
        const types::Vote vote{
            types::VoteType::Precommit, lc.height, lc.round, lc.block_hash, cs.validator, cs.sig};
        // Judged against the set stored for that height, not the one active now.
        QVL_TRY(check_vote(state, c.signing[*r].set, vote));
      }
      QVL_TRY(credit(state, *r, cs.validator, now));
    }
  }
  return {};
}

}  // namespace

uint64_t total_staked(const State& state) {
  uint64_t t = 0;
  for (const ValidatorInfo& v : state.content.validators.values())
    t = must_add(must_add(t, v.stake), v.delegated);
  return t;
}

// Grows linearly from nothing at two thirds of the weight to the full pool at all of it. With a
// pool of 900 and a total weight of 300, signed weights of 200, 250 and 300 give 0, 450 and 900.
// The max with 1 avoids dividing by zero.
uint64_t proposer_bonus(uint64_t pool, u128 signed_weight, u128 total) {
  const u128 excess = 3 * signed_weight > 2 * total ? 3 * signed_weight - 2 * total : 0;
  return static_cast<uint64_t>(std::min<u128>(u128{pool} * excess / std::max<u128>(total, 1), pool));
}

Emission emission(const State& state, uint64_t now) {
  const uint64_t last = state.last_timestamp_ms;
  // A long gap between blocks earns no more than kMaxEmissionMs of emission.
  const uint64_t dt = std::min<uint64_t>(now > last ? now - last : 0, kMaxEmissionMs);
  const uint64_t reserve = state.content.reserve;
  u128 e = u128{dt} * reserve * kEmissionPerMsPer1e18 / kE18;
  // Guards the subtraction from kSupplyCap below, which would otherwise wrap.
  if (reserve > kSupplyCap) faultf("reserve {} above the supply cap", reserve);
  const u128 staked = total_staked(state);
  const u128 circulating = kSupplyCap - reserve;
  // Above the threshold the emission shrinks as more is staked: with 1,000 circulating and 800
  // staked it is multiplied by 1,000/1,600. `staked` cannot be 0 inside the branch, so the
  // division is defined.
  if (staked * 10'000 > circulating * kStakingThresholdBps) e = e * circulating / (2 * staked);
  const uint64_t total = must_narrow<uint64_t>(e);
  const uint64_t pool = total / kProposerPoolDivisor;
  // The reward takes the remainder, so rounding loses nothing. The reserve is not touched here;
  // pay_validator takes coins from it as they are paid.
  return Emission{pool, total - pool};
}

Status pay_validator(State& state, const Address& v, uint64_t amount, uint64_t now) {
  Content& c = state.content;
  // When the reserve runs low the payment is cut, down to nothing, without an error. Payments made
  // earlier in the block therefore have first claim.
  const uint64_t paid = std::min(amount, c.reserve);
  if (paid == 0) return {};
  c.reserve -= paid;
  const std::optional<uint64_t> issued = checked_add(c.total_issued, paid);
  if (!issued) return Error("issued counter overflow");
  c.total_issued = *issued;
  ValidatorInfo* info = c.validators.get_mut(v);
  if (info == nullptr) return Error("reward for an unknown validator");
  // Must precede the split, so that a commission change already due applies to this payment.
  apply_due_commission(*info, now);
  const std::optional<uint64_t> earned = checked_add(info->rewards_earned, paid);
  if (!earned) return Error("reward counter overflow");
  info->rewards_earned = *earned;
  uint64_t d = 0;
  if (info->delegator_shares > 0 && info->delegated > 0) {
    // For a payment of 100 with 25 own stake, 75 delegated and 1,000 bps commission, the delegated
    // part is 75, the commission 7 after rounding down, and `d` is 68. The validator is credited
    // the other 32.
    u128 part = u128{paid} * info->delegated / (u128{info->delegated} + info->stake);
    part -= part * info->commission_bps / 10'000;
    d = static_cast<uint64_t>(part);  // at most `paid`
    // Rounded down, so the index promises the shares no more than the `d` coins added to
    // reward_pool.
    const u128 step = u128{d} * kE18 / info->delegator_shares;
    if (info->reward_index > kU128Max - step) return Error("reward index overflow");
    info->reward_index += step;
    const std::optional<uint64_t> pool = checked_add(info->reward_pool, d);
    if (!pool) return Error("reward pool overflow");
    info->reward_pool = *pool;
  }
  if (paid - d > 0) return credit_coins(state, v, paid - d);
  return {};
}

Status credit(State& state, size_t index, const Address& a, uint64_t now) {
  SigningRecord& r = state.content.signing.at(index);
  // The guard against double pay: a signer already credited from the last commit is refused when a
  // late commit names it again for the same block.
  if (!r.signed_.insert(a).second) return fail("a signature for block {} is credited twice", r.height);
  const ActiveValidator* m = member(r.set, a);
  if (m == nullptr) return fail("signer outside the set of block {}", r.height);
  const uint64_t w = m->weight;
  ValidatorInfo* v = state.content.validators.get_mut(a);
  if (v == nullptr) return Error("unknown signer");
  v->signed_blocks = sat_inc(v->signed_blocks, 1);
  v->signed_weight = v->signed_weight > kU128Max - w ? kU128Max : v->signed_weight + w;
  v->window_signed = sat_inc(v->window_signed, 1);
  // Weight 30 of 100 with a reward of 1,000 earns 300. The share of a member that never signs is
  // simply not drawn from the reserve.
  const uint64_t share =
      static_cast<uint64_t>(std::min<u128>(u128{w} * r.reward / std::max<uint64_t>(r.total, 1), UINT64_MAX));
  return pay_validator(state, a, share, now);
}

Status begin_block(State& state, const types::BlockHeader& header,
                   const std::optional<types::Commit>& last_commit,
                   std::span<const types::Commit> late_commits, std::span<const types::Evidence> evidence,
                   smt::Executor& ex) {
  Content& c = state.content;
  const uint64_t h = header.height;
  const uint64_t now = header.timestamp_ms;

  if (h >= 2) {
    // 1-2. The last commit, against the set that validated the parent.
    if (!last_commit) return Error("missing last commit");
    if (last_commit->height != h - 1) return Error("last commit is for the wrong height");
    QVL_TRY(verify_commit(state, c.prev_active, *last_commit, header.parent_hash, ex));

    // 3. Emission, the new signing record and the last commit's signers.
    const Emission em = emission(state, now);
    SigningRecord rec;
    rec.height = h - 1;
    rec.round = last_commit->round;
    rec.block_hash = last_commit->block_hash;
    rec.reward = em.reward;
    for (const ActiveValidator& m : c.prev_active) rec.total = must_add(rec.total, m.weight);
    rec.set = c.prev_active;
    // Has to be in place before the loop, because credit finds the record by its index.
    c.signing.push_back(std::move(rec));
    const size_t idx = c.signing.size() - 1;
    u128 signed_weight = 0;
    for (const types::CommitSig& cs : last_commit->sigs) {
      if (const ActiveValidator* m = member(c.signing[idx].set, cs.validator)) signed_weight += m->weight;
      QVL_TRY(credit(state, idx, cs.validator, now));
    }

    // 4. Proposer bonus.
    const uint64_t bonus = proposer_bonus(em.pool, signed_weight, total_weight(c.prev_active));
    if (c.validators.contains(header.proposer)) QVL_TRY(pay_validator(state, header.proposer, bonus, now));

    // 5. Downtime.
    const std::vector<ActiveValidator> prev = c.prev_active;
    QVL_TRY(count_downtime(state, prev));
  } else if (last_commit) {
    return Error("block 1 cannot carry a commit");
  }

  // 6. Late commits.
  QVL_TRY(apply_late_commits(state, late_commits, h, now, ex));

  // 7. Pruning: the records of heights h - 9 to h - 1 remain.
  if (h >= kSigningRecordsKept - 1) {
    const uint64_t keep_from = h - (kSigningRecordsKept - 1);
    std::erase_if(c.signing, [&](const SigningRecord& r) { return r.height < keep_from; });
  }

  // 8. Evidence.
  QVL_TRY(apply_evidence(state, evidence, now));

  // 9. Due actions.
  run_due_actions(state, now);
  return {};
}

}  // namespace qvl::exec
