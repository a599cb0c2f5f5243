/*
 * Encodes, hashes, signs and measures transactions, and converts them to and from JSON. One
 * private routine lays out the signing bytes, and both signatures, the id and the batch hashing
 * build on it, differing in the tag put in front. The witness hash then covers the id and the two
 * signatures. Sizes are computed by arithmetic instead of by encoding the whole record, so they
 * have to follow the same layout.
 */
#include "types/tx.h"

#include <algorithm>
#include <cstddef>

#include "crypto/hash.h"
#include "crypto/keccak_x4.h"
#include "crypto/keypair.h"
#include "crypto/tags.h"
#include "json/json.h"
#include "util/checked.h"

namespace qvl::types {
namespace {

// The fixed part of the signing bytes, from its fields in encoding order.
constexpr size_t kSigningFixedBytes = tags::kTx.size() + 4 /*version*/ + 4 /*chain id length*/ +
                                      kHashSize /*genesis hash*/ + Address::kSize /*from*/ + 8 /*nonce*/ +
                                      4 /*kind body length*/ + 8 /*max fee per byte*/ + 8 /*tip*/ +
                                      1 /*alg id*/ + 4 /*key length*/ + 1 /*sponsor presence*/;
// In encoding order: 6 + 4 + 4 + 32 + 33 + 8 + 4 + 8 + 8 + 1 + 4 + 1 = 113. A field added to
// append_signing must be added here too, or signing_size() no longer matches the bytes built.
static_assert(kSigningFixedBytes == 113, "the fixed signing bytes that tx.h states");

}  // namespace

Tx Tx::make(std::string chain_id, const Address& from, uint64_t nonce, TxKind kind, uint64_t max_fee_per_byte,
            Alg alg) {
  Tx tx;
  tx.chain_id = std::move(chain_id);
  tx.from = from;
  tx.nonce = nonce;
  tx.kind = std::move(kind);
  tx.max_fee_per_byte = max_fee_per_byte;
  tx.alg = alg;
  return tx;
}

Enc& Tx::append_signing(Enc& e, const Hash& genesis_hash) const {
  // The kind body is encoded apart first, because its length has to be written ahead of it.
  Enc body;
  body.reserve(64);
  enc_kind(body, kind);
  e.reserve(kSigningFixedBytes + chain_id.size() + body.size() + pubkey.size() +
            (sponsor ? Address::kSize : 0));
  // The tag is appended here rather than when `e` is constructed, since `e` may already begin with
  // the sponsor or id tag.
  e.raw(as_bytes(tags::kTx)).u32(version).str(chain_id).hash32(genesis_hash).addr(from).u64(nonce);
  e.bytes(body.view()).u64(max_fee_per_byte).u64(tip).u8(alg.id()).bytes(pubkey);
  return e.opt_addr(sponsor);
}

Bytes Tx::signing_bytes(const Hash& genesis_hash) const {
  Enc e;
  return append_signing(e, genesis_hash).finish();
}

Bytes Tx::sponsor_sign_bytes(const Hash& genesis_hash) const {
  Enc e(tags::kSponsor);
  return append_signing(e, genesis_hash).finish();
}

Hash Tx::id(const Hash& genesis_hash) const {
  Enc e(tags::kTxId);
  return crypto::sha3(append_signing(e, genesis_hash).view());
}

Hash Tx::hash(const Hash& genesis_hash) const { return hash_given_id(id(genesis_hash)); }

Hash Tx::hash_given_id(const Hash& own_id) const {
  // The same bytes as Enc(kTxWitness).hash32(id).bytes(sig).bytes(sponsor_sig),
  // streamed so that the signatures are not copied.
  Enc head(tags::kTxWitness);
  // The length before each signature fixes where it ends: without them, signatures of 2 and 3
  // bytes could hash the same as 3 and 2.
  head.hash32(own_id).u32(static_cast<uint32_t>(sig.size()));
  crypto::Sha3_256 h;
  h.update(head.view());
  h.update(sig);
  const Bytes len = Enc().u32(static_cast<uint32_t>(sponsor_sig.size())).finish();
  h.update(len);
  h.update(sponsor_sig);
  return h.finish();
}

void Tx::hash_all(std::span<const Tx> txs, const Hash& genesis_hash, std::span<Hash> ids,
                  std::span<Hash> witnesses) {
  std::vector<const Tx*> each;
  each.reserve(txs.size());
  for (const Tx& tx : txs) each.push_back(&tx);
  hash_all(std::span<const Tx* const>(each), genesis_hash, ids, witnesses);
}

void Tx::hash_all(std::span<const Tx* const> txs, const Hash& genesis_hash, std::span<Hash> ids,
                  std::span<Hash> witnesses) {
  if (ids.size() != txs.size() || witnesses.size() != txs.size())
    fault("Tx::hash_all needs one id and one witness hash per transaction");
  // The bytes each hash reads, as id() and hash_given_id() stream them, four
  // transactions at a time.
  constexpr size_t kGroup = 4;
  for (size_t at = 0; at < txs.size(); at += kGroup) {
    const size_t n = std::min(kGroup, txs.size() - at);
    // The views point into these encoders, so `pre` must outlive each hashing call, and an encoder
    // may be refilled only after the hashes over it are done. Ten transactions run as groups of 4,
    // 4 and 2.
    Enc pre[kGroup];
    ByteView views[kGroup];
    for (size_t k = 0; k < n; ++k) {
      pre[k] = Enc(tags::kTxId);
      views[k] = txs[at + k]->append_signing(pre[k], genesis_hash).view();
    }
    // The ids must be complete before the second pass, which encodes them into the witness input.
    crypto::sha3_256_all(std::span<const ByteView>(views, n), ids.subspan(at, n));
    for (size_t k = 0; k < n; ++k) {
      const Tx& tx = *txs[at + k];
      // The 8 stands for the two u32 lengths in front of the signatures.
      pre[k] = Enc(tags::kTxWitness, Hash().size() + 8 + tx.sig.size() + tx.sponsor_sig.size());
      pre[k].hash32(ids[at + k]).bytes(tx.sig).bytes(tx.sponsor_sig);
      views[k] = pre[k].view();
    }
    crypto::sha3_256_all(std::span<const ByteView>(views, n), witnesses.subspan(at, n));
  }
}

Result<Tx> Tx::sign(Tx tx, const KeyPair& key, const Hash& genesis_hash, bool include_pubkey) {
  // The algorithm and public key are set before signing because the signing bytes cover both;
  // changing either afterwards invalidates the signature.
  tx.alg = key.alg;
  if (include_pubkey) {
    tx.pubkey = key.public_key;
  } else {
    tx.pubkey.clear();
  }
  QVL_ASSIGN(tx.sig, key.sign(tx.signing_bytes(genesis_hash)));
  return tx;
}

Result<Tx> Tx::sponsor_sign(Tx tx, const KeyPair& sponsor_key, const Hash& genesis_hash) {
  // Covers the `sponsor` field as it stands now, so that must be set beforehand. The sender's
  // `sig` is not among these bytes.
  QVL_ASSIGN(tx.sponsor_sig, sponsor_key.sign(tx.sponsor_sign_bytes(genesis_hash)));
  return tx;
}

uint64_t Tx::signing_size() const {
  // With a 5-byte chain id, a 20-byte kind body, no public key and no sponsor this gives 113 + 5 +
  // 20 = 138; a sponsor makes it 171.
  uint64_t n = kSigningFixedBytes;
  n = must_add<uint64_t>(n, chain_id.size());
  n = must_add<uint64_t>(n, kind_body(kind).size());
  n = must_add<uint64_t>(n, pubkey.size());
  if (sponsor) n = must_add<uint64_t>(n, Address::kSize);
  return n;
}

uint64_t Tx::size() const {
  // The two u32 signature lengths count even when a signature is empty. Before signing, the result
  // therefore lacks the signature bytes: 138 + 8 = 146, and 246 once a 100-byte `sig` is in place.
  uint64_t n = must_add<uint64_t>(signing_size(), 8);
  n = must_add<uint64_t>(n, sig.size());
  return must_add<uint64_t>(n, sponsor_sig.size());
}

// Reading and writing share tx_record, so member order and defaults are set in one place.
Status TxCodec::read(json::Reader& r, Tx& out) const { return tx_record().read(r, out); }

void TxCodec::write(json::Writer& w, const Tx& tx) const { tx_record().write(w, tx); }

json::ReadResult<Tx> read_tx(std::string_view text) { return json::from_text<Tx>(text); }
json::ReadResult<Tx> read_tx_buffered(const json::Value& v) { return json::from_buffered<Tx>(v); }
json::ReadResult<Tx> read_tx_value(const json::Value& v) { return json::from_value<Tx>(v); }
json::ReadResult<Tx> read_tx_tracked(std::string_view text) { return json::from_text_tracked<Tx>(text); }
std::string write_tx(const Tx& tx) { return json::to_text(tx); }
json::Value tx_value(const Tx& tx) { return json::to_value(tx); }

}  // namespace qvl::types
