// Fixtures of the types tests: readable addresses and hashes, hex helpers
// that spell out canonical fields by hand, and one sample of every kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/address.h"
#include "support/fixtures.h"
#include "types/tx.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace samples {

using namespace qvl;
using namespace qvl::types;

using qvl::testkit::addr;
using qvl::testkit::hash_of;

// The first argument is the algorithm id that leads an address: 0x01, 0x02 and 0x10 are the ids
// the key encodings show for ML-DSA-44, ML-DSA-65 and SLH-DSA. The readers refuse an address whose
// first byte is 0x00 or 0x03, so a fixture with such an id could not be read back.
inline const Address kA1 = addr(0x01, 0x11);
inline const Address kA2 = addr(0x02, 0x22);
inline const Address kA3 = addr(0x10, 0x33);
// The hex strings are built at start-up from the addresses above, and the JSON and hex samples
// below are built from these strings. Each constant has to stay below the ones it uses, or it
// would read them before they are initialized.
inline const std::string A1 = kA1.to_hex();
inline const std::string A2 = kA2.to_hex();
inline const std::string A3 = kA3.to_hex();

// H is "ab" repeated 32 times. The reader tests rely on that when they spell the same hash as
// rep("AB", 32) or make it one byte too short or too long.
inline const Hash kH = hash_of(0xab);
inline const std::string H = hex::encode(kH);

// Big-endian hex of an integer of `width` bytes, written independently of
// the encoder.
inline std::string be(uint64_t v, int width) {
  // The loop goes from the highest byte down, so 258 in four bytes shifts by 24, 16, 8 and 0 and
  // gives "00000102". A width above 8 would shift a 64-bit value by 64 or more, which C++ leaves
  // undefined. Bits above the width are dropped: 4294967296 in four bytes comes out as "00000000".
  std::string out;
  for (int i = width - 1; i >= 0; --i) {
    const auto b = static_cast<uint8_t>(v >> (8 * i));
    // High nibble first, in lower case, to match what hex::encode gives for the same byte in the
    // comparisons.
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}
inline std::string u32(uint64_t v) { return be(v, 4); }
inline std::string u64(uint64_t v) { return be(v, 8); }
// The length prefix counts bytes, not characters: text("abc") is "00000003616263", and a two-byte
// UTF-8 letter counts as 2.
inline std::string text(std::string_view s) { return u32(s.size()) + hex::encode(as_bytes(s)); }
inline std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A JSON string literal of an address or hash hex.
inline std::string q(const std::string& s) { return "\"" + s + "\""; }

// n may be zero; the round-trip test of transactions uses that for the row with index 0 and gets
// an empty key.
inline Bytes filled_bytes(size_t n, uint8_t b) { return Bytes(n, b); }

// The numbers differ from field to field (2, 7, 8, 9, 10000, 11), so two fields swapped by a
// writer or reader show up in the comparison. The JSON and hex constants below spell the same
// values by hand and must change together with this function.
inline Safety full_safety() {
  Safety s;
  s.guardians = {kA1, kA2};
  s.threshold = 2;
  s.recovery_delay_ms = 7;
  s.vault_limit = 8;
  s.vault_delay_ms = 9;
  s.canceller = kA3;
  s.heirs = {Heir{kA2, 10000}};
  s.inactivity_ms = 11;
  return s;
}
inline const std::string kFullSafetyJson =
    R"({"guardians":[)" + q(A1) + "," + q(A2) +
    R"(],"threshold":2,"recovery_delay_ms":7,"vault_limit":8,"vault_delay_ms":9,"canceller":)" + q(A3) +
    R"(,"heirs":[{"address":)" + q(A2) + R"(,"share_bps":10000}],"inactivity_ms":11})";
// The counts and the threshold take 4 bytes, the other integers 8, and "01" marks the canceller as
// present. The sum is 4 + 66 + 4 + 24 + 34 + 4 + 41 + 8 = 185 bytes, which with the index byte
// gives the 186 in the set_safety row.
inline const std::string kFullSafetyHex =
    u32(2) + A1 + A2 + u32(2) + u64(7) + u64(8) + u64(9) + "01" + A3 + u32(1) + A2 + u64(10000) + u64(11);

inline AssetMeta gold() { return AssetMeta{"Gold", "GLD", 2, ""}; }
inline const std::string kGoldJson = R"({"name":"Gold","symbol":"GLD","decimals":2,"url":""})";
// Written out as literal digits: length 4 and "Gold", length 3 and "GLD", one byte 02 for the
// decimals, then length 0 for the empty url, 20 bytes in total.
inline const std::string kGoldHex = "00000004476f6c6400000003474c440200000000";

// One row per kind (two for the kinds with a defaulted member): the value,
// its index and tag, its body as the layout table spells it, and its compact
// JSON.
struct KindRow {
  // Expected both as the index of the variant and as the first byte of the body, so the order of
  // the alternatives in TxKind is part of the encoding.
  size_t index;
  std::string_view tag;
  // Given as a number of its own instead of being computed from the body string, so a slip in the
  // hand-written hex is caught as well as one in the encoder.
  size_t length;  // of the body, from the layout table
  TxKind kind;
  std::string body;  // hex, index byte included, no wrapping length
  std::string json;
};

inline std::vector<KindRow> kind_rows() {
  // The 32-byte key makes the propose_recovery body 1 + 33 + 1 + 4 + 32 = 71 bytes.
  const AccountKey slh{Alg::SlhDsaSha2_128s, filled_bytes(32, 0x5a)};
  // The two issue_asset rows show that an allowance of 0 is left out of the JSON but still takes 8
  // zero bytes in the body. For update_asset, absence and zero differ: nullopt is the single byte
  // "00" and no JSON member (16 bytes), while 0 is "01" plus 8 bytes and is written as a member
  // (33 bytes, 9 of the extra 17 being the url).
  return {
      {0, "transfer", 42, Transfer{kA1, 250000000}, "00" + A1 + u64(250000000),
       R"({"type":"transfer","to":)" + q(A1) + R"(,"amount":250000000})"},
      {1, "bond", 9, Bond{5}, "01" + u64(5), R"({"type":"bond","amount":5})"},
      {2, "unbond", 9, Unbond{5}, "02" + u64(5), R"({"type":"unbond","amount":5})"},
      {3, "set_safety", 186, SetSafety{full_safety()}, "03" + kFullSafetyHex,
       R"({"type":"set_safety","safety":)" + kFullSafetyJson + "}"},
      {4, "cancel_pending", 42, CancelPending{kA1, 17}, "04" + A1 + u64(17),
       R"({"type":"cancel_pending","account":)" + q(A1) + R"(,"id":17})"},
      {5, "propose_recovery", 71, ProposeRecovery{kA1, slh}, "05" + A1 + "10" + u32(32) + rep("5a", 32),
       R"({"type":"propose_recovery","account":)" + q(A1) +
           R"(,"new_key":{"alg":"slh-dsa-sha2-128s","pubkey":")" + rep("5a", 32) + R"("}})"},
      {6, "approve_recovery", 66, ApproveRecovery{kA1, kH}, "06" + A1 + H,
       R"({"type":"approve_recovery","account":)" + q(A1) + R"(,"new_key_hash":)" + q(H) + "}"},
      {7, "cancel_recovery", 34, CancelRecovery{kA2}, "07" + A2,
       R"({"type":"cancel_recovery","account":)" + q(A2) + "}"},
      {8, "claim_inheritance", 34, ClaimInheritance{kA3}, "08" + A3,
       R"({"type":"claim_inheritance","account":)" + q(A3) + "}"},
      {9, "heartbeat", 1, Heartbeat{}, "09", R"({"type":"heartbeat"})"},
      {10, "issue_asset", 31, IssueAsset{gold(), AssetPowers{true, false}, 0},
       "0a" + kGoldHex + "0100" + u64(0),
       R"({"type":"issue_asset","meta":)" + kGoldJson + R"(,"powers":{"freeze":true,"clawback":false}})"},
      {10, "issue_asset", 31, IssueAsset{gold(), AssetPowers{false, true}, 1000},
       "0a" + kGoldHex + "0001" + u64(1000),
       R"({"type":"issue_asset","meta":)" + kGoldJson +
           R"(,"powers":{"freeze":false,"clawback":true},"mint_allowance":1000})"},
      {11, "mint", 50, Mint{7, kA2, 1000}, "0b" + u64(7) + A2 + u64(1000),
       R"({"type":"mint","asset":7,"to":)" + q(A2) + R"(,"amount":1000})"},
      {12, "asset_transfer", 50, AssetTransfer{7, kA2, 1000}, "0c" + u64(7) + A2 + u64(1000),
       R"({"type":"asset_transfer","asset":7,"to":)" + q(A2) + R"(,"amount":1000})"},
      {13, "burn", 17, Burn{7, 3}, "0d" + u64(7) + u64(3), R"({"type":"burn","asset":7,"amount":3})"},
      {14, "set_frozen", 43, SetFrozen{7, kA1, true}, "0e" + u64(7) + A1 + "01",
       R"({"type":"set_frozen","asset":7,"account":)" + q(A1) + R"(,"frozen":true})"},
      {15, "clawback", 50, Clawback{7, kA1, 4}, "0f" + u64(7) + A1 + u64(4),
       R"({"type":"clawback","asset":7,"account":)" + q(A1) + R"(,"amount":4})"},
      {16, "update_asset", 16, UpdateAsset{7, "", false, true, std::nullopt},
       "10" + u64(7) + u32(0) + "00" + "01" + "00",
       R"({"type":"update_asset","asset":7,"url":"","renounce_freeze":false,"renounce_clawback":true})"},
      {16, "update_asset", 33, UpdateAsset{7, "https://x", true, false, 0},
       "10" + u64(7) + text("https://x") + "01" + "00" + "01" + u64(0),
       R"({"type":"update_asset","asset":7,"url":"https://x","renounce_freeze":true,"renounce_clawback":false,)"
       R"("mint_allowance":0})"},
      {17, "delegate", 42, Delegate{kA3, 100}, "11" + A3 + u64(100),
       R"({"type":"delegate","validator":)" + q(A3) + R"(,"amount":100})"},
      {18, "undelegate", 42, Undelegate{kA3, 100}, "12" + A3 + u64(100),
       R"({"type":"undelegate","validator":)" + q(A3) + R"(,"amount":100})"},
      {19, "claim_rewards", 34, ClaimRewards{kA3}, "13" + A3,
       R"({"type":"claim_rewards","validator":)" + q(A3) + "}"},
      {20, "set_commission", 9, SetCommission{500}, "14" + u64(500),
       R"({"type":"set_commission","commission_bps":500})"},
      {21, "htlc_lock", 82, HtlcLock{kA2, 1000, kH, 99}, "15" + A2 + u64(1000) + H + u64(99),
       R"({"type":"htlc_lock","recipient":)" + q(A2) + R"(,"amount":1000,"hash_sha256":)" + q(H) +
           R"(,"timeout_ms":99})"},
      {22, "htlc_claim", 41, HtlcClaim{3, kH}, "16" + u64(3) + H,
       R"({"type":"htlc_claim","id":3,"preimage":)" + q(H) + "}"},
      {23, "htlc_refund", 9, HtlcRefund{3}, "17" + u64(3), R"({"type":"htlc_refund","id":3})"},
      {24, "register_name", 8, RegisterName{"abc"}, "18" + text("abc"),
       R"({"type":"register_name","name":"abc"})"},
      {25, "release_name", 1, ReleaseName{}, "19", R"({"type":"release_name"})"},
  };
}

// The ML-DSA-44 transfer of the size figures: chain "quorveler-1", no key,
// no signatures, no sponsor.
inline Tx sample_transfer() {
  // The arguments after the sender are nonce 4, the kind, a fee of 10 per byte and the algorithm.
  // The JSON tests hold the exact text of this value, so a change here has to be repeated there.
  return Tx::make("quorveler-1", kA1, 4, Transfer{kA2, 250000000}, 10, Alg::MlDsa44);
}

}  // namespace samples
