/*
 * Turns the value bytes of a ledger leaf into a record by moving one Dec cursor from front to
 * back. The order of the reads is the format: fields carry no tags, so a read that is moved, added
 * or dropped shifts the ones after it. Optional parts follow a presence flag and lists follow a
 * count. The first read that fails ends the decode with its error, so a half-filled record never
 * reaches the caller.
 */
#include "light/leaves.h"

#include "crypto/dec.h"
#include "json/scan.h"

namespace qvl::light {

namespace {

Result<Alg> alg_of(Dec& d) {
  QVL_ASSIGN(uint8_t id, d.u8());
  return Alg::from_id(id);
}

// Judges the text only after a complete read, so a text cut short fails with Dec's own message and
// not as bad UTF-8.
Result<std::string> utf8_text(Dec& d) {
  QVL_ASSIGN(std::string s, d.str());
  if (!json::scan::valid_utf8(s)) return Error("bad utf-8");
  return s;
}

// Works on the caller's cursor and leaves it just past inactivity_ms, where decode_account reads
// on. It must not call d.end(), because more account fields follow.
Result<types::Safety> decode_safety(Dec& d) {
  types::Safety s;
  QVL_ASSIGN(const uint32_t guardians, d.count());
  // The list grows by one decoded entry at a time, so its memory follows the bytes present and not
  // the count claimed.
  for (uint32_t i = 0; i < guardians; ++i) {
    QVL_ASSIGN(Address g, d.addr());
    s.guardians.push_back(g);
  }
  QVL_ASSIGN(s.threshold, d.u32());
  QVL_ASSIGN(s.recovery_delay_ms, d.u64());
  QVL_ASSIGN(s.vault_limit, d.u64());
  QVL_ASSIGN(s.vault_delay_ms, d.u64());
  QVL_ASSIGN(const bool has_canceller, d.presence());
  if (has_canceller) {
    QVL_ASSIGN(Address c, d.addr());
    s.canceller = c;
  }
  QVL_ASSIGN(const uint32_t heirs, d.count());
  for (uint32_t i = 0; i < heirs; ++i) {
    types::Heir h;
    QVL_ASSIGN(h.address, d.addr());
    QVL_ASSIGN(h.share_bps, d.u64());
    s.heirs.push_back(h);
  }
  QVL_ASSIGN(s.inactivity_ms, d.u64());
  return s;
}

}  // namespace

Result<types::Account> decode_account(ByteView leaf) {
  Dec d(leaf);
  types::Account a;
  QVL_ASSIGN(a.balance, d.u64());
  QVL_ASSIGN(a.nonce, d.u64());
  QVL_ASSIGN(const bool has_key, d.presence());
  if (has_key) {
    QVL_ASSIGN(Alg alg, alg_of(d));
    QVL_ASSIGN(Bytes pk, d.bytes());
    a.key = types::AccountKey{alg, std::move(pk)};
  }
  // One flag covers the whole block: when it is clear, none of the block's bytes are there and
  // last_active_ms comes next.
  QVL_ASSIGN(const bool has_safety, d.presence());
  if (has_safety) {
    QVL_ASSIGN(types::Safety s, decode_safety(d));
    a.safety = std::move(s);
  }
  QVL_ASSIGN(a.last_active_ms, d.u64());
  QVL_ASSIGN(a.window_start_ms, d.u64());
  QVL_ASSIGN(a.window_spent, d.u64());
  QVL_ASSIGN(const bool has_vesting, d.presence());
  if (has_vesting) {
    types::Vesting v;
    QVL_ASSIGN(v.total, d.u64());
    QVL_ASSIGN(v.start_ms, d.u64());
    QVL_ASSIGN(v.duration_ms, d.u64());
    a.vesting = v;
  }
  QVL_ASSIGN(const bool has_name, d.presence());
  if (has_name) {
    QVL_ASSIGN(std::string n, utf8_text(d));
    a.name = std::move(n);
  }
  QVL_TRY(d.end());
  return a;
}

// nested_root also decodes through here to reach delegations_root, so a leaf that fails on any
// field stops proofs about its delegations too.
Result<ValidatorState> ValidatorState::decode(ByteView leaf) {
  Dec d(leaf);
  ValidatorState v;
  QVL_ASSIGN(v.alg, alg_of(d));
  QVL_ASSIGN(v.pubkey, d.bytes());
  QVL_ASSIGN(v.stake, d.u64());
  QVL_ASSIGN(v.jailed, d.boolean());
  QVL_ASSIGN(v.signed_blocks, d.u64());
  QVL_ASSIGN(v.since_height, d.u64());
  QVL_ASSIGN(v.rewards_earned, d.u64());
  QVL_ASSIGN(v.slashed, d.u64());
  QVL_ASSIGN(v.delegated, d.u64());
  QVL_ASSIGN(v.delegator_shares, d.u128());
  QVL_ASSIGN(v.reward_index, d.u128());
  QVL_ASSIGN(v.reward_pool, d.u64());
  QVL_ASSIGN(v.commission_bps, d.u64());
  QVL_ASSIGN(const bool pending, d.presence());
  if (pending) {
    QVL_ASSIGN(const uint64_t bps, d.u64());
    QVL_ASSIGN(const uint64_t effective_ms, d.u64());
    // Rate first, time second, as in the leaf. Both are uint64_t, so a swap would compile
    // unnoticed.
    v.pending_commission = std::pair{bps, effective_ms};
  }
  QVL_ASSIGN(v.key_replaced_at, d.u64());
  QVL_ASSIGN(v.downtime_jailed, d.boolean());
  QVL_ASSIGN(v.window_expected, d.u64());
  QVL_ASSIGN(v.window_signed, d.u64());
  QVL_ASSIGN(v.signed_weight, d.u128());
  QVL_ASSIGN(v.delegations_root, d.hash32());
  QVL_TRY(d.end());
  return v;
}

Result<AssetState> AssetState::decode(ByteView leaf) {
  Dec d(leaf);
  AssetState a;
  QVL_ASSIGN(a.issuer, d.addr());
  QVL_ASSIGN(a.name, utf8_text(d));
  QVL_ASSIGN(a.symbol, utf8_text(d));
  QVL_ASSIGN(a.decimals, d.u8());
  QVL_ASSIGN(a.url, utf8_text(d));
  QVL_ASSIGN(a.freeze, d.boolean());
  QVL_ASSIGN(a.clawback, d.boolean());
  // The leaf holds no count for these: the array's size alone fixes the read at 8 × 8 = 64 bytes.
  for (uint64_t& c : a.counters) {
    QVL_ASSIGN(c, d.u64());
  }
  // Both roots have the same type and length, so reading them in the wrong order would still
  // decode, and nested_root would then check balances against the frozen holders' tree.
  QVL_ASSIGN(a.balances_root, d.hash32());
  QVL_ASSIGN(a.frozen_root, d.hash32());
  QVL_TRY(d.end());
  return a;
}

// Each field has a fixed size: 33 + 33 + 8 + 32 + 8 + 8 + 8 = 130 bytes. A leaf of 129 bytes fails
// at created_height, one of 131 at d.end().
Result<HtlcState> HtlcState::decode(ByteView leaf) {
  Dec d(leaf);
  HtlcState h;
  QVL_ASSIGN(h.sender, d.addr());
  QVL_ASSIGN(h.recipient, d.addr());
  QVL_ASSIGN(h.amount, d.u64());
  QVL_ASSIGN(h.hash_sha256, d.hash32());
  QVL_ASSIGN(h.timeout_ms, d.u64());
  QVL_ASSIGN(h.created_ms, d.u64());
  QVL_ASSIGN(h.created_height, d.u64());
  QVL_TRY(d.end());
  return h;
}

}  // namespace qvl::light
