// Signed releases: a product's version and the SHA-256 of each of its files,
// signed by release signers.
//
// A Release names a product, a version and its files ({name, sha256}, the
// hash as 64 lowercase hex characters, kept and compared as text, never
// decoded). Signers sign Release::sign_bytes; their signatures gather in one
// SignedRelease, which anyone checks against a published Signers list (no
// majority rule: 1 <= threshold <= the number of entries) and against which
// downloaded files are checked by name and hash.
//
// Everything here is pure: no file, no network. The command line reads,
// writes and prints.
//
// JSON: records in declaration order; readers take members in any order,
// skip unknown ones, refuse repeated and missing ones, and also take each
// record as an array of its values; `sha256` is any string when read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "crypto/keypair.h"
#include "json/json.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::release {

struct FileHash {
  std::string name;    // the file's name, without any folder
  std::string sha256;  // 64 lowercase hex characters (sha256_hex)

  bool operator==(const FileHash&) const = default;
};

struct Release {
  std::string product;
  std::string version;
  std::vector<FileHash> files;  // in the order given when signing

  bool operator==(const Release&) const = default;

  // The tag "QVL-RELEASE", product and version each with a u32 length, the
  // file count as u32, then per file its name and its sha256 text each with
  // a u32 length; big-endian. 23 + |product| + |version| bytes plus, per
  // file, 8 + |name| + |sha256|.
  Bytes sign_bytes() const;
};

struct SignerSig {
  Address signer;
  Alg alg;
  Bytes pubkey;
  Bytes sig;

  bool operator==(const SignerSig&) const = default;
};

struct SignedRelease {
  Release release;
  std::vector<SignerSig> sigs;  // in the order gathered; may be empty

  bool operator==(const SignedRelease&) const = default;
};

// The published signer set. A signer listed twice is not refused: each
// entry counts towards the number of entries, its signature once.
struct Signers {
  std::vector<Address> signers;
  uint64_t threshold = 0;

  bool operator==(const Signers&) const = default;
};

// SHA-256 of the bytes as 64 lowercase hex characters.
std::string sha256_hex(ByteView bytes);

// The signer's signature over the release; the caller wraps it into a new
// SignedRelease. A release that names a file twice is refused unsigned ("{}
// is named twice in the release; each file needs a name of its own"):
// check_file reads only the first entry of a name, so the second file could
// never verify. Otherwise fails only as KeyPair::sign fails, unchanged.
Result<SignerSig> sign(const KeyPair& key, const Release& release);

// `into` grown by the signatures of `other` whose signers it does not hold
// yet, in order. The releases must be equal field by field (the files pair
// by pair, in order): "these signatures are for different releases". No
// signature is checked here.
Result<SignedRelease> merge(SignedRelease into, SignedRelease other);

// The number of distinct listed signers with a valid signature, when it
// reaches the threshold. "bad signer set threshold" for a threshold of 0 or
// above the number of entries.
Result<uint64_t> verify(const Signers& signers, const SignedRelease& signed_release);

// Checks one downloaded file against the first entry of its name; it does
// not look at signatures, so callers run verify() first.
Status check_file(const Release& release, std::string_view name, ByteView content);

// The names given more than once, in the order of their second occurrence;
// empty when every name is distinct.
std::vector<std::string> repeated_names(const std::vector<FileHash>& files);

}  // namespace qvl::release

namespace qvl::release {

constexpr auto json_codec(FileHash*) {
  using namespace json;
  return record<FileHash>("FileHash", field("name", &FileHash::name), field("sha256", &FileHash::sha256));
}

constexpr auto json_codec(Release*) {
  using namespace json;
  return record<Release>("Release", field("product", &Release::product), field("version", &Release::version),
                         field("files", &Release::files));
}

constexpr auto json_codec(SignerSig*) {
  using namespace json;
  return record<SignerSig>("SignerSig", field("signer", &SignerSig::signer), field("alg", &SignerSig::alg),
                           field("pubkey", &SignerSig::pubkey, json::hexbytes),
                           field("sig", &SignerSig::sig, json::hexbytes));
}

constexpr auto json_codec(SignedRelease*) {
  using namespace json;
  return record<SignedRelease>("SignedRelease", field("release", &SignedRelease::release),
                               field("sigs", &SignedRelease::sigs));
}

constexpr auto json_codec(Signers*) {
  using namespace json;
  return record<Signers>("Signers", field("signers", &Signers::signers),
                         field("threshold", &Signers::threshold));
}

}  // namespace qvl::release
