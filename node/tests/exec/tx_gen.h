// Seeded generation of signed transactions of all 26 kinds, valid and not,
// against a populated ledger: for property tests, fuzzing, and later the
// tests and benchmarks of blocks, the pool and the network.
//
//   txgen::World w = txgen::make_world({.actors = 24, .seed = 7});
//   txgen::TxGen gen(w, 99);
//   for (...) { types::Tx tx = gen.next(w.state, now); ... }
//
// World: actors with deterministic ML-DSA-44 keys (from the seed, so roots
// repeat across processes), a genesis with four validators and funded
// accounts (two with vesting), then a fixed setup script run through
// check_tx and execute_tx: names, new validators and delegations, assets with
// holders and a frozen holder, open contracts, vaults, guardians, heirs and
// delayed actions. Everything is deterministic given the options.
//
// TxGen draws a kind uniformly, fills it mostly from what the state holds
// (existing validators, assets, contracts, delayed actions, names, the
// preimages of its own locks) and sometimes with values that break one rule
// (zero amounts, self targets, unknown ids, over-long texts), and now and
// then spoils the envelope (nonce, fee rate, chain, version, signature,
// sponsor). Signing is deterministic (ML-DSA with zero randomness), so a
// seed gives the same transactions byte for byte: block hashes, which the
// ledger records, cover the signatures through the witness root.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/alg.h"
#include "crypto/keccak.h"
#include "crypto/keypair.h"
#include "crypto/mldsa.h"
#include "crypto/sha256.h"
#include "exec/check_tx.h"
#include "exec/execute_tx.h"
#include "genesis/genesis.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/fault.h"

namespace qvl::txgen {

// splitmix64: a small, fast, well-mixed generator.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(uint64_t percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  uint64_t s_;
};

// The ML-DSA-44 key pair determined by a number.
inline KeyPair seeded_key(uint64_t n) {
  crypto::mldsa::Seed xi{};
  Rng r(n * 0x2545f4914f6cdd1dULL + 1);
  for (size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<uint8_t>(r.next());
  crypto::mldsa::Keys k = crypto::mldsa::keygen_internal(crypto::mldsa::ParamSet::MlDsa44, xi);
  KeyPair kp;
  kp.alg = Alg::MlDsa44;
  kp.public_key = std::move(k.public_key);
  kp.secret_key.assign(k.secret_key.begin(), k.secret_key.end());
  secure_wipe(k.secret_key.data(), k.secret_key.size());
  return kp;
}

struct Options {
  size_t actors = 24;  // at least 24
  uint64_t seed = 1;   // chooses the keys
  bool setup = true;   // run the setup script after the genesis
  // Start from this state instead of a genesis (a large synthetic one, say):
  // the actors are added to it as the genesis would add them, their coins
  // taken from its reserve.
  const State* base = nullptr;
};

inline constexpr uint64_t kGenesisTime = 1'750'000'000'000ULL;
inline constexpr uint64_t kDay = 86'400'000;

struct World {
  State state;
  std::vector<KeyPair> keys;  // actor i signs with keys[i]
  std::vector<Address> actors;
  uint64_t now = kGenesisTime;     // the time of the last setup transaction
  std::map<Hash, Hash> preimages;  // hash lock -> preimage, of the locks made here
  // Made by the setup script: the three assets (both powers, none, a mint
  // allowance) and the two contracts (claimable for a day, refundable after
  // ten minutes).
  uint64_t gold = 0, plain = 0, metered = 0;
  uint64_t htlc_claimable = 0, htlc_refundable = 0;

  size_t index_of(const Address& a) const {
    for (size_t i = 0; i < actors.size(); ++i)
      if (actors[i] == a) return i;
    return SIZE_MAX;
  }
};

inline Genesis world_genesis(const std::vector<KeyPair>& keys) {
  Genesis g;
  g.chain_id = "qvl-gen";
  g.genesis_time_ms = kGenesisTime;
  g.params.block_time_ms = 1000;
  g.params.epoch_ms = 3'600'000;
  g.params.unbonding_ms = 7 * kDay;
  g.params.heartbeat_ms = 5000;
  g.params.r_min = 100'000'000;
  g.params.downtime_window = 100;
  for (size_t v = 0; v < 4; ++v)
    g.validators.push_back(GenesisValidator{"v" + std::to_string(v), keys[v].alg, keys[v].public_key,
                                            10'000'000'000ULL * (v + 1)});
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i == 14 || i == 15) continue;  // vesting only
    g.accounts.push_back(GenesisAccount{keys[i].address(), 1'000'000'000'000ULL + 1000 * i, ""});
  }
  g.vesting.push_back(GenesisVesting{keys[14].address(), 500'000'000'000ULL, kGenesisTime, 30 * kDay, ""});
  g.vesting.push_back(GenesisVesting{keys[15].address(), 500'000'000'000ULL, kGenesisTime + kDay, kDay, ""});
  return g;
}

// While one of these lives, sign_fixed remembers the signatures it makes
// and gives a remembered one back for the same key and message. A test that
// runs one seed twice, to show that the run repeats, signs the same
// messages with the same keys in both runs; signing is deterministic, so
// the second run gets the same bytes without signing them again (signing
// itself is tested in crypto). At most one lives at a time; sign_fixed may
// be called from any thread meanwhile. Scoped to the test that makes it, so
// that long runs and benchmarks do not keep every signature they made.
class SignatureMemo {
 public:
  SignatureMemo() {
    if (active_.exchange(this) != nullptr) fault("a SignatureMemo is already active");
  }
  ~SignatureMemo() { active_.store(nullptr); }
  SignatureMemo(const SignatureMemo&) = delete;
  SignatureMemo& operator=(const SignatureMemo&) = delete;

  static SignatureMemo* active() { return active_.load(); }
  // The digest that stands for a key and a message.
  static Hash id(const KeyPair& k, ByteView message) {
    crypto::Sha3_256 h;
    const uint64_t n = k.secret_key.size();
    h.update(ByteView(reinterpret_cast<const uint8_t*>(&n), sizeof n));
    h.update(k.secret_key);
    h.update(message);
    return h.finish();
  }
  std::optional<Bytes> find(const Hash& id) {
    std::lock_guard lock(mu_);
    auto it = sigs_.find(id);
    if (it == sigs_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const Hash& id, const Bytes& sig) {
    std::lock_guard lock(mu_);
    sigs_.emplace(id, sig);
  }

 private:
  static inline std::atomic<SignatureMemo*> active_{nullptr};
  std::mutex mu_;
  std::map<Hash, Bytes> sigs_;
};

// The deterministic ML-DSA-44 signature of a message under the system's
// signature context.
inline Bytes sign_fixed(const KeyPair& k, ByteView message) {
  SignatureMemo* memo = SignatureMemo::active();
  Hash id{};
  if (memo != nullptr) {
    id = SignatureMemo::id(k, message);
    if (auto sig = memo->find(id)) return std::move(*sig);
  }
  auto sig = crypto::mldsa::sign_deterministic(crypto::mldsa::ParamSet::MlDsa44, k.secret_key, message,
                                               as_bytes(kSignatureContext));
  if (!sig.ok()) fault("generator signing failed: " + sig.error().message());
  if (memo != nullptr) memo->keep(id, *sig);
  return std::move(*sig);
}

// Signs a transaction of actor `k` (attaching the key when the chain has
// none), optionally sponsored by actor `sponsor`, as Tx::sign and
// Tx::sponsor_sign do but deterministically.
inline types::Tx sign_as(const World& w, const State& s, types::Tx tx, size_t k,
                         std::optional<size_t> sponsor = std::nullopt) {
  const types::Account* a = s.content.accounts.find(tx.from);
  if (sponsor) tx.sponsor = w.actors[*sponsor];
  tx.alg = w.keys[k].alg;
  if (a == nullptr || !a->key) {
    tx.pubkey = w.keys[k].public_key;
  } else {
    tx.pubkey.clear();
  }
  tx.sig = sign_fixed(w.keys[k], tx.signing_bytes(s.genesis_hash));
  if (sponsor) tx.sponsor_sig = sign_fixed(w.keys[*sponsor], tx.sponsor_sign_bytes(s.genesis_hash));
  return tx;
}

inline types::Tx make_tx(const World& w, const State& s, size_t k, types::TxKind kind) {
  const types::Account* a = s.content.accounts.find(w.actors[k]);
  types::Tx tx = types::Tx::make(s.chain_id, w.actors[k], a ? a->nonce : 0, std::move(kind),
                                 s.content.base_fee, Alg::MlDsa44);
  return sign_as(w, s, std::move(tx), k);
}

// Checks and executes one setup transaction; a refusal here is a broken
// script, an internal fault.
inline void setup_step(World& w, size_t k, types::TxKind kind) {
  w.now += 1000;
  const types::Tx tx = make_tx(w, w.state, k, std::move(kind));
  Status r = exec::check_tx(w.state, tx, w.now);
  if (!r.ok()) fault("setup transaction of actor " + std::to_string(k) + " refused: " + r.error().message());
  Status e = exec::execute_tx(w.state, tx, w.actors[0], w.now);
  if (!e.ok()) fault("setup transaction failed: " + e.error().message());
  w.state.height += 1;
}

inline Hash lock_hash(World& w, uint64_t n) {
  Hash pre{};
  Rng r(n + 77);
  for (size_t i = 0; i < pre.size(); i += 8) {
    const uint64_t v = r.next();
    for (size_t b = 0; b < 8; ++b) pre[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  const Hash h = crypto::sha256(pre);
  w.preimages[h] = pre;
  return h;
}

// What from_genesis does with the genesis's validators, accounts and
// vesting, done on an existing state (coins from its reserve; the new
// validators join the active set).
inline void add_genesis_records(State& s, const Genesis& g) {
  Content& c = s.content;
  auto take = [&](uint64_t v) {
    if (c.reserve < v) fault("the base state's reserve cannot fund the actors");
    c.reserve -= v;
  };
  for (const GenesisAccount& a : g.accounts) {
    c.accounts.entry_or_default(a.address).balance += a.balance;
    take(a.balance);
  }
  for (const GenesisVesting& v : g.vesting) {
    types::Account& acct = c.accounts.entry_or_default(v.address);
    acct.balance += v.amount;
    acct.vesting = types::Vesting{v.amount, v.start_ms, v.duration_ms};
    take(v.amount);
  }
  for (const GenesisValidator& v : g.validators) {
    ValidatorInfo info;
    info.alg = v.alg;
    info.pubkey = v.pubkey;
    info.stake = v.stake;
    take(v.stake);
    c.validators.set(v.address(), std::move(info));
    c.accounts.entry_or_default(v.address()).key = types::AccountKey{v.alg, v.pubkey};
    c.active.push_back(ActiveValidator{v.address(), v.stake});
  }
}

inline World make_world(const Options& o = {}) {
  if (o.actors < 24) fault("a generated world needs at least 24 actors");
  World w;
  for (size_t i = 0; i < o.actors; ++i) w.keys.push_back(seeded_key(o.seed * 1'000'003 + i));
  for (const KeyPair& k : w.keys) w.actors.push_back(k.address());
  const Genesis g = world_genesis(w.keys);
  if (o.base) {
    w.state = o.base->clone();
    add_genesis_records(w.state, g);
    w.now = std::max(w.now, w.state.last_timestamp_ms);
  } else {
    auto s = State::from_genesis(g);
    if (!s.ok()) fault("generated genesis: " + s.error().message());
    w.state = std::move(*s);
  }
  if (!o.setup) return w;

  const auto& A = w.actors;
  // Names for the first ten actors.
  for (size_t i = 4; i < 14; ++i) setup_step(w, i, types::RegisterName{"actor" + std::to_string(i)});
  // Two new validators, delegations to old and new ones.
  setup_step(w, 4, types::Bond{300'000'000});
  setup_step(w, 5, types::Bond{200'000'000});
  for (size_t i = 6; i < 12; ++i) setup_step(w, i, types::Delegate{A[i % 6], 50'000'000 + 1000 * i});
  // Assets: 1 with both powers, 2 without, 3 with a mint allowance.
  auto last_asset = [&] { return *w.state.content.assets.last_key(); };
  setup_step(w, 6, types::IssueAsset{{"Gold", "GLD", 2, "https://gold.example"}, {true, true}, 0});
  w.gold = last_asset();
  setup_step(w, 7, types::IssueAsset{{"Plain", "PLN", 0, ""}, {false, false}, 0});
  w.plain = last_asset();
  setup_step(w, 8, types::IssueAsset{{"Metered", "MTR", 6, ""}, {true, false}, 5000});
  w.metered = last_asset();
  for (size_t i = 9; i < 16; ++i) setup_step(w, 6, types::Mint{w.gold, A[i], 10'000 + i});
  for (size_t i = 9; i < 13; ++i) setup_step(w, 7, types::Mint{w.plain, A[i], 500});
  setup_step(w, 8, types::Mint{w.metered, A[10], 4000});
  setup_step(w, 6, types::SetFrozen{w.gold, A[13], true});
  // Open contracts, one claimable for a day, one refundable soon.
  setup_step(w, 9, types::HtlcLock{A[10], 1'000'000, lock_hash(w, 1), w.now + 1001 + kDay});
  w.htlc_claimable = w.state.content.last_htlc_id;
  setup_step(w, 10, types::HtlcLock{A[11], 2'000'000, lock_hash(w, 2), w.now + 1001 + 600'000});
  w.htlc_refundable = w.state.content.last_htlc_id;
  // Safety: 12 a vault; 13 guardians 16, 17 (threshold 2), canceller 18,
  // heirs 19 and 20; 11 a vault with heirs and a short inactivity.
  {
    types::Safety v;
    v.vault_limit = 5'000'000;
    v.vault_delay_ms = 3'600'000;
    setup_step(w, 12, types::SetSafety{v});
    types::Safety g;
    g.guardians = {A[16], A[17]};
    g.threshold = 2;
    g.recovery_delay_ms = kDay;
    g.canceller = A[18];
    g.heirs = {types::Heir{A[19], 6000}, types::Heir{A[20], 4000}};
    g.inactivity_ms = 30 * kDay;
    setup_step(w, 13, types::SetSafety{g});
    types::Safety h;
    h.vault_limit = 2'000'000;
    h.vault_delay_ms = kDay;
    h.heirs = {types::Heir{A[21], 3333}, types::Heir{A[22], 3333}, types::Heir{A[23], 3334}};
    h.inactivity_ms = 2 * kDay;
    setup_step(w, 11, types::SetSafety{h});
  }
  // Delayed actions of the vaults.
  setup_step(w, 12, types::Transfer{A[3], 9'000'000});
  setup_step(w, 12, types::AssetTransfer{w.gold, A[9], 5});
  setup_step(w, 11, types::Delegate{A[0], 3'000'000});
  return w;
}

class TxGen {
 public:
  TxGen(World& world, uint64_t seed) : w_(world), r_(seed) {}

  // The next transaction for `s` at block time `now`.
  types::Tx next(const State& s, uint64_t now) {
    size_t k = sender();
    types::TxKind kind = make_kind(s, now, k);
    const types::Account* a = s.content.accounts.find(w_.actors[k]);
    types::Tx tx = types::Tx::make(s.chain_id, w_.actors[k], a ? a->nonce : 0, std::move(kind),
                                   s.content.base_fee, Alg::MlDsa44);
    if (r_.chance(10)) tx.tip = r_.below(5) == 0 ? r_.next() : r_.below(100'000);
    if (r_.chance(5)) tx.max_fee_per_byte += r_.below(20);
    std::optional<size_t> sp;
    if (r_.chance(8)) sp = r_.below(w_.actors.size());
    tx = sign_as(w_, s, std::move(tx), k, sp);
    if (r_.chance(6)) spoil(tx);
    return tx;
  }

  Rng& rng() { return r_; }

 private:
  size_t sender() {
    // Mostly the first actors (funded, keyed), sometimes the vesting ones
    // or a guardian.
    return r_.chance(70) ? r_.below(14) : r_.below(w_.actors.size());
  }

  Address someone(size_t k) {
    if (r_.chance(5)) return w_.actors[k];  // oneself
    if (r_.chance(5)) return seeded_key_address(r_.below(1000));
    return w_.actors[r_.below(w_.actors.size())];
  }
  static Address seeded_key_address(uint64_t n) {
    // An address without an account (and without a key anyone holds).
    Address a;
    a.bytes[0] = 1;
    Rng r(n ^ 0xabcdefULL);
    for (size_t i = 1; i < a.bytes.size(); ++i) a.bytes[i] = static_cast<uint8_t>(r.next());
    return a;
  }
  uint64_t amount(uint64_t typical) {
    switch (r_.below(10)) {
      case 0: return 0;
      case 1: return r_.next();
      case 2: return typical * 1000;
      default: return 1 + r_.below(typical);
    }
  }
  template <typename M>
  std::optional<uint64_t> some_id(const M& map) {
    if (map.empty() || r_.chance(10)) return std::nullopt;
    const uint64_t target = r_.below(*map.last_key() + 1);
    auto it = map.lower_bound(target);
    if (it == map.end()) return *map.last_key();
    return (*it).first;
  }
  Address some_validator(const State& s, size_t k) {
    if (s.content.validators.empty() || r_.chance(10)) return someone(k);
    std::vector<Address> v;
    for (auto [a, info] : s.content.validators) v.push_back(a);
    return r_.pick(v);
  }
  uint64_t asset_id(const State& s) {
    auto id = some_id(s.content.assets);
    return id ? *id : r_.below(10);
  }
  std::string text(size_t max) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCZ \n";
    std::string out(r_.below(max + 1), 'a');
    for (char& c : out) c = kChars[r_.below(sizeof kChars - 1)];
    return out;
  }

  types::Safety safety(size_t k) {
    types::Safety sf;
    if (r_.chance(50)) {
      sf.vault_limit = r_.chance(90) ? 1'000'000 + r_.below(10'000'000) : r_.below(1'000'000);
      sf.vault_delay_ms = r_.chance(90) ? 1 + r_.below(kDay) : 0;
    }
    if (r_.chance(40)) {
      const size_t n = 1 + r_.below(3);
      for (size_t i = 0; i < n; ++i) sf.guardians.push_back(someone(k));
      sf.threshold = static_cast<uint32_t>(r_.below(n + 1));
      sf.recovery_delay_ms = r_.chance(85) ? kDay + r_.below(kDay) : r_.below(kDay);
    }
    if (r_.chance(30)) sf.canceller = someone(k);
    if (r_.chance(30)) {
      const size_t n = 1 + r_.below(3);
      uint64_t left = 10'000;
      for (size_t i = 0; i + 1 < n; ++i) {
        const uint64_t share = 1 + r_.below(left - (n - i - 1));
        sf.heirs.push_back(types::Heir{someone(k), share});
        left -= share;
      }
      sf.heirs.push_back(types::Heir{someone(k), r_.chance(90) ? left : left + 1});
      sf.inactivity_ms = r_.chance(90) ? 1 + r_.below(3 * kDay) : 0;
    }
    return sf;
  }

  // Mostly makes the actor that holds the authority the kind needs the
  // sender (`k` is replaced then).
  void become(size_t& k, const Address& a) {
    const size_t i = w_.index_of(a);
    if (i != SIZE_MAX && r_.chance(75)) k = i;
  }

  types::TxKind make_kind(const State& s, uint64_t now, size_t& k) {
    const types::TxKind kind = make_kind_for(s, now, k);
    std::visit(
        [&](const auto& x) {
          using K = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<K, types::Mint> || std::is_same_v<K, types::SetFrozen> ||
                        std::is_same_v<K, types::Clawback> || std::is_same_v<K, types::UpdateAsset>) {
            if (const Asset* a = s.content.assets.find(x.asset)) become(k, a->issuer);
          } else if constexpr (std::is_same_v<K, types::AssetTransfer> || std::is_same_v<K, types::Burn>) {
            if (const Asset* a = s.content.assets.find(x.asset); a && !a->balances.empty()) {
              std::vector<Address> holders;
              for (auto [h, units] : a->balances) holders.push_back(h);
              become(k, r_.pick(holders));
            }
          } else if constexpr (std::is_same_v<K, types::ProposeRecovery> ||
                               std::is_same_v<K, types::ApproveRecovery>) {
            const types::Account* acct = s.content.accounts.find(x.account);
            if (acct && acct->safety && !acct->safety->guardians.empty())
              become(k, r_.pick(acct->safety->guardians));
          } else if constexpr (std::is_same_v<K, types::CancelRecovery>) {
            const types::Account* acct = s.content.accounts.find(x.account);
            if (acct && acct->safety && acct->safety->canceller && r_.chance(60)) {
              become(k, *acct->safety->canceller);
            } else {
              become(k, x.account);
            }
          } else if constexpr (std::is_same_v<K, types::CancelPending>) {
            become(k, x.account);
          } else if constexpr (std::is_same_v<K, types::Undelegate> ||
                               std::is_same_v<K, types::ClaimRewards>) {
            if (const ValidatorInfo* v = s.content.validators.find(x.validator);
                v && !v->delegators.empty()) {
              std::vector<Address> ds;
              for (auto [d, del] : v->delegators) ds.push_back(d);
              become(k, r_.pick(ds));
            }
          }
        },
        kind);
    return kind;
  }

  types::TxKind make_kind_for(const State& s, uint64_t now, size_t k) {
    const Address me = w_.actors[k];
    switch (r_.below(types::kTxKindCount)) {
      case 0: return types::Transfer{someone(k), amount(10'000'000)};
      case 1: return types::Bond{r_.chance(50) ? 100'000'000 + r_.below(100'000'000) : amount(100'000'000)};
      case 2: {
        const ValidatorInfo* v = s.content.validators.find(me);
        return types::Unbond{v && r_.chance(70) ? 1 + r_.below(v->stake + 1) : amount(1000)};
      }
      case 3: return types::SetSafety{safety(k)};
      case 4: {
        auto id = some_id(s.content.pending);
        const Pending* p = id ? s.content.pending.find(*id) : nullptr;
        const Address owner = p && r_.chance(80) ? p->account : someone(k);
        return types::CancelPending{owner, r_.chance(30) ? 0 : (id ? *id : r_.below(5))};
      }
      case 5: return types::ProposeRecovery{guarded(s, k), new_key()};
      case 6: {
        const Address acct = guarded(s, k);
        const Recovery* rec = s.content.recoveries.find(acct);
        return types::ApproveRecovery{acct, rec && r_.chance(85) ? rec->new_key.hash() : Hash{}};
      }
      case 7: return types::CancelRecovery{guarded(s, k)};
      case 8: return types::ClaimInheritance{inheritable(s, k)};
      case 9: return types::Heartbeat{};
      case 10: {
        types::AssetMeta m{r_.chance(90) ? "Token" + std::to_string(r_.below(100)) : text(70),
                           r_.chance(90) ? "T" + std::to_string(r_.below(1000)) : text(14),
                           static_cast<uint8_t>(r_.below(21)), r_.chance(90) ? "" : text(300)};
        return types::IssueAsset{m, {r_.chance(50), r_.chance(50)}, r_.chance(50) ? r_.below(10'000) : 0};
      }
      case 11: return types::Mint{asset_id(s), someone(k), amount(10'000)};
      case 12: return types::AssetTransfer{asset_id(s), someone(k), amount(1000)};
      case 13: return types::Burn{asset_id(s), amount(1000)};
      case 14: return types::SetFrozen{asset_id(s), someone(k), r_.chance(50)};
      case 15: return types::Clawback{asset_id(s), someone(k), amount(1000)};
      case 16: {
        std::optional<uint64_t> allowance;
        if (r_.chance(40)) allowance = r_.below(20'000);
        return types::UpdateAsset{asset_id(s), r_.chance(90) ? "" : text(300), r_.chance(20), r_.chance(20),
                                  allowance};
      }
      case 17: return types::Delegate{some_validator(s, k), amount(50'000'000)};
      case 18: return types::Undelegate{some_validator(s, k), amount(50'000'000)};
      case 19: return types::ClaimRewards{some_validator(s, k)};
      case 20: return types::SetCommission{r_.chance(90) ? r_.below(10'001) : r_.next()};
      case 21: {
        const uint64_t span =
            r_.chance(85) ? 600'000 + r_.below(2'592'000'000 - 600'000 + 1) : r_.below(3'000'000'000);
        const uint64_t timeout = span > UINT64_MAX - now ? UINT64_MAX : now + span;
        return types::HtlcLock{someone(k), amount(5'000'000), lock_hash(w_, r_.next()), timeout};
      }
      case 22: {
        auto id = some_id(s.content.htlcs);
        const Htlc* h = id ? s.content.htlcs.find(*id) : nullptr;
        Hash pre{};
        if (h && r_.chance(85))
          if (auto it = w_.preimages.find(h->hash_sha256); it != w_.preimages.end()) pre = it->second;
        return types::HtlcClaim{id ? *id : r_.below(5), pre};
      }
      case 23: {
        auto id = some_id(s.content.htlcs);
        return types::HtlcRefund{id ? *id : r_.below(5)};
      }
      case 24: {
        static const std::vector<std::string> odd = {"ab", "admin", "quorvelx", "Upper", "x_y", "abc"};
        return types::RegisterName{r_.chance(80) ? "n" + std::to_string(r_.below(100'000)) : r_.pick(odd)};
      }
      default: return types::ReleaseName{};
    }
  }

  // An account with safety settings (mostly), for the recovery kinds.
  Address guarded(const State& s, size_t k) {
    if (r_.chance(80)) {
      std::vector<Address> g;
      for (const Address& a : w_.actors) {
        const types::Account* acct = s.content.accounts.find(a);
        if (acct && acct->safety && !acct->safety->guardians.empty()) g.push_back(a);
      }
      if (!g.empty()) return r_.pick(g);
    }
    return someone(k);
  }
  Address inheritable(const State& s, size_t k) {
    if (r_.chance(80)) {
      std::vector<Address> h;
      for (const Address& a : w_.actors) {
        const types::Account* acct = s.content.accounts.find(a);
        if (acct && acct->safety && !acct->safety->heirs.empty()) h.push_back(a);
      }
      if (!h.empty()) return r_.pick(h);
    }
    return someone(k);
  }
  types::AccountKey new_key() {
    if (r_.chance(90)) return types::AccountKey{Alg::MlDsa44, w_.keys[r_.below(w_.keys.size())].public_key};
    return types::AccountKey{Alg::SlhDsaSha2_128s, Bytes(r_.below(40), 3)};
  }

  // Breaks one envelope rule (the check must refuse, or, for a sponsor
  // signature on a sponsored transaction, may still pass).
  void spoil(types::Tx& tx) {
    switch (r_.below(7)) {
      case 0: tx.nonce += 1 + r_.below(2); break;
      case 1: tx.max_fee_per_byte = tx.max_fee_per_byte ? tx.max_fee_per_byte - 1 : 0; break;
      case 2: tx.chain_id += "x"; break;
      case 3: tx.version = 2; break;
      case 4:
        if (!tx.sig.empty()) tx.sig[r_.below(tx.sig.size())] ^= 1;
        break;
      case 5: tx.sponsor_sig.push_back(1); break;
      default: tx.sig.resize(33'000); break;
    }
  }

  World& w_;
  Rng r_;
};

}  // namespace qvl::txgen
