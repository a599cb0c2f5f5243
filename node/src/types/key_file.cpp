#include "types/key_file.h"

#include <utility>

#include "json/hex.h"
#include "json/json.h"
#include "types/json_forms.h"
#include "util/file.h"
#include "util/secret.h"

namespace qvl {

namespace {

// A valid key file is at most about 12 KB; reading stops well beyond that, so
// a path naming a device or a huge file cannot exhaust memory.
constexpr size_t kMaxKeyFileBytes = size_t{1} << 20;

// Members in key-file order, the secret key decoded straight into wiped
// storage. Kept here rather than as KeyPair's default codec, so that no
// record writer elsewhere can put a secret key into text.
constexpr auto kKeyFileCodec = json::record<KeyPair>(
    "KeyPair", json::field("alg", &KeyPair::alg),
    json::field("public_key", &KeyPair::public_key, json::hexbytes),
    json::field("secret_key", &KeyPair::secret_key, json::HexBytesCodec<SecretBytes>{}));

// Wipes a text that held a secret key, up to its capacity, when it goes.
struct WipeText {
  std::string& text;
  ~WipeText() { secure_wipe(text.data(), text.capacity()); }
};

}  // namespace

Status save_key_file(const KeyPair& key, const std::string& path) {
  // The text is made before the file exists.
  std::string text = key_file_text(key, json::Layout::pretty);
  WipeText wipe{text};
  Status s = files::create_file(path, as_bytes(text), 0600);
  if (s.ok()) return {};
  if (files::already_exists(s.error())) {
    return fail(ErrorCode::exists, "refusing to overwrite existing key file {}", path);
  }
  return fail(s.error().code(), "cannot create key file {}: {}", path, s.error().message());
}

Result<KeyPair> load_key_file(const std::string& path) {
  auto text = files::read_file<SecretChars>(path, kMaxKeyFileBytes);
  if (!text.ok()) {
    return fail(text.error().code(), "cannot read key file {}: {}", path, text.error().message());
  }
  return read_key_file(std::string_view(text->data(), text->size()), path);
}

std::string key_file_text(const KeyPair& key, json::Layout layout) {
  // Storage reserved up front, so that no reallocation leaves a copy of the
  // secret behind.
  std::string text;
  text.reserve(2 * (key.public_key.size() + key.secret_key.size()) + 128);
  {
    json::Writer w(text, layout);
    kKeyFileCodec.write(w, key);
  }
  return text;
}

json::ReadResult<KeyPair> parse_key_file(std::string_view text) {
  return json::from_text(text, kKeyFileCodec);
}

Result<KeyPair> read_key_file(std::string_view text, std::string_view path) {
  auto read = parse_key_file(text);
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

}  // namespace qvl
