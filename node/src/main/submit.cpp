/*
 * Builds, signs and posts one transaction from a kind that the caller has already worked out. The
 * node's /status answer supplies the chain id, genesis hash and base fee, and its /account answer
 * the nonce and whether the key is on chain; both are needed before the transaction can be made.
 * The small member readers turn absent or wrongly typed fields into fallbacks, and send_tx refuses
 * the values it cannot work with.
 */
#include "main/submit.h"

#include <cstdio>

#include "crypto/keypair.h"
#include "exec/check_tx.h"
#include "json/json.h"
#include "main/args.h"
#include "main/node_client.h"
#include "tools/coins.h"
#include "types/tx.h"
#include "util/hex.h"

namespace qvl::cli {

namespace {

// A member of another type counts as absent, so a number where text is expected gives the
// fallback.
std::string string_member(const json::Value& v, std::string_view name, std::string_view fallback) {
  const json::Value* m = v.find(name);
  return m && m->is_string() ? std::string(m->as_string()) : std::string(fallback);
}

// Empty also for a number that as_u64 cannot give, which lets callers chain fallbacks with
// value_or.
std::optional<uint64_t> u64_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->is_number() ? m->as_u64() : std::nullopt;
}

}  // namespace

uint64_t fee_surcharge(const types::TxKind& kind) { return exec::kind_surcharge(kind); }

std::string coins_text(uint64_t units) { return tools::coins(units); }

Outcome send_tx(const Signer& signer, types::TxKind kind) {
  QVL_ASSIGN(const KeyPair key, load_key(signer.key));
  const Address own = key.address();
  Address from = own;
  if (signer.from) {
    QVL_ASSIGN(from, user_addr(*signer.from));
  }

  QVL_ASSIGN(const json::Value status, get(signer.rpc, "/status"));
  const std::string chain_id = string_member(status, "chain_id", "");
  const std::string_view prefix =
      chain_id == Address::kMainChainId ? Address::kMainPrefix : Address::kTestPrefix;
  // This has to wait for the status answer, since only the node tells which network it serves.
  for (const std::string& hrp : seen_hrps()) {
    if (hrp != prefix) {
      return fails("an address you typed is a {}1... address, but this node's network uses {}1... addresses",
                   hrp, prefix);
    }
  }
  QVL_ASSIGN(const Bytes gh, hex::decode(string_member(status, "genesis_hash", "")));
  // The length must be checked before the copy below, which would otherwise run past the
  // fixed-size array.
  if (gh.size() != kHashSize) return Failure("the node reported no genesis hash");
  Hash genesis_hash{};
  std::copy(gh.begin(), gh.end(), genesis_hash.begin());

  QVL_ASSIGN(const json::Value account, get(signer.rpc, "/account/" + from.to_hex()));
  // The base fee is the chain's, reported with its status.
  const uint64_t base_fee =
      u64_member(status, "base_fee_per_byte").value_or(u64_member(account, "base_fee_per_byte").value_or(1));
  const json::Value* on_chain = account.find("key_on_chain");
  const bool key_on_chain = on_chain && on_chain->is_bool() && on_chain->as_bool();

  std::optional<KeyPair> sponsor;
  if (signer.sponsor_key) {
    QVL_ASSIGN(sponsor, load_key(*signer.sponsor_key));
  }
  const uint64_t nonce = u64_member(account, "nonce").value_or(0);
  // Guards the doubling in the next statement.
  if (base_fee > UINT64_MAX / 2) {
    return fails("the node reports a base fee of {} units per byte, too large to pay", base_fee);
  }
  // The doubled limit leaves room for the base fee to rise before inclusion: at 3 units per byte
  // the transaction offers up to 6.
  types::Tx tx = types::Tx::make(chain_id, from, nonce, std::move(kind), 2 * base_fee, key.alg);
  QVL_ASSIGN(tx.tip, parse_units(signer.tip, 8));
  if (sponsor) tx.sponsor = sponsor->address();
  // With --from naming another account, the key is not that account's own and is not attached.
  const bool attach = !key_on_chain && own == from;
  // Tip and sponsor are set before this point so that the transaction is complete when signed; the
  // sponsor signs the result.
  QVL_ASSIGN(tx, types::Tx::sign(std::move(tx), key, genesis_hash, attach));
  if (sponsor) {
    QVL_ASSIGN(tx, types::Tx::sponsor_sign(std::move(tx), *sponsor, genesis_hash));
  }

  // Measured after signing, so that the signatures and any attached key are counted.
  const uint64_t size = tx.size();
  const uint64_t surcharge = fee_surcharge(tx.kind);
  // The test is the fee formula solved for base_fee, so it cannot overflow itself; the check for
  // size 0 avoids a division by zero.
  if (size != 0 && base_fee > (UINT64_MAX - surcharge) / size) {
    return fails("the node reports a base fee of {} units per byte, too large to pay", base_fee);
  }
  // For example, 3 units × 2,000 bytes with no surcharge is 6,000 units, printed as 0.00006000
  // coins. The tip is not included.
  const uint64_t fee = base_fee * size + surcharge;

  QVL_ASSIGN(const json::Value answer, post(signer.rpc, "/tx", types::tx_value(tx)));
  const std::string tx_hash = shown_text(string_member(answer, "tx_hash", "?"));
  std::printf("submitted %s (%llu bytes, fee about %s coins, %s; +0.001 coin per account it creates)\n",
              tx_hash.c_str(), static_cast<unsigned long long>(size), coins_text(fee).c_str(),
              sponsor ? "paid by sponsor" : "paid by sender");
  return {};
}

}  // namespace qvl::cli
