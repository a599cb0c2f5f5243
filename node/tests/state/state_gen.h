// Synthetic ledger states for tests and benchmarks.
//
// make_state(n_accounts, full) builds, in a few seconds for 10^6 accounts,
// a State whose supply invariant holds: n accounts with balances (the first
// ones with keys, safety settings, vesting and names when `full`), and with
// `full` every other record kind as well: validators (one with delegations
// and a pending commission, one jailed), unbonding entries, delayed actions
// of all ten kinds, recoveries, cool-downs, two assets with holders, a
// frozen holder and units held by delayed actions, contracts, names,
// signing records, faults and punished entries. Deterministic: the same
// arguments give the same state and root.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "crypto/address.h"
#include "genesis/genesis.h"
#include "state/state.h"

namespace qvl::testgen {

// Steps the caller's state and returns a scrambled copy of it, so repeated calls on one variable
// give a sequence. The arithmetic wraps at 64 bits by design. Changing a constant changes the
// addresses, hashes and keys made below, and with them the root of each generated state.
inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A well-formed ML-DSA-65-tagged address from a number (not from a key).
inline Address addr(uint64_t i) {
  Address a;
  a.bytes[0] = 2;
  // The multiplier is odd, so different numbers give different seeds. The scrambling is one to one
  // as well, so their first words differ and two numbers cannot share an address.
  uint64_t s = i * 0x100000001b3ULL + 7;
  for (int w = 0; w < 4; ++w) {
    const uint64_t v = splitmix(s);
    // Bytes go in lowest first after the tag; the last word ends at index 1 + 24 + 7 = 32, which
    // fills the 33 bytes.
    for (int b = 0; b < 8; ++b) a.bytes[1 + 8 * w + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return a;
}

// Same scheme as addr but seeded with the number itself and without a tag byte, so hash_of(1) is
// unrelated to addr(1).
inline Hash hash_of(uint64_t i) {
  Hash h{};
  uint64_t s = i;
  for (int w = 0; w < 4; ++w) {
    const uint64_t v = splitmix(s);
    for (int b = 0; b < 8; ++b) h[8 * w + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return h;
}

// Spends one step per byte and keeps its low 8 bits. The result has the right length for a key but
// no matching secret, so nothing can be signed for it.
inline Bytes key_bytes(size_t n, uint64_t seed) {
  Bytes k(n);
  uint64_t s = seed;
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(splitmix(s));
  return k;
}

// Times are in milliseconds: an epoch is one hour and unbonding takes one day. Parameters not set
// here keep their defaults.
inline ChainParams params() {
  ChainParams p;
  p.block_time_ms = 1000;
  p.epoch_ms = 3'600'000;
  p.unbonding_ms = 86'400'000;
  p.heartbeat_ms = 5000;
  p.r_min = 1000;
  return p;
}

// Each table is filled as an ordered map and handed over whole, while held adds up the coins
// placed outside the reserve. A new record that carries coins must be added to held as well, or
// the supply no longer balances. With full set, names point to accounts 3, 7 and 8, so n_accounts
// should be at least 9 for those to exist.
inline State make_state(size_t n_accounts, bool full = true) {
  State s;
  s.chain_id = "qvl-synthetic";
  s.genesis_hash = hash_of(1);
  s.genesis_time_ms = 1'750'000'000'000ULL;
  s.params = params();
  s.height = 1234;
  s.last_block_hash = hash_of(2);
  s.last_timestamp_ms = s.genesis_time_ms + 1'234'000;
  Content& c = s.content;
  uint64_t held = 0;  // coins outside the reserve

  std::map<Address, types::Account> accounts;
  for (size_t i = 0; i < n_accounts; ++i) {
    types::Account a;
    // Balances run from 1000 to 1976 and then repeat; account 977 has 1000 again.
    a.balance = 1000 + i % 977;
    a.nonce = i % 13;
    if (full && i < 8) {
      a.key = types::AccountKey{Alg::SlhDsaSha2_128s, key_bytes(32, i)};
      if (i == 1) {
        types::Safety sf;
        sf.guardians = {addr(900), addr(901)};
        sf.threshold = 2;
        sf.recovery_delay_ms = 86'400'000;
        sf.vault_limit = 5000;
        sf.vault_delay_ms = 3'600'000;
        sf.canceller = addr(902);
        // The two shares add up to 10000.
        sf.heirs = {types::Heir{addr(903), 6000}, types::Heir{addr(904), 4000}};
        sf.inactivity_ms = 1'000'000'000;
        a.safety = sf;
      }
      if (i == 2) {
        a.vesting = types::Vesting{500, s.genesis_time_ms, 1'000'000};
      }
      if (i == 3) a.name = "alice";
      if (i == 4) a.name = "";
    }
    // Must come before the account is moved into the map on the next line.
    held += a.balance;
    accounts.emplace(addr(i), std::move(a));
  }
  c.accounts = Accounts::from_map(std::move(accounts));
  // Stands for a state without delayed actions; the full branch replaces it once its ids are given
  // out.
  c.next_pending_id = 1;
  c.base_fee = 10;
  c.epoch_seed = hash_of(3);

  if (full) {
    // Validators.
    std::map<Address, ValidatorInfo> vals;
    for (uint64_t v = 0; v < 3; ++v) {
      ValidatorInfo info;
      info.alg = v == 0 ? Alg::MlDsa65 : Alg::SlhDsaSha2_128s;
      info.pubkey = key_bytes(info.alg.public_key_size(), 100 + v);
      // Stakes are one, two and three million for validators 1000, 1001 and 1002.
      info.stake = 1'000'000 * (v + 1);
      info.signed_blocks = 10 + v;
      info.rewards_earned = 77;
      if (v == 0) {
        std::map<Address, Delegation> ds;
        // 2^70 shares do not fit in 64 bits, so the wide fields are really exercised.
        ds.emplace(addr(10), Delegation{u128{1} << 70, u128{5} << 64, 3});
        ds.emplace(addr(11), Delegation{1000, u128{5} << 64, 0});
        info.delegators = Delegations::from_map(std::move(ds));
        // Has to equal the sum of the shares in the two delegations above.
        info.delegator_shares = (u128{1} << 70) + 1000;
        info.delegated = 5000;
        info.reward_index = u128{5} << 64;
        info.reward_pool = 40;
        info.pending_commission = PendingCommission{700, s.last_timestamp_ms + 10};
        info.commission_bps = 500;
        info.signed_weight = (u128{1} << 66) + 9;
      }
      if (v == 1) {
        info.jailed = true;
        info.downtime_jailed = true;
        info.window_expected = 5;
        info.window_signed = 1;
      }
      // Over the three validators this adds 6,000,000 + 5,000 + 40. The rewards_earned figure is
      // left out of the sum.
      held += info.stake + info.delegated + info.reward_pool;
      vals.emplace(addr(1000 + v), std::move(info));
    }
    c.validators = Validators::from_map(std::move(vals));
    // Weight is stake plus delegated coins, so validator 1000 has 1,000,000 + 5,000. Validator
    // 1001 is jailed and does not appear.
    c.active = {{addr(1002), 3'000'000}, {addr(1000), 1'005'000}};
    c.prev_active = {{addr(1000), 1'005'000}, {addr(1002), 3'000'000}};
    c.schedule = {addr(1002), addr(1000), addr(1002)};

    // Unbonding: ids 2, 9, 10 with next_id 11, one of amount 0.
    std::map<uint64_t, Unbonding> ub;
    ub.emplace(2, Unbonding{addr(20), 300, s.last_timestamp_ms + 5, std::nullopt, 0});
    ub.emplace(9, Unbonding{addr(21), 0, s.last_timestamp_ms + 6, addr(1000), 3});
    ub.emplace(10, Unbonding{addr(22), 200, s.last_timestamp_ms + 7, addr(1000), 0});
    // The sum of the three amounts above: 300 + 0 + 200.
    held += 500;
    c.unbonding = UnbondingQueue::from_parts(11, std::move(ub));

    // Delayed actions of all ten kinds.
    std::map<uint64_t, Pending> pd;
    types::Safety sf;
    sf.guardians = {addr(905)};
    sf.threshold = 1;
    const uint64_t at = s.last_timestamp_ms + 100;
    // UpdateAsset appears twice, once without an allowance and once with an allowance of 0, since
    // the two are encoded differently.
    std::vector<PendingAction> acts = {
        pending::Transfer{addr(30), 11},
        pending::SetSafety{sf},
        pending::AssetTransfer{1, addr(31), 300},
        pending::HtlcLock{addr(32), 13, hash_of(4), at + 1'000'000},
        pending::Bond{14},
        pending::Delegate{addr(1000), 15},
        pending::Mint{1, addr(33), 1000},
        pending::Burn{1, 50},
        pending::UpdateAsset{2, true, false, std::nullopt},
        pending::Unfreeze{2, addr(34)},
        pending::UpdateAsset{2, false, true, 0},
    };
    uint64_t id = 2;
    for (auto& a : acts) {
      // Read before the action is moved into the map below.
      held += held_coins(a);
      pd.emplace(id, Pending{addr(id % 4), at + id, std::move(a)});
      // The eleven actions get ids 2 and then 9 to 18, which leaves a gap and crosses from one
      // digit to two. The loop ends with 19, the next free id.
      id = id == 2 ? 9 : id + 1;
    }
    c.pending = PendingMap::from_map(std::move(pd));
    c.next_pending_id = id;

    // Recoveries and cool-downs.
    std::map<Address, Recovery> rec;
    rec.emplace(
        addr(1),
        Recovery{types::AccountKey{Alg::SlhDsaSha2_128s, key_bytes(32, 50)}, {addr(900)}, std::nullopt});
    // This recovery has both approvals and a time set, while the one for account 1 has one
    // approval and no time.
    rec.emplace(
        addr(5),
        Recovery{types::AccountKey{Alg::SlhDsaSha2_128s, key_bytes(32, 51)}, {addr(900), addr(901)}, at});
    c.recoveries = Recoveries::from_map(std::move(rec));
    std::map<Address, RecoveryCooldown> cd;
    cd.emplace(addr(1), RecoveryCooldown{at + 5, {addr(901)}});
    cd.emplace(addr(6), RecoveryCooldown{at + 6, {}});
    c.recovery_cooldowns = RecoveryCooldowns::from_map(std::move(cd));

    // Assets: 1 holds 700 in balances + 300 in a delayed transfer + 50 in a
    // delayed burn; 2 has a frozen holder.
    std::map<uint64_t, Asset> as;
    {
      Asset a;
      a.issuer = addr(0);
      a.meta = types::AssetMeta{"Gold", "GLD", 2, "https://example.org/g\u00e9"};
      a.powers = types::AssetPowers{true, true};
      std::map<Address, uint64_t> b{{addr(40), 400}, {addr(41), 300}};
      a.balances = AssetBalances::from_map(std::move(b));
      // 700 + 300 + 50 from the places listed above, which also equals minted less burned, 1100 -
      // 50. The delayed mint of 1000 units is not counted, as it has not run yet.
      a.supply = 1050;
      a.minted = 1100;
      a.burned = 50;
      a.created_height = 7;
      a.mint_allowance = 1000;
      a.mint_spent = 10;
      a.mint_spent_ms = at;
      as.emplace(1, std::move(a));
    }
    {
      Asset a;
      a.issuer = addr(1);
      a.meta = types::AssetMeta{"Silver", "SLV", 0, ""};
      a.powers = types::AssetPowers{true, false};
      std::map<Address, uint64_t> b{{addr(42), 9}};
      a.balances = AssetBalances::from_map(std::move(b));
      // Freezing does not take the 9 units away, so they still count in the supply.
      a.frozen = FrozenHolders::from_keys(std::vector<Address>{addr(42)});
      a.supply = 9;
      a.minted = 9;
      a.created_height = 8;
      as.emplace(2, std::move(a));
    }
    c.assets = Assets::from_map(std::move(as));

    std::map<uint64_t, Htlc> hs;
    hs.emplace(3, Htlc{addr(50), addr(51), 600, hash_of(5), at + 700'000, at, 9});
    hs.emplace(4, Htlc{addr(51), addr(50), 400, hash_of(6), at + 800'000, at, 9});
    // The two locked amounts, 600 + 400.
    held += 1000;
    c.htlcs = Htlcs::from_map(std::move(hs));
    c.last_htlc_id = 4;

    std::map<std::string, Address> names{{"alice", addr(3)}, {"bob", addr(7)}, {"z\u00fcrich", addr(8)}};
    c.names = Names::from_map(std::move(names));

    // The total of 4,005,000 is the sum of the two weights in prev_active, and both of those
    // validators signed.
    c.signing.push_back(
        SigningRecord{1233, 0, hash_of(7), 100, 4'005'000, c.prev_active, {addr(1002), addr(1000)}});
    c.signing.push_back(SigningRecord{1234, 1, hash_of(8), 0, 0, {}, {}});
    // The total here also counts the jailed validator: 1,005,000 + 2,000,000 + 3,000,000.
    c.recent_faults.push_back(Fault{addr(1001), s.last_timestamp_ms - 10, 1200, 2'000'000, 6'005'000, 500});
    c.punished.insert(Punished{addr(1001), 1200, 0, types::VoteType::Precommit});
    // Differs from the entry above in the vote type alone, so the set has to keep both.
    c.punished.insert(Punished{addr(1001), 1200, 0, types::VoteType::Prevote});
    c.total_issued = 123;
    c.total_fees_to_reserve = 45;
    c.epoch = 2;
  }
  // Comes last because the reserve is whatever held leaves of the cap. The sum in held must not
  // exceed the cap, or the subtraction would wrap.
  c.reserve = kSupplyCap - held;
  return s;
}

}  // namespace qvl::testgen
