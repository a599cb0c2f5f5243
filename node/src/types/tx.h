// Tx: the signed transaction.
//
// One account (`from`) asks the chain to carry out one action (`kind`), pays
// a fee of up to `max_fee_per_byte` per byte of size() plus `tip`, and
// consents with a signature; a `sponsor` may pay the fee instead and then
// signs too. Bytes, ids, hashes and the size are pure functions of the
// record and of the chain's 32-byte genesis hash (passed in), so a signature
// made for one chain never verifies on another; signing also draws fresh
// randomness from the operating system (KeyPair::sign).
//
// Bytes (canonical encoding, integers big-endian, texts and byte strings
// with a u32 length):
//   signing bytes  "QVL-TX", version u32, chain_id str, genesis hash 32,
//                  from 33, nonce u64, kind body (index byte and members) as
//                  bytes, max_fee_per_byte u64, tip u64, alg id u8, pubkey
//                  bytes, sponsor opt_addr: 113 + L + K + P bytes (+33 with a
//                  sponsor). They cover every field but the two signatures.
//   sponsor bytes  "QVL-SPONSOR" then the signing bytes.
//   id             SHA3-256("QVL-TXID" || signing bytes): unchanged by the
//                  signatures, changed by pubkey, alg, tip, sponsor, the
//                  genesis hash.
//   witness hash   SHA3-256("QVL-TXW" || id || sig as bytes || sponsor_sig as
//                  bytes): also commits to the signatures.
//   size           signing bytes + 8 + |sig| + |sponsor_sig|, whatever the
//                  genesis hash.
// Lengths are written as 32 bits; texts, keys and kind bodies of 2^32 bytes
// or more are not representable and never occur.
//
// Calling order for a complete transaction: make(); set `tip` and, when
// sponsored, `sponsor`; sign() by the sender; then sponsor_sign(). The
// sponsor signs last because sign() rewrites `alg` and `pubkey`, which the
// sponsor's bytes cover. Neither compares the key with `from` or `sponsor`:
// a wrong key is found by verification.
//
// JSON: twelve members in declaration order, always all written (`sponsor`
// null when absent, empty byte strings as ""). On input `version` (1),
// `pubkey`, `sponsor` and `sponsor_sig` may be missing; the array form may
// end after `sig`. Readers: read_tx (text: stored blocks), read_tx_buffered
// (content buffered inside a peer message; a kind's tag may be its index),
// read_tx_value (generic values of tools), read_tx_tracked (HTTP
// submissions: a failure inside a member names it as the path, "sig" or
// "kind..."; a failure of the whole record has an empty path).
//
// A Tx is a plain value owning its texts, byte strings and kind; every
// operation may run on any thread, also on a shared transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "json/codec.h"
#include "json/error.h"
#include "json/value.h"
#include "types/json_forms.h"
#include "types/tx_kind.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl {
struct KeyPair;  // crypto/keypair.h; only signing needs the whole type
}

namespace qvl::types {

struct Tx {
  uint32_t version = 1;  // 1 is the only version the checks accept
  std::string chain_id;
  Address from;
  uint64_t nonce = 0;
  TxKind kind;
  uint64_t max_fee_per_byte = 0;  // units per byte of size()
  uint64_t tip = 0;               // units on top of the per-byte fee
  Alg alg;
  Bytes pubkey;  // carried on the sender's first transaction, else empty
  Bytes sig;
  std::optional<Address> sponsor;
  Bytes sponsor_sig;

  bool operator==(const Tx&) const = default;

  // Version 1, no tip, no keys or signatures, no sponsor.
  static Tx make(std::string chain_id, const Address& from, uint64_t nonce, TxKind kind,
                 uint64_t max_fee_per_byte, Alg alg);

  Bytes signing_bytes(const Hash& genesis_hash) const;
  Bytes sponsor_sign_bytes(const Hash& genesis_hash) const;
  Hash id(const Hash& genesis_hash) const;
  Hash hash(const Hash& genesis_hash) const;  // the witness hash
  // The witness hash from the id that id(genesis_hash) gave for this very
  // transaction, for a caller that has just computed it: hash() without
  // hashing the signing bytes a second time. Any other id gives a wrong
  // value, so the id must never come from elsewhere.
  Hash hash_given_id(const Hash& own_id) const;
  uint64_t size() const;
  // The length of the signing bytes, without building them.
  uint64_t signing_size() const;

  // Sets `alg` to the key's, `pubkey` to a copy of the key's public key (or
  // empty, clearing an earlier one), then signs the signing bytes into
  // `sig` (KeyPair::sign: context "quorveler-v1", randomised). A signing
  // failure is returned unchanged and the transaction is dropped.
  static Result<Tx> sign(Tx tx, const KeyPair& key, const Hash& genesis_hash, bool include_pubkey);
  // Signs the sponsor bytes into `sponsor_sig`; changes nothing else (it
  // does not set `sponsor`).
  static Result<Tx> sponsor_sign(Tx tx, const KeyPair& sponsor_key, const Hash& genesis_hash);

  // id() and hash() of every transaction of `txs` into `ids` and
  // `witnesses` (one each per transaction), four transactions hashed side
  // by side (crypto::sha3_256_all). Precondition: the sizes agree
  // (InternalFault otherwise).
  static void hash_all(std::span<const Tx> txs, const Hash& genesis_hash, std::span<Hash> ids,
                       std::span<Hash> witnesses);
  // The same for transactions held apart.
  static void hash_all(std::span<const Tx* const> txs, const Hash& genesis_hash, std::span<Hash> ids,
                       std::span<Hash> witnesses);

 private:
  // The signing bytes appended to `e` (which may already hold a tag).
  Enc& append_signing(Enc& e, const Hash& genesis_hash) const;
};

constexpr auto tx_record() {
  using namespace json;
  return record<Tx>("Tx", field("version", &Tx::version, or_value(1u)), field("chain_id", &Tx::chain_id),
                    field("from", &Tx::from), field("nonce", &Tx::nonce), field("kind", &Tx::kind),
                    field("max_fee_per_byte", &Tx::max_fee_per_byte), field("tip", &Tx::tip),
                    field("alg", &Tx::alg), field("pubkey", &Tx::pubkey, json::hexbytes, or_default),
                    field("sig", &Tx::sig, json::hexbytes), field("sponsor", &Tx::sponsor),
                    field("sponsor_sig", &Tx::sponsor_sig, json::hexbytes, or_default));
}

// The JSON codec of Tx: the record above, instantiated once in tx.cpp.
struct TxCodec {
  using value_type = Tx;
  Status read(json::Reader& r, Tx& out) const;
  void write(json::Writer& w, const Tx& tx) const;
};
constexpr TxCodec json_codec(Tx*) { return {}; }

json::ReadResult<Tx> read_tx(std::string_view text);
json::ReadResult<Tx> read_tx_buffered(const json::Value& v);
json::ReadResult<Tx> read_tx_value(const json::Value& v);
json::ReadResult<Tx> read_tx_tracked(std::string_view text);
// Compact, members in declaration order.
std::string write_tx(const Tx& tx);
// A generic value (printed with json::write_sorted, members by name).
json::Value tx_value(const Tx& tx);

}  // namespace qvl::types
