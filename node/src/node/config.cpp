/*
 * Parses node.json into a Config with its relative paths already joined, and derives start-up
 * numbers from it. load() bounds the read and hands the text to from_text(), which parses first
 * and then rewrites the path keys. Derived values are computed on request, so a number too large
 * for them fails there and not while loading.
 */
#include "node/config.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/checked.h"
#include "util/file.h"

namespace qvl::node {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton takes a C string and would stop at an embedded NUL, accepting text with bytes after
  // it.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

Status IpAddressCodec::read(json::Reader& r, IpAddress& out) const {
  std::string_view s;
  QVL_TRY(r.read_string(s, "an IP address"));
  auto a = IpAddress::parse(s);
  if (!a) return fail("invalid IP address syntax: {}", json::echo(s));
  out = *a;
  return {};
}

void IpAddressCodec::write(json::Writer& w, const IpAddress& a) const { w.string(a.to_string()); }

// With "/etc/n/node.json", "data" becomes "/etc/n/data"; with an empty config path it becomes
// "./data".
std::string join_to_config_folder(const std::string& config_path, const std::string& rel) {
  if (!rel.empty() && rel.front() == '/') return rel;
  const size_t slash = config_path.rfind('/');
  // A bare file name has the working folder as its folder: nothing to add.
  if (slash == std::string::npos) return config_path.empty() ? "./" + rel : rel;
  return config_path.substr(0, slash + 1) + rel;
}

Result<Config> Config::from_text(std::string_view text, const std::string& path) {
  QVL_ASSIGN(Config c, json::from_text<Config>(text));
  c.genesis = join_to_config_folder(path, c.genesis);
  c.data_dir = join_to_config_folder(path, c.data_dir);
  if (c.validator_key) c.validator_key = join_to_config_folder(path, *c.validator_key);
  if (c.faucet_key) c.faucet_key = join_to_config_folder(path, *c.faucet_key);
  return c;
}

Result<Config> Config::load(const std::string& path) {
  // node.json is a few hundred bytes; a bound keeps a wrong path (a device,
  // a huge file) from exhausting memory.
  auto text = files::read_file<std::string>(path, size_t{1} << 20);
  if (!text.ok()) return text.error().with_context(fmt::format("reading {}", path));
  return from_text(*text, path);
}

Result<uint64_t> Config::faucet_units() const {
  // The largest faucet_coins that fits is 184,467,440,737.
  auto units = checked_mul<uint64_t>(faucet_coins, 100'000'000);
  if (!units)
    return fail("faucet_coins {} is too large: the payout in units does not fit 64 bits", faucet_coins);
  return *units;
}

Result<Config::Retention> Config::retention(uint64_t block_time_ms) const {
  Retention r;
  // An explicit block count returns before the validator minimum and the block time check, so
  // neither applies to it.
  if (retain_blocks) {
    r.blocks = *retain_blocks;
    return r;
  }
  uint64_t days = retain_days;
  // Zero days is not raised: it yields 0 blocks, which keeps everything. A validator with 2 days
  // and 1000 ms blocks gets 22 days, so 1,900,800 blocks, and raised_from 2.
  if (validator_key && days >= 1 && days < kValidatorRetainDays) {
    r.raised_from = days;
    days = kValidatorRetainDays;
  }
  auto ms = checked_mul<uint64_t>(days, 86'400'000);
  if (!ms)
    return fail("retain_days {} is too large: the retention in milliseconds does not fit 64 bits", days);
  if (block_time_ms == 0) return Error("cannot derive the blocks to keep: the genesis block_time_ms is 0");
  r.blocks = *ms / block_time_ms;
  return r;
}

std::string to_pretty_text(const Config& c) { return json::to_pretty(c); }

}  // namespace qvl::node
