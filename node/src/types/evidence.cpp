/*
 * Hashes a pair of votes so that exchanging them changes nothing: both are encoded in full, put in
 * byte order, then streamed into one SHA3-256 after the tag.
 */
#include "types/evidence.h"

#include <algorithm>

#include "crypto/keccak.h"
#include "crypto/tags.h"

namespace qvl::types {

Hash Evidence::hash() const {
  Enc ea, eb;
  const Bytes a = vote_a.enc(ea).finish();
  const Bytes b = vote_b.enc(eb).finish();
  // Equal encodings leave swap false, and either order then gives the same hash.
  const bool swap = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  const Bytes& first = swap ? b : a;
  const Bytes& second = swap ? a : b;
  // The two encodings are streamed into the hash rather than joined: each
  // carries a multi-kilobyte signature.
  crypto::Sha3_256 h;
  h.update(as_bytes(tags::kEvidence));
  for (const Bytes* part : {&first, &second}) {
    const uint32_t n = static_cast<uint32_t>(part->size());
    // Big-endian length, marking where each vote ends: 3000 bytes gives 00 00 0b b8.
    const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    h.update(len);
    h.update(*part);
  }
  return h.finish();
}

Status EvidenceCodec::read(json::Reader& r, Evidence& out) const { return evidence_record().read(r, out); }

void EvidenceCodec::write(json::Writer& w, const Evidence& e) const { evidence_record().write(w, e); }

}  // namespace qvl::types
