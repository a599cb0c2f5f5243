/*
 * Checks validator signatures against a set supplied by the caller. Membership and weight come
 * from that set, while the key comes from the validator record in the state, so a signer is looked
 * up in both. check_vote handles a single vote. verify_commit builds one message for the whole
 * certificate, may fill a table of verdicts on the executor's threads, and then lets
 * light::weigh_commit add up the weight through two callbacks that read the set, the records and
 * that table.
 */
#include "exec/commit_verify.h"

#include <optional>

#include "crypto/verify.h"
#include "light/signed_weight.h"
#include "util/fault.h"

namespace qvl::exec {

// The static is built on first use and lives until the program ends, so the reference can serve as
// a default argument.
smt::Executor& serial_executor() {
  static smt::InlineExecutor inline_executor;
  return inline_executor;
}

// The result points into the caller's span and is valid only as long as that storage is.
const ActiveValidator* member(std::span<const ActiveValidator> set, const Address& a) {
  for (const ActiveValidator& m : set)
    if (m.address == a) return &m;
  return nullptr;
}

u128 total_weight(std::span<const ActiveValidator> set) {
  u128 t = 0;
  for (const ActiveValidator& m : set) t += m.weight;
  return t;
}

std::vector<uint8_t> verify_all(std::span<const SigCheck> checks, smt::Executor& ex) {
  // One byte per check, not std::vector<bool>: packed bits would make threads that write
  // neighbouring results race on the same byte.
  std::vector<uint8_t> out(checks.size(), 0);
  smt::for_ranges(ex, checks.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const SigCheck& c = checks[i];
      out[i] = crypto::verify(c.alg, c.pubkey, c.message, c.sig) ? 1 : 0;
    }
  });
  return out;
}

namespace {

// A block's certificate is carried on into the next block, so every signer
// must belong to the set, and its refusals are those of check_vote.
constexpr light::WeighRule kCertificateRule{"vote from a validator outside the active set",
                                            "bad vote signature"};

const ValidatorInfo& record_of(const State& state, const Address& a) {
  const ValidatorInfo* v = state.content.validators.find(a);
  if (v == nullptr) faultf("validator set member {} has no validator record", a);
  return *v;
}

}  // namespace

Result<uint64_t> check_vote(const State& state, std::span<const ActiveValidator> set,
                            const types::Vote& vote) {
  const ActiveValidator* m = member(set, vote.validator);
  if (m == nullptr) return Error("vote from a validator outside the active set");
  const ValidatorInfo& v = record_of(state, vote.validator);
  const Bytes msg = vote.sign_bytes(state.chain_id, state.genesis_hash);
  if (!crypto::verify(v.alg, v.pubkey, msg, vote.sig)) return Error("bad vote signature");
  return m->weight;
}

Status verify_commit(const State& state, std::span<const ActiveValidator> set, const types::Commit& commit,
                     const Hash& block_hash, smt::Executor& ex) {
  if (commit.block_hash != block_hash) return Error("commit is for a different block");
  const Bytes msg = types::vote_sign_bytes(state.chain_id, state.genesis_hash, types::VoteType::Precommit,
                                           commit.height, commit.round, commit.block_hash);
  const size_t n = commit.sigs.size();

  // Verdicts computed ahead on the executor's threads (members only); -1
  // where the ordered walk below must verify for itself.
  std::vector<int8_t> verdict(n, -1);
  // With one thread or one signature the table stays at -1 and the walk verifies each signature as
  // it reaches it.
  if (ex.width() > 1 && n > 1) {
    std::vector<SigCheck> checks;
    // Maps a check back to its place in the commit. If the second of three signers is an outsider,
    // `where` is {0, 2} and ok[1] lands in verdict[2].
    std::vector<size_t> where;
    for (size_t i = 0; i < n; ++i) {
      const types::CommitSig& cs = commit.sigs[i];
      // Outsiders are left out because record_of faults on an address without a record; refusing
      // them is left to the walk.
      if (member(set, cs.validator) == nullptr) continue;
      const ValidatorInfo& v = record_of(state, cs.validator);
      checks.push_back(SigCheck{v.alg, v.pubkey, msg, cs.sig});
      where.push_back(i);
    }
    const std::vector<uint8_t> ok = verify_all(checks, ex);
    for (size_t j = 0; j < where.size(); ++j) verdict[where[j]] = static_cast<int8_t>(ok[j]);
  }

  const auto find = [&](const Address& a) -> std::optional<light::SignerKey> {
    const ActiveValidator* m = member(set, a);
    if (m == nullptr) return std::nullopt;
    const ValidatorInfo& v = record_of(state, a);
    return light::SignerKey{m->weight, v.alg, v.pubkey};
  };
  const auto verify = [&](size_t i, const light::SignerKey& key) {
    if (verdict[i] >= 0) return verdict[i] == 1;
    return crypto::verify(key.alg, key.pubkey, msg, commit.sigs[i].sig);
  };
  QVL_ASSIGN(const u128 signed_weight, light::weigh_commit(commit.sigs, kCertificateRule, find, verify));
  // The bound is strict: of a total weight of 9, a signed weight of 6 gives 18 > 18 and fails,
  // while 7 passes.
  if (light::more_than_two_thirds(signed_weight, total_weight(set))) return {};
  return Error("commit lacks +2/3 of voting weight");
}

}  // namespace qvl::exec
