// Config: node.json, the one configuration file of a running node.
//
// Config::load reads the file, parses it strictly (keys in any order,
// unknown keys skipped with their values, a repeated key or a missing
// required one refused with the key named, null for an optional value
// meaning absent) and joins the four path keys (genesis, data_dir,
// validator_key, faucet_key) to the folder holding the file when they are
// relative, so a node folder can be moved as a whole. Nothing else is
// checked here: whether files exist and addresses resolve is start-up's
// business. trusted_proxies entries are IP addresses, parsed while reading.
//
// The pretty writer (to_pretty_text) writes the keys in declaration order,
// two-space indent, no newline at the end; optional values that are absent
// are null, except cors_origins (left out when absent), history and
// trust_proxy (only when true) and trusted_proxies (only when not empty).
// Reading its text gives the same Config back.
//
// Plain values; everything here is pure except Config::load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/result.h"

namespace qvl::node {

// An IPv4 or IPv6 address, written in its standard text form.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpAddressCodec {
  using value_type = IpAddress;
  Status read(json::Reader& r, IpAddress& out) const;
  void write(json::Writer& w, const IpAddress& a) const;
};
constexpr IpAddressCodec json_codec(IpAddress*) { return {}; }

// A block trusted for state sync and the stale-head rule.
struct Checkpoint {
  uint64_t height = 0;
  std::string hash;  // 64 lowercase hexadecimal characters (not checked here)
  bool operator==(const Checkpoint&) const = default;
};

constexpr auto json_codec(Checkpoint*) {
  using namespace json;
  return record<Checkpoint>("Checkpoint", field("height", &Checkpoint::height),
                            field("hash", &Checkpoint::hash));
}

struct Config {
  std::string genesis;
  std::string data_dir;
  std::string listen;
  std::string rpc;
  std::vector<std::string> peers;
  std::optional<std::string> validator_key;
  std::optional<std::string> faucet_key;
  uint64_t faucet_coins = 1000;
  uint64_t retain_days = 2;
  std::optional<Checkpoint> trusted_checkpoint;
  uint64_t snapshot_interval = 500;
  std::optional<uint64_t> retain_blocks;
  std::optional<std::vector<std::string>> cors_origins;
  bool history = false;
  bool trust_proxy = false;
  std::vector<IpAddress> trusted_proxies;

  bool operator==(const Config&) const = default;

  // Reads, parses and completes node.json. An unreadable file fails with
  // "reading {path}: {reason}"; a parse failure with the reader's message.
  static Result<Config> load(const std::string& path);
  // The same from text, `path` naming where it came from (for the folder
  // that relative paths are joined to).
  static Result<Config> from_text(std::string_view text, const std::string& path);

  // ---- values derived at start-up
  // faucet_coins × 100,000,000, refused when it exceeds 64 bits.
  Result<uint64_t> faucet_units() const;

  struct Retention {
    uint64_t blocks = 0;                  // 0 keeps every block
    std::optional<uint64_t> raised_from;  // retain_days raised to 22 from this
  };
  // retain_blocks when present; else retain_days × 86,400,000 ÷
  // block_time_ms, retain_days 1 to 21 taken as 22 for a validator.
  // Refused when the milliseconds exceed 64 bits or block_time_ms is 0.
  Result<Retention> retention(uint64_t block_time_ms) const;
};

// Days of blocks a validator keeps at least, for evidence.
inline constexpr uint64_t kValidatorRetainDays = 22;

constexpr auto json_codec(Config*) {
  using namespace json;
  using C = Config;
  return record<C>(
      "Config", field("genesis", &C::genesis), field("data_dir", &C::data_dir), field("listen", &C::listen),
      field("rpc", &C::rpc), field("peers", &C::peers), field("validator_key", &C::validator_key),
      field("faucet_key", &C::faucet_key), field("faucet_coins", &C::faucet_coins, or_value(uint64_t{1000})),
      field("retain_days", &C::retain_days, or_value(uint64_t{2})),
      field("trusted_checkpoint", &C::trusted_checkpoint),
      field("snapshot_interval", &C::snapshot_interval, or_value(uint64_t{500})),
      field("retain_blocks", &C::retain_blocks), field("cors_origins", &C::cors_origins, omit_when_absent),
      field("history", &C::history, omit_when_zero), field("trust_proxy", &C::trust_proxy, omit_when_zero),
      field("trusted_proxies", &C::trusted_proxies, omit_when_empty));
}

// The pretty text of node.json.
std::string to_pretty_text(const Config& c);

// `rel` taken from the folder of `config_path`: absolute paths unchanged.
std::string join_to_config_folder(const std::string& config_path, const std::string& rel);

}  // namespace qvl::node
