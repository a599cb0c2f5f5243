// Vector operations of the account settings records, transaction kinds and
// transactions (node/tests/vectors/tx.tsv).
//
// Every input is one JSON text read with the text reader; a failure's
// message is compared without the reader's " at line L column C" suffix.
// Operations that bind a genesis hash read the wrapper
// {"genesis_hash": hex32, "tx": Tx}.
#include <string>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/json.h"
#include "ops.h"
#include "types/account_key.h"
#include "types/asset.h"
#include "types/safety.h"
#include "types/tx.h"
#include "types/tx_kind.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

using namespace qvl::types;

// The message without a trailing " at line {L} column {C}".
std::string without_position(const std::string& m) {
  // The search runs from the end, so if the message itself quotes " at line " earlier on, only the
  // last occurrence is considered for removal.
  const size_t at = m.rfind(" at line ");
  if (at == std::string::npos) return m;
  std::string_view rest = std::string_view(m).substr(at + 9);
  // Consumes the run of digits at the front of rest and reports whether there was at least one;
  // rest is captured by reference, so each call moves the shared position forward.
  auto digits = [&rest]() {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !rest.starts_with(" column ")) return m;
  rest.remove_prefix(8);
  if (!digits() || !rest.empty()) return m;
  return m.substr(0, at);
}

// Parses the input as T and, on failure, builds a new Error from the trimmed text, so expected
// messages do not depend on where in the input the reader stopped.
template <typename T>
Result<T> read_typed(std::string_view input) {
  auto r = json::from_text<T>(input);
  if (!r) return Error(without_position(r.error().text()));
  return std::move(r).value();
}

// Reads a T and returns the hex of its binary encoding. The Enc is a named local because the view
// taken from it must stay valid while hex::encode reads it.
template <Encode T>
Result<std::string> encoded(std::string_view input) {
  QVL_ASSIGN(T v, read_typed<T>(input));
  Enc e;
  return hex::encode(e.put(v).view());
}

struct TxInput {
  Hash genesis_hash{};
  Tx tx;
};
// The pointer parameter is never read; its type alone selects this overload. It has to stay in the
// namespace of TxInput so that the reader's templates can find it by argument-dependent lookup.
constexpr auto json_codec(TxInput*) {
  using namespace json;
  return record<TxInput>("TxInput", field("genesis_hash", &TxInput::genesis_hash, json::hex32),
                         field("tx", &TxInput::tx));
}

// Wraps f as an operation on the genesis wrapper. The closure holds its own copy of f because it
// outlives this call, and f receives the transaction first and the hash second.
template <typename F>
Op with_genesis(F f) {
  return [f](std::string_view input) -> Result<std::string> {
    QVL_ASSIGN(TxInput in, read_typed<TxInput>(input));
    return f(in.tx, in.genesis_hash);
  };
}

Register account_key_enc("account_key.enc", encoded<AccountKey>);
Register safety_enc("safety.enc", encoded<Safety>);
Register asset_meta_enc("asset_meta.enc", encoded<AssetMeta>);
Register asset_powers_enc("asset_powers.enc", encoded<AssetPowers>);

Register account_key_hash("account_key.hash", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(AccountKey k, read_typed<AccountKey>(in));
  return hex::encode(k.hash());
});

// Only the algorithm id and the public key go into the address, but the input must still parse as
// a whole AccountKey.
Register address_from_pubkey("address.from_pubkey", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(AccountKey k, read_typed<AccountKey>(in));
  return Address::from_pubkey(k.alg.id(), k.pubkey).to_hex();
});

Register txkind_enc("txkind.enc", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(TxKind k, read_typed<TxKind>(in));
  return hex::encode(kind_body(k));
});

// Reads the kind and writes it again, so the result is the writer's form of the value and not an
// echo of the input text.
Register txkind_json("txkind.json", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(TxKind k, read_typed<TxKind>(in));
  return json::to_text(k);
});

Register tx_signing_bytes("tx.signing_bytes", with_genesis([](const Tx& tx, const Hash& g) {
                            return hex::encode(tx.signing_bytes(g));
                          }));
Register tx_sponsor_bytes("tx.sponsor_bytes", with_genesis([](const Tx& tx, const Hash& g) {
                            return hex::encode(tx.sponsor_sign_bytes(g));
                          }));
Register tx_id("tx.id", with_genesis([](const Tx& tx, const Hash& g) { return hex::encode(tx.id(g)); }));
Register tx_witness_hash("tx.witness_hash",
                         with_genesis([](const Tx& tx, const Hash& g) { return hex::encode(tx.hash(g)); }));

// Takes a bare Tx without the genesis wrapper and answers in decimal, not hex.
Register tx_size("tx.size", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Tx tx, read_typed<Tx>(in));
  return std::to_string(tx.size());
});

Register tx_json("tx.json", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Tx tx, read_typed<Tx>(in));
  return write_tx(tx);
});

}  // namespace
}  // namespace qvl::ops
