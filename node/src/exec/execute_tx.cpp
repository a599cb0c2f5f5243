#include "exec/execute_tx.h"

#include <variant>
#include <vector>

#include "exec/balances.h"
#include "exec/check_tx.h"
#include "exec/kinds.h"
#include "exec/vault.h"
#include "util/checked.h"

namespace qvl::exec {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Removes a claimed or refunded contract and pays its beneficiary.
Status settle_contract(State& state, const types::Tx& tx) {
  uint64_t id = 0;
  bool claim = false;
  if (const auto* c = std::get_if<types::HtlcClaim>(&tx.kind)) {
    id = c->id;
    claim = true;
  } else if (const auto* r = std::get_if<types::HtlcRefund>(&tx.kind)) {
    id = r->id;
  } else {
    return {};
  }
  auto h = state.content.htlcs.remove(id);
  if (!h) return fail("no open HTLC {}", id);
  return credit_coins(state, claim ? h->recipient : h->sender, h->amount);
}

}  // namespace

Status execute_tx(State& state, const types::Tx& tx, const Address& proposer, uint64_t now_ms) {
  Content& c = state.content;

  // 1-2. Fee and payer. The surcharge counts exactly the accounts step 3
  // creates.
  const std::vector<Address> created = created_accounts(state, tx);
  const uint64_t size = tx.size();
  auto product = checked_mul(c.base_fee, size);
  if (!product) return Error("fee overflow");
  auto fee_sum = checked_add(surcharge_for(kind_surcharge(tx.kind), created.size()), *product);
  if (!fee_sum) return Error("fee overflow");
  const uint64_t fee = *fee_sum;
  const Address payer = tx.sponsor ? *tx.sponsor : tx.from;

  // 3. Accounts the transaction creates (also when it is delayed).
  for (const Address& a : created) c.accounts.set(a, types::Account{});

  // 4. Sender: key on first use, nonce, activity.
  {
    types::Account& sender = *c.accounts.get_mut(tx.from);
    if (!sender.key) sender.key = types::AccountKey{tx.alg, tx.pubkey};
    sender.nonce = must_add(sender.nonce, uint64_t{1});
    sender.last_active_ms = now_ms;
  }

  // 5. Contract settlement, before the fee.
  QVL_TRY(settle_contract(state, tx));

  // 6-7. Fee and tip from the payer; the payer's vault window.
  {
    types::Account* p = c.accounts.get_mut(payer);
    if (p == nullptr) return Error("fee payer has no account");
    auto fee_tip = checked_add(fee, tx.tip);
    if (!fee_tip) return Error("fee overflow");
    if (p->balance < *fee_tip) return Error("payer cannot pay the fee");
    p->balance -= *fee_tip;
    if (has_vault(*p)) {
      p->window_spent = sat_add(decayed_window(*p, now_ms), *fee_tip);
      p->window_start_ms = now_ms;
    }
  }

  // 8. Reserve.
  auto reserve = checked_add(c.reserve, fee);
  if (!reserve) return Error("reserve overflow");
  c.reserve = *reserve;
  c.total_fees_to_reserve = sat_add(c.total_fees_to_reserve, fee);

  // 9. Tip to the proposer.
  QVL_TRY(credit_coins(state, proposer, tx.tip));

  // 10. The kind's effect.
  const TxContext ctx{tx, now_ms, proposer};
  return std::visit([&](const auto& k) { return apply_kind(state, ctx, k); }, tx.kind);
}

}  // namespace qvl::exec
