// Signed transactions: built with Tx::make and signed with Tx::sign, so a
// page signs exactly the bytes the node checks.
#include "args.h"
#include "types/tx.h"
#include "util/hex.h"
#include "wallet.h"

namespace qvl::wallet {

namespace {

// The arguments sign_action and sign_action_tip share, read in their order.
struct Action {
  KeyPair key;
  Hash genesis{};
  // Moved into the transaction by both callers, so it must not be read after Tx::make.
  types::TxKind kind;
  Address from;
  uint64_t nonce = 0;
  uint64_t max_fee_per_byte = 0;
};

// Stops at the first argument that fails, so the order of the reads decides the message: with a
// bad genesis hash and a bad nonce, the page hears of the genesis hash.
Result<Action> read_action(std::string_view key_json, std::string_view genesis_hash, std::string_view from,
                           std::string_view nonce, std::string_view kind_json,
                           std::string_view max_fee_per_byte) {
  Action a;
  QVL_ASSIGN(a.key, key_arg(key_json));
  QVL_ASSIGN(a.genesis, genesis_arg(genesis_hash));
  QVL_ASSIGN(a.kind, record_arg<types::TxKind>(kind_json));
  // An empty sender is the key's own account; another one is an account the
  // key controls without having made it (after a recovery).
  if (from.empty()) {
    a.from = a.key.address();
  } else {
    QVL_ASSIGN(a.from, Address::parse_any(from));
  }
  QVL_ASSIGN(a.nonce, u64_arg(nonce));
  QVL_ASSIGN(a.max_fee_per_byte, u64_arg(max_fee_per_byte));
  return a;
}

// Last step of all three signing functions. The key is passed apart from the transaction because
// the sender may be an account other than the key's own. The transaction must be complete here: a
// field changed afterwards would not be in what Tx::sign was given.
Result<std::string> signed_text(types::Tx tx, const KeyPair& key, const Hash& genesis, bool include_pubkey) {
  QVL_ASSIGN(const types::Tx signed_tx, types::Tx::sign(std::move(tx), key, genesis, include_pubkey));
  return types::write_tx(signed_tx);
}

}  // namespace

// Unlike sign_action, this takes no sender: the transfer leaves from the key's own address.
Result<std::string> sign_transfer(std::string_view key_json, std::string_view chain_id,
                                  std::string_view genesis_hash, std::string_view nonce, std::string_view to,
                                  std::string_view amount_units, std::string_view max_fee_per_byte,
                                  bool include_pubkey) {
  QVL_ASSIGN(const KeyPair key, key_arg(key_json));
  QVL_ASSIGN(const Hash genesis, genesis_arg(genesis_hash));
  // The recipient is read with the prefix of `chain_id`, the same prefix address_hrp returns.
  QVL_ASSIGN(const Address recipient, Address::parse_user(to, Address::prefix_for(chain_id), false));
  // Decimal text keeps the amount exact; as a page number, 9007199254740993 would arrive as
  // 9007199254740992.
  QVL_ASSIGN(const uint64_t amount, u64_arg(amount_units));
  const Address from = key.address();
  QVL_ASSIGN(const uint64_t n, u64_arg(nonce));
  QVL_ASSIGN(const uint64_t fee, u64_arg(max_fee_per_byte));
  types::Tx tx =
      types::Tx::make(std::string(chain_id), from, n, types::Transfer{recipient, amount}, fee, key.alg);
  return signed_text(std::move(tx), key, genesis, include_pubkey);
}

Result<std::string> sign_action(std::string_view key_json, std::string_view chain_id,
                                std::string_view genesis_hash, std::string_view from, std::string_view nonce,
                                std::string_view kind_json, std::string_view max_fee_per_byte,
                                bool include_pubkey) {
  QVL_ASSIGN(Action a, read_action(key_json, genesis_hash, from, nonce, kind_json, max_fee_per_byte));
  types::Tx tx = types::Tx::make(std::string(chain_id), a.from, a.nonce, std::move(a.kind),
                                 a.max_fee_per_byte, a.key.alg);
  return signed_text(std::move(tx), a.key, a.genesis, include_pubkey);
}

// Same as sign_action with a tip added. The tip is parsed after the shared arguments, so their
// errors come first.
Result<std::string> sign_action_tip(std::string_view key_json, std::string_view chain_id,
                                    std::string_view genesis_hash, std::string_view from,
                                    std::string_view nonce, std::string_view kind_json,
                                    std::string_view max_fee_per_byte, std::string_view tip,
                                    bool include_pubkey) {
  QVL_ASSIGN(Action a, read_action(key_json, genesis_hash, from, nonce, kind_json, max_fee_per_byte));
  QVL_ASSIGN(const uint64_t t, u64_arg(tip));
  types::Tx tx = types::Tx::make(std::string(chain_id), a.from, a.nonce, std::move(a.kind),
                                 a.max_fee_per_byte, a.key.alg);
  // Tx::make takes no tip, so it is set here, before signing.
  tx.tip = t;
  return signed_text(std::move(tx), a.key, a.genesis, include_pubkey);
}

// The genesis hash is an input to the id, so the same transaction JSON gives its id only together
// with the genesis hash of its chain.
Result<std::string> tx_id(std::string_view tx_json, std::string_view genesis_hash) {
  QVL_ASSIGN(const types::Tx tx, record_arg<types::Tx>(tx_json));
  QVL_ASSIGN(const Hash genesis, genesis_arg(genesis_hash));
  return hex::encode(tx.id(genesis));
}

// Reports the size that Tx::size computes, not the length of the JSON text.
Result<uint32_t> tx_size(std::string_view tx_json) {
  QVL_ASSIGN(const types::Tx tx, record_arg<types::Tx>(tx_json));
  const uint64_t size = tx.size();
  // Without this test the cast would wrap: 4294967296 would be reported as 0.
  if (size > UINT32_MAX) return Error("transaction is too large");
  return static_cast<uint32_t>(size);
}

}  // namespace qvl::wallet
