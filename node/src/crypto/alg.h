// Alg: the three signature algorithms, their sizes, id bytes and names.
//
// The id byte is the algorithm's identifier inside addresses and wherever an
// algorithm is hashed or signed; 1, 2 and 16 are the only valid ones. JSON
// names ("ml-dsa44") differ from the names users type ("ml-dsa-44"); debug
// names ("MlDsa44") appear in messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/mldsa.h"
#include "crypto/slhdsa.h"
#include "util/result.h"

namespace qvl {

class Alg {
 public:
  enum Value : uint8_t { MlDsa44 = 0, MlDsa65 = 1, SlhDsaSha2_128s = 2 };
  static constexpr std::array<Value, 3> kAll = {MlDsa44, MlDsa65, SlhDsaSha2_128s};

  constexpr Alg() : v_(MlDsa44) {}
  constexpr Alg(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Command-line text: exactly "ml-dsa-44", "ml-dsa-65" or "slh-dsa-sha2-128s".
  static Result<Alg> parse(std::string_view text);
  // Id byte (1, 2, 16) to Alg; anything else: "unknown or disabled algorithm id 0x{}".
  static Result<Alg> from_id(uint8_t id);
  // JSON name ("ml-dsa44", "ml-dsa65", "slh-dsa-sha2-128s"), exact match.
  static Result<Alg> from_json_name(std::string_view name);

  constexpr uint8_t id() const { return kIds[v_]; }
  // The sizes stated by each scheme's own header (mldsa.h, slhdsa.h).
  constexpr size_t public_key_size() const { return kSizes[v_].public_key; }
  constexpr size_t secret_key_size() const { return kSizes[v_].secret_key; }
  constexpr size_t signature_size() const { return kSizes[v_].signature; }
  constexpr std::string_view json_name() const { return kJsonNames[v_]; }
  constexpr std::string_view cli_name() const { return kCliNames[v_]; }
  constexpr std::string_view debug_name() const { return kDebugNames[v_]; }

 private:
  static constexpr uint8_t kIds[3] = {1, 2, 16};
  static constexpr crypto::mldsa::Sizes kSizes[3] = {
      crypto::mldsa::sizes(crypto::mldsa::ParamSet::MlDsa44),
      crypto::mldsa::sizes(crypto::mldsa::ParamSet::MlDsa65),
      {crypto::slhdsa::kPublicKeySize, crypto::slhdsa::kSecretKeySize, crypto::slhdsa::kSignatureSize},
  };
  static constexpr std::string_view kJsonNames[3] = {"ml-dsa44", "ml-dsa65", "slh-dsa-sha2-128s"};
  static constexpr std::string_view kCliNames[3] = {"ml-dsa-44", "ml-dsa-65", "slh-dsa-sha2-128s"};
  static constexpr std::string_view kDebugNames[3] = {"MlDsa44", "MlDsa65", "SlhDsaSha2_128s"};

  Value v_;
};

// The context string of every signature in the system.
inline constexpr std::string_view kSignatureContext = "quorveler-v1";

}  // namespace qvl
