/*
 * Builds, signs, gathers and checks release records. sign and verify both take their message from
 * sign_bytes, so a change to its tag, order or widths invalidates every signature made before.
 * merge compares signers by address alone, and verify decides which signatures count.
 */
#include "release/release.h"

#include <algorithm>
#include <set>

#include "crypto/enc.h"
#include "crypto/sha256.h"
#include "crypto/tags.h"
#include "crypto/verify.h"
#include "util/hex.h"

namespace qvl::release {

// The length before each text keeps field borders in the message: product "ab" with version "c"
// differs from "a" with "bc". File order is signed too, so reordering the files needs new
// signatures.
Bytes Release::sign_bytes() const {
  Enc e(tags::kRelease);
  e.str(product).str(version).u32(must_narrow<uint32_t>(files.size()));
  for (const FileHash& f : files) e.str(f.name).str(f.sha256);
  return e.finish();
}

std::string sha256_hex(ByteView bytes) { return hex::encode(crypto::sha256(bytes)); }

Result<SignerSig> sign(const KeyPair& key, const Release& release) {
  const std::vector<std::string> repeated = repeated_names(release.files);
  if (!repeated.empty()) {
    return fail("{} is named twice in the release; each file needs a name of its own", repeated.front());
  }
  QVL_ASSIGN(Bytes sig, key.sign(release.sign_bytes()));
  // The public key travels along because a Signers list holds addresses, from which verify could
  // not recover it.
  return SignerSig{key.address(), key.alg, key.public_key, std::move(sig)};
}

Result<SignedRelease> merge(SignedRelease into, SignedRelease other) {
  if (!(into.release == other.release)) return fail("these signatures are for different releases");
  for (SignerSig& s : other.sigs) {
    // Searches the growing list, so a signer repeated within `other` is added once: {A} merged
    // with {B, A, B} gives {A, B}.
    const bool known = std::any_of(into.sigs.begin(), into.sigs.end(),
                                   [&](const SignerSig& have) { return have.signer == s.signer; });
    if (!known) into.sigs.push_back(std::move(s));
  }
  return into;
}

Result<uint64_t> verify(const Signers& signers, const SignedRelease& signed_release) {
  // With a threshold of 0, a release without signatures would pass the count below.
  if (signers.threshold == 0 || signers.threshold > signers.signers.size()) {
    return fail("bad signer set threshold");
  }
  const std::set<Address> listed(signers.signers.begin(), signers.signers.end());
  const Bytes message = signed_release.release.sign_bytes();
  std::set<Address> counted;
  for (const SignerSig& s : signed_release.sigs) {
    // A signature that fails a test is skipped, not fatal, and the signature check comes last,
    // after the cheaper ones.
    if (!listed.contains(s.signer)) continue;
    if (counted.contains(s.signer)) continue;
    if (s.pubkey.size() != s.alg.public_key_size()) continue;
    if (Address::from_pubkey(s.alg.id(), s.pubkey) != s.signer) continue;
    if (!crypto::verify(s.alg, s.pubkey, message, s.sig)) continue;
    // Counted after the signature holds, so a bad entry does not block a later good one of the
    // same signer.
    counted.insert(s.signer);
  }
  const uint64_t count = counted.size();
  if (count < signers.threshold) {
    return fail("only {} of the required {} release signers signed this release", count, signers.threshold);
  }
  return count;
}

Status check_file(const Release& release, std::string_view name, ByteView content) {
  auto entry = std::find_if(release.files.begin(), release.files.end(),
                            [&](const FileHash& f) { return f.name == name; });
  if (entry == release.files.end()) return fail("{} is not part of this release", name);
  if (sha256_hex(content) != entry->sha256) {
    return fail("{} does not match the signed release: the download is corrupt or has been tampered with",
                name);
  }
  return {};
}

std::vector<std::string> repeated_names(const std::vector<FileHash>& files) {
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (const FileHash& f : files) {
    // Each repeat is listed: {a, b, a, a} gives {a, a}.
    if (!seen.insert(f.name).second) out.push_back(f.name);
  }
  return out;
}

}  // namespace qvl::release
