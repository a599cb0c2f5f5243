#include "crypto/keypair.h"

#include <ostream>
#include <utility>

#include "crypto/json_forms.h"
#include "crypto/mldsa.h"
#include "crypto/random.h"
#include "crypto/slhdsa.h"
#include "crypto/tags.h"
#include "crypto/verify.h"
#include "json/json.h"
#include "util/file.h"
#include "util/hex.h"

namespace qvl {

namespace {

ByteView context() { return as_bytes(kSignatureContext); }

crypto::mldsa::ParamSet mldsa_set(Alg alg) {
  return alg == Alg::MlDsa44 ? crypto::mldsa::ParamSet::MlDsa44 : crypto::mldsa::ParamSet::MlDsa65;
}

// ---------------------------------------------------------------- key file

// A valid key file is at most about 12 KB; reading stops well beyond that, so
// a path naming a device or a huge file cannot exhaust memory.
constexpr size_t kMaxKeyFileBytes = size_t{1} << 20;

// The secret key in the key file: hex like crypto::hexbytes, decoded
// straight into wiped storage.
struct SecretHexCodec {
  using value_type = SecretBytes;
  Status read(json::Reader& r, SecretBytes& out) const {
    std::string_view s;
    QVL_TRY(r.read_string(s, "a hex string"));
    if (s.size() % 2 != 0) return Error("Odd number of digits");
    out.resize(s.size() / 2);
    return hex::decode_into(s, out);
  }
  void write(json::Writer& w, const SecretBytes& v) const { w.hex(v); }
};

// Members in key-file order. Kept here rather than as KeyPair's default
// codec, so that no record writer elsewhere can put a secret key into text.
constexpr auto kKeyFileCodec =
    json::record<KeyPair>("KeyPair", json::field("alg", &KeyPair::alg),
                          json::field("public_key", &KeyPair::public_key, crypto::hexbytes),
                          json::field("secret_key", &KeyPair::secret_key, SecretHexCodec{}));

// Wipes a text that held a secret key, up to its capacity, when it goes.
struct WipeText {
  std::string& text;
  ~WipeText() { secure_wipe(text.data(), text.capacity()); }
};

}  // namespace

Result<KeyPair> KeyPair::generate(Alg alg) {
  if (alg == Alg::SlhDsaSha2_128s) {
    QVL_ASSIGN(crypto::slhdsa::Keys keys, crypto::slhdsa::generate(crypto::os_random));
    return KeyPair{alg, std::move(keys.public_key), std::move(keys.secret_key)};
  }
  QVL_ASSIGN(crypto::mldsa::Keys keys, crypto::mldsa::keygen(mldsa_set(alg)));
  return KeyPair{alg, std::move(keys.public_key), std::move(keys.secret_key)};
}

Result<Bytes> KeyPair::sign(ByteView message) const {
  if (secret_key.size() != alg.secret_key_size()) return Error("bad sk len");
  if (alg == Alg::SlhDsaSha2_128s) {
    return crypto::slhdsa::sign_randomized(secret_key, message, context(), crypto::os_random);
  }
  return crypto::mldsa::sign(mldsa_set(alg), secret_key, message, context(), crypto::os_random);
}

Status KeyPair::self_test() const {
  Bytes message(tags::kKeyCheck.begin(), tags::kKeyCheck.end());
  message.insert(message.end(), public_key.begin(), public_key.end());
  QVL_ASSIGN(Bytes sig, sign(message));
  if (!crypto::verify(alg, public_key, message, sig)) {
    return Error("the secret key does not match the public key");
  }
  return {};
}

Status KeyPair::save(const std::string& path) const {
  // The text is made before the file exists, in storage reserved up front so
  // that no reallocation leaves a copy of the secret behind.
  std::string text;
  WipeText wipe{text};
  text.reserve(2 * (public_key.size() + secret_key.size()) + 128);
  {
    json::Writer w(text, json::Layout::pretty);
    kKeyFileCodec.write(w, *this);
  }
  Status s = files::create_file(path, as_bytes(text), 0600);
  if (s.ok()) return {};
  if (files::already_exists(s.error())) {
    return fail(ErrorCode::exists, "refusing to overwrite existing key file {}", path);
  }
  return fail(s.error().code(), "cannot create key file {}: {}", path, s.error().message());
}

Result<KeyPair> KeyPair::load(const std::string& path) {
  auto text = files::read_file<SecretChars>(path, kMaxKeyFileBytes);
  if (!text.ok()) {
    return fail(text.error().code(), "cannot read key file {}: {}", path, text.error().message());
  }
  return from_key_file(std::string_view(text->data(), text->size()), path);
}

Result<KeyPair> KeyPair::from_key_file(std::string_view text, std::string_view path) {
  auto read = json::from_text(text, kKeyFileCodec);
  if (!read.ok()) return read.error();
  KeyPair k = std::move(read).value();
  if (k.public_key.size() != k.alg.public_key_size()) {
    return fail("key file {} is damaged: the public key has the wrong length for {}", path,
                k.alg.debug_name());
  }
  if (Status s = k.self_test(); !s.ok()) {
    return fail("key file {} is damaged: {}", path, s.error().message());
  }
  return k;
}

std::string KeyPair::debug() const {
  return fmt::format("KeyPair {{ alg: {}, address: {} }}", alg.debug_name(), address().to_hex());
}

bool operator==(const KeyPair& a, const KeyPair& b) {
  if (a.alg != b.alg || a.public_key != b.public_key) return false;
  if (a.secret_key.size() != b.secret_key.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.secret_key.size(); ++i) diff |= a.secret_key[i] ^ b.secret_key[i];
  return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const KeyPair& k) { return os << k.debug(); }

}  // namespace qvl
