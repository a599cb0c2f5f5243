#include "main/args.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "crypto/keypair.h"
#include "json/json.h"
#include "main/node_client.h"
#include "types/key_file.h"
#include "util/decimal.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/secret.h"
#include "util/text.h"

namespace qvl::cli {

namespace {

bool g_allow_hex = false;

std::mutex g_hrps_mu;
std::vector<std::string> g_hrps;  // guarded by g_hrps_mu

// How an amount is written, for the messages of a bad one.
std::string amount_form(unsigned decimals) {
  if (decimals == 0) return "write an amount as digits, such as 12";
  return fmt::format("write an amount as digits with at most {} decimal places, such as 12.5", decimals);
}

// "bad amount '{text}': {what is wrong}; {how an amount is written}".
Failure bad_amount(std::string_view text, unsigned decimals, std::string_view wrong) {
  return fails("bad amount '{}': {}; {}", shown_text(text), wrong, amount_form(decimals));
}

// The largest amount of `decimals` decimals, as it is typed.
std::string largest_amount(unsigned decimals) {
  std::string digits = std::to_string(UINT64_MAX);
  if (decimals == 0) return digits;
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - decimals, 1, '.');
  return digits;
}

std::string too_large(unsigned decimals) {
  return fmt::format("it is larger than any amount can be ({})", largest_amount(decimals));
}

// A part of the amount `text` read with the standard unsigned reading
// (util/decimal.h). Its messages ("invalid digit found in string") say what
// the reader met, not what the user should write, so the failure says
// what is wrong in words and how an amount is written.
Result<uint64_t, Failure> amount_part(std::string_view part, bool allow_plus, std::string_view text,
                                      unsigned decimals) {
  auto r = decimal::parse_u64(part, allow_plus);
  if (r.ok()) return *r;
  std::string_view digits = part;
  if (allow_plus && digits.starts_with('+')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (text.starts_with('-')) return bad_amount(text, decimals, "an amount cannot be negative");
  return bad_amount(text, decimals, all_digits ? too_large(decimals) : "it is not a number");
}

constexpr size_t kMaxKeyFileBytes = size_t{1} << 20;

Result<SecretChars, Failure> read_key_text(const std::string& path) {
  auto text = files::read_file<SecretChars>(path, kMaxKeyFileBytes);
  if (!text.ok()) return fails("cannot read key file {}: {}", path, text.error().message());
  return std::move(text).value();
}

// A file that is not a key file at all, in words: where the JSON reader
// stopped or which member it missed means nothing to a person who never
// wrote the file by hand.
Failure not_a_key_file(const std::string& path, const json::ReadError& e) {
  return fails(
      "{} is not a key file ({}); a key file is the JSON that `quorveler-node keygen --out FILE` writes",
      path, e.kind == json::ErrorKind::syntax ? "it is not JSON" : "it is JSON, but holds no key");
}

// The checks of load_key_file on text already read, with text that is not
// a key file at all named as such.
Result<KeyPair, Failure> checked_key(std::string_view text, const std::string& path) {
  if (auto record = parse_key_file(text); !record.ok()) return not_a_key_file(path, record.error());
  QVL_ASSIGN(KeyPair key, read_key_file(text, path));
  return key;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A reader's message inside a sentence of ours: "Odd number of digits" as
// "odd number of digits".
std::string first_lower(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A typed address that looks checksummed but is not an address.
Failure not_an_address(std::string_view typed, std::string_view why) {
  return fails(
      "'{}' is not a valid address ({}); copy it again whole, as `quorveler-node address` or the wallet "
      "shows it",
      shown_text(typed), why);
}

std::string member_text(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (!m || !m->is_string()) return "?";
  return shown_text(m->as_string());
}

}  // namespace

void set_allow_hex(bool allowed) { g_allow_hex = allowed; }
bool allow_hex() { return g_allow_hex; }

std::vector<std::string> seen_hrps() {
  std::lock_guard lock(g_hrps_mu);
  return g_hrps;
}

void clear_seen_hrps() {
  std::lock_guard lock(g_hrps_mu);
  g_hrps.clear();
}

Result<uint64_t, Failure> parse_units(std::string_view text, unsigned decimals) {
  const size_t dot = text.find('.');
  const std::string_view whole_text = text.substr(0, dot);
  const std::string_view frac_text =
      dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (frac_text.size() > decimals)
    return bad_amount(
        text, decimals,
        fmt::format("it has {} decimal place{}", frac_text.size(), frac_text.size() == 1 ? "" : "s"));
  QVL_ASSIGN(const uint64_t whole, amount_part(whole_text, true, text, decimals));
  uint64_t frac = 0;
  if (!frac_text.empty()) {
    std::string padded(frac_text);
    padded.append(decimals - frac_text.size(), '0');
    // The fraction is digits only: a sign there ("1.+5") is not an amount.
    QVL_ASSIGN(frac, amount_part(padded, false, text, decimals));
  }
  if (decimals > 19) {
    return fails("bad amount '{}': {} decimal places are more than an amount can carry (19)",
                 shown_text(text), decimals);
  }
  uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  if (whole > UINT64_MAX / scale) return bad_amount(text, decimals, too_large(decimals));
  const uint64_t base = whole * scale;
  if (base > UINT64_MAX - frac) return bad_amount(text, decimals, too_large(decimals));
  return base + frac;
}

Result<uint64_t, Failure> asset_amount(std::string_view rpc, uint64_t asset, std::string_view text) {
  QVL_ASSIGN(const json::Value answer, get(rpc, fmt::format("/asset/{}", asset)));
  const json::Value* d = answer.find("decimals");
  const std::optional<uint64_t> decimals = d && d->is_number() ? d->as_u64() : std::nullopt;
  if (!decimals) return fails("asset {} has no decimals", asset);
  std::printf("asset %llu: %s (%s) by issuer %s\n", static_cast<unsigned long long>(asset),
              member_text(answer, "symbol").c_str(), member_text(answer, "name").c_str(),
              member_text(answer, "issuer").c_str());
  return parse_units(text, static_cast<unsigned>(*decimals % 256));
}

Result<Address, Failure> user_addr(std::string_view text) {
  const std::string_view t = trim(text);
  const std::string low = lower(t);
  if ((low.size() >= 5 && low.starts_with("qvlr1")) || (low.size() >= 6 && low.starts_with("tqvlr1"))) {
    // 33 bytes are 53 characters, and the checksum 6, after "{prefix}1".
    const std::string_view prefix = low.starts_with("qvlr1") ? Address::kMainPrefix : Address::kTestPrefix;
    const size_t length = prefix.size() + 1 + 59;
    if (t.size() != length) {
      return not_an_address(
          t, fmt::format("it has {} characters, and a {}1... address has {}", t.size(), prefix, length));
    }
    auto pa = Address::from_bech32(t);
    if (!pa.ok()) return not_an_address(t, pa.error().message());
    std::lock_guard lock(g_hrps_mu);
    g_hrps.push_back(pa->prefix);
    return pa->address;
  }
  if (allow_hex()) {
    auto a = Address::from_hex(t);
    if (!a.ok()) {
      const std::string why = first_lower(a.error().message());
      return fails(
          "'{}' is not a valid raw address ({}); a raw address is 66 hex digits, as `quorveler-node "
          "address --hex` prints it",
          shown_text(t), why);
    }
    return *a;
  }
  return fails("'{}' is not a checksummed address (tqvlr1... or qvlr1...); pass --allow-hex to use raw hex",
               shown_text(t));
}

Result<Address, Failure> recipient(std::string_view rpc, std::string_view text) {
  if (!text.starts_with('@')) return user_addr(text);
  const std::string_view name = text.substr(1);
  QVL_ASSIGN(const json::Value answer, get(rpc, "/name/" + std::string(name)));
  const json::Value* addr = answer.find("address");
  if (!addr || !addr->is_string()) return fails("@{} is not registered", shown_text(name));
  QVL_ASSIGN(const Address a, Address::from_hex(addr->as_string()));
  const json::Value* display = answer.find("display");
  const std::string shown = display && display->is_string() ? shown_text(display->as_string()) : a.to_hex();
  std::printf("@%s is %s\n", shown_text(name).c_str(), shown.c_str());
  return a;
}

Result<Hash, Failure> hex32_arg(std::string_view text) {
  std::string_view t = trim(text);
  while (t.starts_with("0x")) t.remove_prefix(2);
  auto decoded = hex::decode(t);
  if (!decoded.ok() || decoded->size() != 32) {
    const std::string why = decoded.ok() ? fmt::format("it holds {} bytes", decoded->size())
                                         : first_lower(decoded.error().message());
    return fails("'{}' is not a 32-byte hex value ({}); write 64 hex digits (0-9, a-f)",
                 shown_text(trim(text)), why);
  }
  const Bytes& bytes = *decoded;
  Hash h{};
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

Result<KeyPair, Failure> load_key(const std::string& path) {
  QVL_ASSIGN(const SecretChars text, read_key_text(path));
  return checked_key(std::string_view(text.data(), text.size()), path);
}

Result<types::AccountKey, Failure> account_key(const std::string& path) {
  QVL_ASSIGN(const SecretChars text, read_key_text(path));
  const std::string_view view(text.data(), text.size());
  auto doc = json::parse(view);
  // Anything holding a secret key, and anything that is not a public-key
  // file, is read as a full key file, with all of its checks.
  if (!doc.ok() || !doc->is_object() || doc->find("secret_key") || !doc->find("pubkey")) {
    QVL_ASSIGN(const KeyPair kp, checked_key(view, path));
    return types::AccountKey{kp.alg, kp.public_key};
  }
  auto key = json::from_value<types::AccountKey>(*doc);
  if (!key.ok()) return not_a_key_file(path, key.error());
  if (key->pubkey.size() != key->alg.public_key_size()) {
    return fails("key file {} is damaged: the public key has the wrong length for {}", path,
                 key->alg.debug_name());
  }
  return std::move(key).value();
}

Failure not_a(std::string_view path, std::string_view what, std::string reason) {
  return Failure(fmt::format("{} is not {}", path, what), {std::move(reason)});
}

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string shown_text(std::string_view untrusted) { return text::printable(untrusted, 1024); }

}  // namespace qvl::cli
