// Signed releases: signing bytes, counting signer signatures, merging, file
// checks, the refusal of repeated names and the JSON readers' messages.
#include "release/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/verify.h"
#include "util/hex.h"

namespace qvl::release {
namespace {

// Builds one sample release, signs it with fixed keys and compares what verify, merge, check_file,
// sign and the JSON readers return with exact expected texts. The three key pairs are made once
// and shared by every test, so index 1 in release_signed_by and index 1 in signer_set mean the
// same signer. Most tests are tables: each row starts from the sample, changes one thing, and the
// outcome is turned into a string so that successes and refusals compare alike.
const std::vector<KeyPair>& signer_keys() {
  static const std::vector<KeyPair> keys = [] {
    std::vector<KeyPair> out;
    for (int i = 0; i < 3; ++i) out.push_back(KeyPair::generate(Alg::MlDsa44).value());
    return out;
  }();
  return keys;
}

Release sample_release() {
  return Release{
      "quorveler",
      "1.2.0",
      {{"node.tar.gz", sha256_hex(as_bytes("node bytes"))}, {"app.dmg", sha256_hex(as_bytes("app"))}}};
}

// Signs once per index, in the order given and with repeats kept, so a test can build duplicate or
// reordered signatures. An index must be 0, 1 or 2; nothing checks it.
SignedRelease release_signed_by(const Release& r, std::initializer_list<int> who) {
  SignedRelease s{r, {}};
  for (int i : who) s.sigs.push_back(sign(signer_keys()[i], r).value());
  return s;
}

// Repeated signers and impossible thresholds go in unchanged, because the verify table needs such
// sets to reach verify itself.
Signers signer_set(std::initializer_list<int> who, uint64_t threshold) {
  Signers s{{}, threshold};
  for (int i : who) s.signers.push_back(signer_keys()[i].address());
  return s;
}

// Gives "count 2" when verify accepts with two distinct signers, otherwise the error's own text.
std::string release_verdict(const Signers& set, const SignedRelease& s) {
  Result<uint64_t> r = verify(set, s);
  return r.ok() ? "count " + std::to_string(*r) : r.error().message();
}

TEST(ReleaseSignBytes, Layout) {
  const Bytes empty = Release{"p", "1", {}}.sign_bytes();
  // The tag has no length before it; each string follows its length as four bytes, high byte
  // first, and the file count comes last. That is 11 + (4 + 1) + (4 + 1) + 4 = 25 bytes.
  EXPECT_EQ(hex::encode(empty),
            hex::encode(as_bytes("QVL-RELEASE")) + "0000000170" + "0000000131" + "00000000");
  EXPECT_EQ(empty.size(), 25u);

  // One file: its name and its hash text (64 characters, not 32 bytes).
  const std::string h = sha256_hex(as_bytes("x"));
  const Bytes one = Release{"p", "1", {{"f", h}}}.sign_bytes();
  // The 72 is two four-byte lengths plus the 64 hash characters, and the 1 is the name "f". The
  // length 00000040 below is 64 in hex.
  EXPECT_EQ(one.size(), 25u + 72 + 1);
  EXPECT_EQ(hex::encode(one), hex::encode(as_bytes("QVL-RELEASE")) + "0000000170" + "0000000131" +
                                  "00000001" + "0000000166" + "00000040" + hex::encode(as_bytes(h)));
}

TEST(ReleaseSha256, HexOfTheBytes) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReleaseVerify, Table) {
  const Release r = sample_release();
  const KeyPair outsider = KeyPair::generate(Alg::MlDsa44).value();
  struct Case {
    const char* what;
    Signers set;
    // Run only in the loop at the end, so the lambdas may hold r and the outsider key by
    // reference: both outlive the table.
    std::function<SignedRelease()> make;
    std::string expected;
  };
  const Case cases[] = {
      {"one of three", signer_set({0, 1, 2}, 1), [&] { return release_signed_by(r, {1}); }, "count 1"},
      {"threshold 0", signer_set({0, 1, 2}, 0),
       [&] {
         // All three sign, so a shortage of signatures cannot be the reason for the refusal; the
         // threshold alone is.
         return release_signed_by(r, {0, 1, 2});
       },
       "bad signer set threshold"},
      {"threshold 4 of 3", signer_set({0, 1, 2}, 4),
       [&] {
         return release_signed_by(r, {0, 1, 2});
       },
       "bad signer set threshold"},
      {"a signer listed twice passes the threshold test but signs once", signer_set({0, 0, 1}, 3),
       [&] {
         // The set has three entries, so threshold 3 is within its size, but only two different
         // keys stand behind them. Both sign, and the count ends at 2 of 3.
         return release_signed_by(r, {0, 1});
       },
       "only 2 of the required 3 release signers signed this release"},
      {"two signatures by one signer count once", signer_set({0, 1, 2}, 2),
       [&] {
         return release_signed_by(r, {0, 0});
       },
       "only 1 of the required 2 release signers signed this release"},
      {"a signer outside the set", signer_set({0, 1, 2}, 2),
       [&] {
         SignedRelease s = release_signed_by(r, {0});
         // This signature is genuine, but its address is not among the set's signers, so only
         // signer 0 counts.
         s.sigs.push_back(sign(outsider, r).value());
         return s;
       },
       "only 1 of the required 2 release signers signed this release"},
      {"a signer address over another key", signer_set({0, 1, 2}, 2),
       [&] {
         SignedRelease s = release_signed_by(r, {0, 2});
         // Signer 2's key and signature now carry signer 1's address. Both are members of the set,
         // yet the entry counts for neither, because the address must belong to the key beside it.
         s.sigs[1].signer = signer_keys()[1].address();
         return s;
       },
       "only 1 of the required 2 release signers signed this release"},
      {"a key of the wrong length for its alg", signer_set({0, 1, 2}, 2),
       [&] {
         SignedRelease s = release_signed_by(r, {0, 1});
         s.sigs[1].pubkey.pop_back();
         // The address is derived again from the shortened key, so the two still agree with each
         // other; the entry adds nothing to signer 0's count.
         s.sigs[1].signer = Address::from_pubkey(s.sigs[1].alg.id(), s.sigs[1].pubkey);
         return s;
       },
       "only 1 of the required 2 release signers signed this release"},
      {"a signature over another release", signer_set({0, 1, 2}, 2),
       [&] {
         SignedRelease s = release_signed_by(r, {0});
         Release other = r;
         other.version = "1.2.1";
         // Signed over version 1.2.1 but attached to 1.2.0. The version is part of the signing
         // bytes, so the signature does not hold here.
         s.sigs.push_back(sign(signer_keys()[1], other).value());
         return s;
       },
       "only 1 of the required 2 release signers signed this release"},
      {"two of three with threshold 2", signer_set({0, 1, 2}, 2),
       [&] {
         return release_signed_by(r, {2, 0});
       },
       "count 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(release_verdict(c.set, c.make()), c.expected) << c.what;
}

TEST(ReleaseMerge, GrowsByNewSignersInOrder) {
  const Release r = sample_release();
  SignedRelease into = release_signed_by(r, {0});
  const SignedRelease first = into;
  // The same signer again with other bytes, then signer 1 twice.
  SignedRelease other = release_signed_by(r, {0, 1, 1});
  // Signer 0 is already present, so other's first entry is dropped; signer 1 is new and is
  // appended once. Entries 0 plus 0, 1, 1 become 0, 1.
  SignedRelease merged = merge(into, other).value();
  ASSERT_EQ(merged.sigs.size(), 2u);
  // The signature already held stays; the newcomer's bytes for the same signer do not replace it.
  EXPECT_EQ(merged.sigs[0], first.sigs[0]);
  EXPECT_EQ(merged.sigs[1], other.sigs[1]);
  EXPECT_EQ(merge(merged, merged).value(), merged) << "merging the same file twice changes nothing";
  EXPECT_EQ(release_verdict(signer_set({0, 1, 2}, 2), merged), "count 2");
}

TEST(ReleaseMerge, ReleasesMustBeEqual) {
  const Release r = sample_release();
  struct Case {
    const char* what;
    std::function<void(Release&)> change;
  };
  const Case cases[] = {
      {"product", [](Release& x) { x.product += "x"; }},
      {"version", [](Release& x) { x.version = "1.2.1"; }},
      {"a hash's letter case",
       [](Release& x) {
         // Upper case spells the same digest, but hashes are compared as text, and the signing
         // bytes hold that text too.
         for (char& ch : x.files[0].sha256)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"the files in another order", [](Release& x) { std::swap(x.files[0], x.files[1]); }},
      {"one file fewer", [](Release& x) { x.files.pop_back(); }},
      {"a file's name", [](Release& x) { x.files[1].name = "app2.dmg"; }},
  };
  for (const Case& c : cases) {
    Release changed = r;
    c.change(changed);
    // Neither side has signatures, so the refusal comes from comparing the releases alone.
    Result<SignedRelease> m = merge(SignedRelease{r, {}}, SignedRelease{changed, {}});
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().message(), "these signatures are for different releases") << c.what;
  }
}

TEST(ReleaseCheckFile, Texts) {
  Release r = sample_release();
  // A second entry under a name already used. The lookup takes the first one, so content matching
  // only this later hash is refused below.
  r.files.push_back({"node.tar.gz", sha256_hex(as_bytes("later entry"))});
  r.files.push_back({"upper", std::string(sha256_hex(as_bytes("u")))});
  // check_file compares with lower-case hex, so even the right content "u" fails against this
  // entry.
  for (char& ch : r.files.back().sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  // The name is looked up before the content matters: "app" under missing.bin is refused although
  // it matches app.dmg's hash. An empty name leaves the message starting with a space.
  const Case cases[] = {
      {"node.tar.gz", "node bytes", "ok"},
      {"app.dmg", "app", "ok"},
      {"missing.bin", "app", "missing.bin is not part of this release"},
      {"app.dmg", "tampered",
       "app.dmg does not match the signed release: the download is corrupt or has been tampered with"},
      {"node.tar.gz", "later entry",
       "node.tar.gz does not match the signed release: the download is corrupt or has been tampered with"},
      {"upper", "u",
       "upper does not match the signed release: the download is corrupt or has been tampered with"},
      {"", "x", " is not part of this release"},
  };
  for (const Case& c : cases) {
    Status s = check_file(r, c.name, as_bytes(c.content));
    EXPECT_EQ(s.ok() ? "ok" : s.error().message(), c.expected) << c.name;
  }
}

TEST(ReleaseSign, RefusesARepeatedName) {
  Release r = sample_release();
  // The hash differs from the first app.dmg entry, which shows that the name alone makes a repeat.
  r.files.push_back({"app.dmg", sha256_hex(as_bytes("other folder's app"))});
  Result<SignerSig> s = sign(signer_keys()[0], r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "app.dmg is named twice in the release; each file needs a name of its own");
  // A name used twice is reported once.
  EXPECT_EQ(repeated_names(r.files), (std::vector<std::string>{"app.dmg"}));
  EXPECT_TRUE(repeated_names(sample_release().files).empty());
}

TEST(ReleaseSign, NoFilesIsARelease) {
  const Release r{"p", "1", {}};
  SignerSig s = sign(signer_keys()[2], r).value();
  EXPECT_EQ(s.signer, signer_keys()[2].address());
  // Checked directly against sign_bytes(), so sign must cover exactly those bytes, even with an
  // empty file list.
  EXPECT_TRUE(crypto::verify(s.alg, s.pubkey, r.sign_bytes(), s.sig));
}

template <typename T>
std::string release_reading(std::string_view text) {
  // The type parameter picks the reader, which lets one table hold readers of different structs
  // behind the same function signature.
  json::ReadResult<T> r = json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().message;
}

TEST(ReleaseJson, ReaderMessages) {
  const std::string a = "\"" + signer_keys()[0].address().to_hex() + "\"";
  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string expected;
  };
  // Structs may be written as objects or as arrays in field order, so a short array is reported by
  // length and an object by field name. Hash text is not checked on reading, while signer
  // addresses are read as hex: the bech32 one stops at its first letter, 't'.
  const Case cases[] = {
      {"any sha256 text, unknown members", release_reading<FileHash>,
       "{\"x\":1,\"sha256\":\"not hex\",\"name\":\"n\"}", "ok"},
      {"missing name", release_reading<FileHash>, "{\"sha256\":\"\"}", "missing field `name`"},
      {"file array short", release_reading<FileHash>, "[\"n\"]",
       "invalid length 1, expected struct FileHash with 2 elements"},
      {"file wrong type", release_reading<FileHash>, "1",
       "invalid type: integer `1`, expected struct FileHash"},
      {"release array short", release_reading<Release>, "[\"p\",\"v\"]",
       "invalid length 2, expected struct Release with 3 elements"},
      {"release wrong type", release_reading<Release>, "null", "invalid type: null, expected struct Release"},
      {"repeated version", release_reading<Release>,
       "{\"product\":\"p\",\"version\":\"1\",\"version\":\"2\"}", "duplicate field `version`"},
      {"sig array short", release_reading<SignerSig>, "[" + a + "]",
       "invalid length 1, expected struct SignerSig with 4 elements"},
      {"sig wrong type", release_reading<SignerSig>, "\"s\"",
       "invalid type: string \"s\", expected struct SignerSig"},
      {"odd signature hex", release_reading<SignerSig>,
       "{\"signer\":" + a + ",\"alg\":\"ml-dsa44\",\"pubkey\":\"\",\"sig\":\"abc\"}", "Odd number of digits"},
      {"signed release short", release_reading<SignedRelease>, "[[\"p\",\"v\",[]]]",
       "invalid length 1, expected struct SignedRelease with 2 elements"},
      {"signed release wrong type", release_reading<SignedRelease>, "3",
       "invalid type: integer `3`, expected struct SignedRelease"},
      {"signatures of the wrong type", release_reading<SignedRelease>,
       "{\"release\":[\"p\",\"v\",[]],\"sigs\":{}}", "invalid type: map, expected a sequence"},
      {"signers short", release_reading<Signers>, "[[]]",
       "invalid length 1, expected struct Signers with 2 elements"},
      {"signers wrong type", release_reading<Signers>, "false",
       "invalid type: boolean `false`, expected struct Signers"},
      {"a bech32 signer", release_reading<Signers>, "{\"signers\":[\"tqvlr1qqqq\"],\"threshold\":1}",
       "Invalid character 't' at position 0"},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    // Only the start is compared, so a message may go on after the expected text; the whole of it
    // is printed on failure.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }
}

}  // namespace
}  // namespace qvl::release
