// Genesis: the genesis file of a chain, its rules and its hash.
//
// A genesis fixes the chain id, its start time, its parameters, the validators
// that start it and the coin units allocated at its start. Every node of a
// network loads the same file; its hash is bound into every signature, block
// and peer greeting, so two nodes share a chain only when their files hash
// alike. Validator names and notes count only through the hash.
//
// JSON: every record in declaration order; `vesting` may be left out (empty)
// and is always written, "[]" when empty. The genesis file is the pretty form
// (to_pretty), with no newline after the closing brace. Readers skip unknown
// members and also take each record as an array of its values.
//
// Everything here except Genesis::load is pure; values are thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "genesis/chain_params.h"
#include "json/json.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl {

// The fixed coin supply: 100,000,000 coins of 100,000,000 units.
inline constexpr uint64_t kSupplyCap = 10'000'000'000'000'000ULL;
// The least `downtime_window` a genesis may set.
inline constexpr uint64_t kMinDowntimeWindow = 20;
// The longest `heartbeat_ms`: the execution rules count at most this much
// elapsed time per block when they issue new units.
inline constexpr uint64_t kEmissionIntervalCap = 600'000;
// The largest genesis file Genesis::load reads: far above any real genesis
// (a hundred validators and thousands of accounts take well under 4 MiB), so
// that a path naming a device or a huge file cannot exhaust memory.
inline constexpr size_t kMaxGenesisFileBytes = size_t{64} << 20;

struct GenesisValidator {
  std::string name;  // label; hashed, not carried into the state
  Alg alg;
  Bytes pubkey;  // length checked by Genesis::validate, not by the reader
  uint64_t stake = 0;

  bool operator==(const GenesisValidator&) const = default;
  Address address() const { return Address::from_pubkey(alg.id(), pubkey); }
};

struct GenesisAccount {
  Address address;
  uint64_t balance = 0;
  std::string note;  // hashed, not carried into the state

  bool operator==(const GenesisAccount&) const = default;
};

struct GenesisVesting {
  Address address;
  uint64_t amount = 0;  // credited at the start and locked by the schedule
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;  // positive in a valid genesis
  std::string note;

  bool operator==(const GenesisVesting&) const = default;
};

struct Genesis {
  std::string chain_id;
  uint64_t genesis_time_ms = 0;
  ChainParams params;
  std::vector<GenesisValidator> validators;
  std::vector<GenesisAccount> accounts;
  std::vector<GenesisVesting> vesting;

  bool operator==(const Genesis&) const = default;

  // Reads the file at `path` as UTF-8 JSON (white space only after the
  // value) and runs validate(). A file that cannot be read gives "cannot
  // read {path}: {reason}" with the reasons of files::read_file (util/file.h):
  // "Is a directory", "it is not a regular file" (a FIFO or a device,
  // refused unread), "File too large" beyond kMaxGenesisFileBytes. JSON and
  // rule failures are returned unchanged. The only operation here that does
  // I/O.
  static Result<Genesis> load(const std::string& path);

  // Parses the text of a genesis file without validating it.
  static Result<Genesis> parse(std::string_view text);

  // The genesis rules in their fixed order; the first failing rule is the
  // result. Pure.
  Status validate() const;

  // SHA3-256 over "QVL-GENESIS" and every field in declaration order (the six
  // parameters always, `downtime_window` included). Does not validate.
  Hash hash() const;

  // The bytes of a genesis file: the pretty form, no trailing newline.
  std::string to_pretty() const;
};

constexpr auto json_codec(GenesisValidator*) {
  using namespace json;
  return record<GenesisValidator>(
      "GenesisValidator", field("name", &GenesisValidator::name), field("alg", &GenesisValidator::alg),
      field("pubkey", &GenesisValidator::pubkey, json::hexbytes), field("stake", &GenesisValidator::stake));
}

constexpr auto json_codec(GenesisAccount*) {
  using namespace json;
  return record<GenesisAccount>("GenesisAccount", field("address", &GenesisAccount::address),
                                field("balance", &GenesisAccount::balance),
                                field("note", &GenesisAccount::note));
}

constexpr auto json_codec(GenesisVesting*) {
  using namespace json;
  return record<GenesisVesting>(
      "GenesisVesting", field("address", &GenesisVesting::address), field("amount", &GenesisVesting::amount),
      field("start_ms", &GenesisVesting::start_ms), field("duration_ms", &GenesisVesting::duration_ms),
      field("note", &GenesisVesting::note));
}

constexpr auto json_codec(Genesis*) {
  using namespace json;
  return record<Genesis>(
      "Genesis", field("chain_id", &Genesis::chain_id), field("genesis_time_ms", &Genesis::genesis_time_ms),
      field("params", &Genesis::params), field("validators", &Genesis::validators),
      field("accounts", &Genesis::accounts), field("vesting", &Genesis::vesting, or_default));
}

}  // namespace qvl
