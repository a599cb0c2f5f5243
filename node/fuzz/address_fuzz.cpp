// The address readers (hex, bech32m, user input) and the generic bech32m
// decoder on arbitrary text. Never crashes; every refusal is a message of
// printable ASCII; whatever is accepted has a known id byte and writes back
// to the same text (modulo case, white space and "0x").
#include <cstdlib>
#include <string>

#include "crypto/address.h"
#include "crypto/bech32.h"
#include "fuzz_target.h"

namespace qvl::fuzz::address_target {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_message(const qvl::Error& e) {
  check(!e.message().empty());
  for (char c : e.message()) check(c >= 0x20 && c < 0x7f);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace
}  // namespace qvl::fuzz::address_target

QVL_FUZZ_TARGET(address) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto hex = qvl::Address::from_hex(text);
  if (hex.ok()) {
    check(qvl::Address::known_alg_id(hex->alg_id()));
    check(lower(text).find(hex->to_hex()) != std::string::npos);
  } else {
    check_message(hex.error());
  }

  auto b32 = qvl::Address::from_bech32(text);
  if (b32.ok()) {
    check(qvl::Address::known_alg_id(b32->address.alg_id()));
    check(b32->prefix == "qvlr" || b32->prefix == "tqvlr");
    check(lower(text).find(b32->address.to_bech32(b32->prefix)) != std::string::npos);
  } else {
    check_message(b32.error());
  }

  auto any = qvl::Address::parse_any(text);
  if (any.ok()) {
    check((hex.ok() && *any == *hex) || (b32.ok() && *any == b32->address));
  } else {
    check_message(any.error());
  }

  const auto d = qvl::crypto::bech32m_decode(text);
  if (d.ok()) check(qvl::crypto::bech32m_encode(d.hrp, d.data()) == lower(text));
  return 0;
}
