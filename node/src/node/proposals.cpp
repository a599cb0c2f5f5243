// Proposal acceptance and the validity memo of proposed blocks.
#include <set>

#include <fmt/format.h>

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/verify.h"
#include "node/node.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::node {

using types::Block;
using types::Proposal;

namespace {

constexpr std::string_view kBodyTag = "QVL-BODY2";

// Writes every field of the vote, its signature included, so that two copies of an evidence item
// that differ only in a signature get different body keys.
void put_vote(Enc& e, const types::Vote& v) {
  // Type bytes 2 and 3, as the signing points number them.
  e.u8(v.vtype == types::VoteType::Prevote ? 2 : 3);
  e.u64(v.height).u32(v.round).opt_hash32(v.block_hash).addr(v.validator).bytes(v.sig);
}

}  // namespace

Hash body_key(const Block& b) { return body_key(b, types::TxHashes(b)); }

// Digests the whole block as received, where the header hash alone would not tell apart two copies
// that share a header but carry different signatures. This key names a copy in the validity memo
// and among the kept states, so whatever can change the outcome of applying a block has to go in
// here.
Hash body_key(const Block& b, const types::TxHashes& hashes) {
  Enc e(kBodyTag);
  e.hash32(b.header.hash());
  // The count before each list fixes where it ends, so items of one list cannot be read as the
  // start of the next.
  e.u64(b.txs.size());
  // A witness hash covers the transaction's id (every field but the
  // signatures, under the header's genesis hash) and both signatures.
  for (const Hash& w : hashes.witnesses()) e.hash32(w);
  e.u64(b.evidence.size());
  for (const types::Evidence& ev : b.evidence) {
    put_vote(e, ev.vote_a);
    put_vote(e, ev.vote_b);
  }
  // A block without a last commit writes a default Hash, so the encoding has the same layout
  // either way.
  e.hash32(b.last_commit ? b.last_commit->hash() : Hash{});
  e.hash32(Block::compute_late_commits_root(b.late_commits));
  return crypto::sha3(e.view());
}

bool has_duplicate_items(const Block& b) { return has_duplicate_items(b, types::TxHashes(b)); }

// Compares transactions by id, not witness hash, so the same transaction signed in two different
// ways still counts as a repeat.
bool has_duplicate_items(const Block& b, const types::TxHashes& hashes) {
  std::set<Hash> ids;
  for (const Hash& id : hashes.ids())
    if (!ids.insert(id).second) return true;
  std::set<Hash> evs;
  for (const types::Evidence& ev : b.evidence)
    if (!evs.insert(ev.hash()).second) return true;
  return false;
}

Node::HeldHashes Node::hashes_of(const Block& b) const {
  // A proposal carries the transactions every node already pooled: their
  // pooled copies have their hashes, made under this chain's genesis hash.
  types::TxHashes txs(b, state.genesis_hash,
                      [this](const types::Tx& tx) { return pools_.pooled_hashes(tx); });
  // The key has to be made before the next line moves `txs` away.
  const Hash key = body_key(b, txs);
  return HeldHashes{std::move(txs), key};
}

bool Node::is_valid(const Block& block) {
  const HeldHashes h = hashes_of(block);
  return is_valid(block, h.body_key, &h.txs);
}

// Hashes the round's held proposal on first use and remembers the result. A proposal for `r` must
// be held, or `at` throws. Whoever replaces the proposal must replace this entry too, as
// accept_proposal does, or the old copy's hashes would answer for the new one.
const Node::HeldHashes& Node::held_hashes(uint32_t r) {
  auto it = proposal_hashes.find(r);
  if (it == proposal_hashes.end()) it = proposal_hashes.emplace(r, hashes_of(proposals.at(r).block)).first;
  return it->second;
}

bool Node::is_valid_held(uint32_t r) {
  const HeldHashes& h = held_hashes(r);
  return is_valid(proposals.at(r).block, h.body_key, &h.txs);
}

// Answers from the memo if this body key was judged before, otherwise applies the block to a copy
// of the node's state. The key does not cover that state, so a verdict stands only for the state
// it was reached on. `key` and `hashes` must belong to this very block.
bool Node::is_valid(const Block& block, const Hash& key, const types::TxHashes* hashes) {
  if (auto it = validity.find(key); it != validity.end()) return it->second;
  const std::string hh = hex::encode(block.header.hash());
  // Settled from the hashes before the costly clone. This refusal is not put in the memo, so
  // asking again repeats the check.
  if (hashes ? has_duplicate_items(block, *hashes) : has_duplicate_items(block)) {
    log(LogLevel::warn, fmt::format("block {} repeats a transaction or evidence item", hh));
    return false;
  }
  State copy = state.clone();
  bool verdict = true;
  // A peer's block must never end this node: a fault while applying it makes
  // the block invalid like any other failure.
  try {
    // The clock check is off, so the verdict does not depend on when this node happens to look.
    Status s = ledger_.apply_block_verified(copy, block, false, pools_.pre_verified(), hashes);
    if (!s.ok()) {
      log(LogLevel::warn, fmt::format("invalid block {} proposed: {}", hh, s.error().message()));
      verdict = false;
    }
  } catch (const InternalFault& f) {
    log(LogLevel::warn,
        fmt::format("invalid block {} proposed: internal fault while applying it: {}", hh, f.what()));
    verdict = false;
  }
  // Failures are remembered as well, so a bad block is applied only once; the resulting state is
  // kept only for a good one.
  validity[key] = verdict;
  if (verdict) keep_state(key, std::move(copy));
  return verdict;
}

// Stores the state after the block beside the height, parent hash, parent time and root of the
// state it started from, which take_kept_state compares later. When the list is full the oldest
// entry goes first.
void Node::keep_state(const Hash& key, State post) {
  if (!ledger_.ignores_clock_check()) return;
  if (kept_states.size() >= kMaxKeptStates) kept_states.erase(kept_states.begin());
  kept_states.push_back(KeptState{key, state.height, state.last_block_hash, state.last_timestamp_ms,
                                  state.root(), std::move(post)});
}

// Marks the held proposal of round `r` valid without applying it. The caller vouches that `post`
// is what applying that block to the current state gives.
void Node::keep_built(uint32_t r, State post) {
  const HeldHashes& held = held_hashes(r);
  const Hash& key = held.body_key;
  // Only where the check's state may stand for it (see keep_state), and
  // never over a verdict already reached.
  if (!ledger_.ignores_clock_check() || validity.contains(key) ||
      has_duplicate_items(proposals.at(r).block, held.txs))
    return;
  validity[key] = true;
  keep_state(key, std::move(post));
}

// Hands out a kept state at most once, and only if the node's state still matches the one the
// block was applied to. Entries made from another state are passed over, not removed.
std::optional<State> Node::take_kept_state(const Hash& key) {
  for (auto it = kept_states.begin(); it != kept_states.end(); ++it) {
    if (it->key != key) continue;
    if (it->height != state.height || it->parent != state.last_block_hash ||
        it->parent_time_ms != state.last_timestamp_ms || it->root != state.root())
      continue;
    State post = std::move(it->post);
    kept_states.erase(it);
    return post;
  }
  return std::nullopt;
}

namespace {

// Used where the signer's key is not known, so that the exact length cannot be told.
bool is_known_sig_length(size_t n) {
  for (Alg a : Alg::kAll)
    if (a.signature_size() == n) return true;
  return false;
}

// Compares names and lengths with the validators in `s`; no signature is verified here.
Checked<void> check_commit_sigs(const State& s, const types::Commit& c) {
  for (const types::CommitSig& cs : c.sigs) {
    const ValidatorInfo* v = s.content.validators.find(cs.validator);
    if (!v) return refuse("commit names an unknown validator");
    if (cs.sig.size() != v->alg.signature_size()) return refuse("commit signature has the wrong length");
  }
  return {};
}

// A first look by sizes and names alone, made before the leader's signature is verified.
Checked<void> check_structure(const State& s, const Block& b) {
  for (const types::Tx& tx : b.txs) {
    if (tx.sig.size() != tx.alg.signature_size()) return refuse("transaction signature has the wrong length");
    // An empty public key passes, as the field may be left out.
    if (!tx.pubkey.empty() && tx.pubkey.size() != tx.alg.public_key_size())
      return refuse("transaction public key has the wrong length");
    if (!tx.sponsor) {
      if (!tx.sponsor_sig.empty()) return refuse("sponsor signature without a sponsor");
    } else {
      const types::Account* acc = s.content.accounts.find(*tx.sponsor);
      // A sponsor whose account has a key must match that key's algorithm; with no account or no
      // key, the length of any known algorithm will do.
      const bool ok = acc && acc->key ? tx.sponsor_sig.size() == acc->key->alg.signature_size()
                                      : is_known_sig_length(tx.sponsor_sig.size());
      if (!ok) return refuse("sponsor signature has the wrong length");
    }
  }
  for (const types::Evidence& ev : b.evidence) {
    for (const types::Vote* v : {&ev.vote_a, &ev.vote_b}) {
      const ValidatorInfo* info = s.content.validators.find(v->validator);
      if (!info) return refuse("evidence names an unknown validator");
      if (v->sig.size() != info->alg.signature_size())
        return refuse("evidence signature has the wrong length");
    }
  }
  if (b.last_commit) {
    if (auto r = check_commit_sigs(s, *b.last_commit); !r.ok()) return r;
  }
  for (const types::Commit& c : b.late_commits) {
    if (auto r = check_commit_sigs(s, c); !r.ok()) return r;
  }
  return {};
}

}  // namespace

// Runs the checks from cheap to costly and stores the proposal only after the last one. A first
// copy is stored without being applied; only a replacement must prove valid here.
Checked<void> Node::accept_proposal(const Proposal& p) {
  const uint32_t r = p.round;
  // In round 5 proposals up to round 6 pass. At the largest round the sum would wrap to 0 and shut
  // out nearly every round, so the window stays put.
  const uint32_t window = round == std::numeric_limits<uint32_t>::max() ? round : round + 1;
  if (r > window) return refuse("proposal for a round too far ahead");

  const types::BlockHeader& h = p.block.header;
  const Hash hh = h.hash();
  // The hashes of this copy, computed at most once, and only when needed.
  std::optional<HeldHashes> mine;
  auto my_hashes = [&]() -> const HeldHashes& {
    if (!mine) mine = hashes_of(p.block);
    return *mine;
  };
  bool replacement = false;
  if (auto it = proposals.find(r); it != proposals.end()) {
    const Proposal& stored = it->second;
    if (stored.block.header.hash() != hh || stored.pol_round != p.pol_round)
      return refuse("duplicate proposal");
    // Every peer relays the proposal: most copies are the very same block,
    // which a comparison settles far more cheaply than hashing the copy.
    if (stored.block == p.block || held_body_key(r) == my_hashes().body_key)
      return refuse("duplicate proposal");
    // Charged before the costly validity check and not given back if the new copy fails later,
    // which bounds that work per round.
    uint32_t& count = replacements[r];
    if (count >= kMaxReplacements) return refuse("duplicate proposal (replacement budget used)");
    ++count;
    // A held copy that is valid is never displaced.
    if (is_valid_held(r)) return refuse("duplicate proposal");
    replacement = true;
  }
  if (h.height != p.height) return refuse("height mismatch");
  if (auto s = check_structure(state, p.block); !s.ok()) return s;
  // Round 3 allows -1 to 2, round 0 only -1. Widening `r` to a signed type keeps -1 from comparing
  // as a huge number.
  if (p.pol_round < -1 || p.pol_round >= int64_t{r}) return refuse("proof-of-lock round out of range");

  const std::optional<Address> lead = leader(h.height, r);
  if (!lead) return bad_signature("proposal not signed by the round leader");
  // With a proof-of-lock round the block may come from an earlier round, whose leader it names, so
  // the proposer is compared only without one.
  if (p.pol_round == -1 && h.proposer != *lead)
    return refuse("block names a proposer other than the round leader");
  const ValidatorInfo* info = state.content.validators.find(*lead);
  // The signature covers the header hash but not the signatures inside the block, so differing
  // copies can all carry a good leader signature; hence the replacement path.
  const Bytes msg =
      types::proposal_sign_bytes(state.chain_id, state.genesis_hash, h.height, r, p.pol_round, hh);
  if (!info || !crypto::verify(info->alg, info->pubkey, msg, p.sig))
    return bad_signature("proposal not signed by the round leader");
  // Hashing the whole block waits for the leader's signature, so that a
  // copy from anyone else costs no more than its signature check.
  if (has_duplicate_items(p.block, my_hashes().txs))
    return refuse("block repeats a transaction or evidence item");

  if (replacement) {
    // `mine` is set by now, since the duplicate check above called my_hashes.
    if (!is_valid(p.block, mine->body_key, &mine->txs))
      return refuse("the other copy of this proposal is invalid too");
    log(LogLevel::warn,
        fmt::format("replacing a tampered copy of the round {} proposal {}", r, short_hex(hh)));
  }
  // Only a fresh block's time says anything about the clocks: a re-proposed one may be old, and a
  // replacement repeats a header already seen.
  if (p.pol_round == -1 && !replacement)
    if (auto skew = clock_skew.see(h.timestamp_ms, env_.now_ms(), env_.mono_ms())) log(LogLevel::warn, *skew);
  Proposal copy = p;
  copy.height = h.height;
  // The proposal and its hashes are written together, so held_hashes never pairs one copy with
  // another's hashes.
  proposals[r] = std::move(copy);
  proposal_hashes.insert_or_assign(r, std::move(*mine));
  return {};
}

}  // namespace qvl::node
