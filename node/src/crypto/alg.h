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

  // (0x100201 >> 8i) & 0xff for the variant at position i.
  constexpr uint8_t id() const { return static_cast<uint8_t>((0x100201u >> (8 * v_)) & 0xff); }
  constexpr size_t public_key_size() const { return kSizes[v_][0]; }
  constexpr size_t secret_key_size() const { return kSizes[v_][1]; }
  constexpr size_t signature_size() const { return kSizes[v_][2]; }
  constexpr std::string_view json_name() const { return kJsonNames[v_]; }
  constexpr std::string_view cli_name() const { return kCliNames[v_]; }
  constexpr std::string_view debug_name() const { return kDebugNames[v_]; }

 private:
  static constexpr size_t kSizes[3][3] = {{1312, 2560, 2420}, {1952, 4032, 3309}, {32, 64, 7856}};
  static constexpr std::string_view kJsonNames[3] = {"ml-dsa44", "ml-dsa65", "slh-dsa-sha2-128s"};
  static constexpr std::string_view kCliNames[3] = {"ml-dsa-44", "ml-dsa-65", "slh-dsa-sha2-128s"};
  static constexpr std::string_view kDebugNames[3] = {"MlDsa44", "MlDsa65", "SlhDsaSha2_128s"};

  Value v_;
};

// The context string of every signature in the system.
inline constexpr std::string_view kSignatureContext = "quorveler-v1";

}  // namespace qvl
