// Builds the default network profile and the wallet's known chains from
// desktop/network (README.md there), refusing sources that disagree:
//
//   desktop_make_profile PROFILE GENESIS RETIRED OUT_PROFILE OUT_KNOWN_CHAINS
//
// The profile is PROFILE's members in their order with `genesis_hash`
// (the node's own hash of GENESIS) after `chain_id` and `genesis` last; it
// must read back as a Profile naming that hash. The known chains are
// RETIRED's entries and the current chain's, by chain id: each with its
// genesis_hash and unbonding_ms, and the anchor the wallet's first pin
// starts from: genesis_time_ms and genesis_validators_hash (the hash of the
// set that signs block 1, as the node builds it from the genesis), and the
// profile's trusted_checkpoint {height, hash, time_ms} when it has one. A
// retired chain keeps whichever of these it was listed with.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/src/node/profile.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "state/active_set.h"
#include "state/state.h"
#include "util/file.h"
#include "util/hex.h"

namespace {

using namespace qvl;

Result<json::Value> read_json(const std::string& path) {
  QVL_ASSIGN(const std::string text, files::read_file<std::string>(path, size_t{64} << 20));
  Result<json::Value> value = json::parse(text);
  return std::move(value).context("{}", path);
}

Status write_text(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return fail("cannot create the folder of {}: {}", path, ec.message());
  return files::replace_file(path, as_bytes(text), 0644).context("writing {}", path);
}

bool is_hash_text(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A page reads these numbers as doubles: they must be exact there.
bool is_page_count(const json::Value* v) {
  if (!v || !v->is_number()) return false;
  const auto n = v->as_u64();
  return n && *n > 0 && *n <= (uint64_t{1} << 53);
}

bool is_hash_value(const json::Value* v) { return v && v->is_string() && is_hash_text(v->as_string()); }

// The checkpoint of a known chain: {height, hash, time_ms}, the block's
// height, its hash in lowercase and its timestamp_ms (the wallet decides
// from the time alone whether the checkpoint is recent enough to start from).
Result<json::Value> checkpoint_entry(const json::Value& cp, std::string_view where) {
  const json::Value* h = cp.find("height");
  const json::Value* hash = cp.find("hash");
  const json::Value* t = cp.find("time_ms");
  if (!cp.is_object() || !is_page_count(h) || !is_hash_value(hash) || !is_page_count(t)) {
    return fail("{}: a checkpoint is {{\"height\", \"hash\" (64 lowercase hex), \"time_ms\" (the block's timestamp_ms)}}",
                where);
  }
  json::Value out = json::Value::object();
  out.add("height", *h);
  out.add("hash", *hash);
  out.add("time_ms", *t);
  return out;
}

Status run(const std::string& profile_path, const std::string& genesis_path, const std::string& retired_path,
           const std::string& out_profile, const std::string& out_known) {
  QVL_ASSIGN(const json::Value fields, read_json(profile_path));
  if (!fields.is_object()) return fail("{}: not a JSON object", profile_path);
  for (const char* computed : {"genesis", "genesis_hash"}) {
    if (fields.find(computed)) return fail("{}: `{}` is made from the genesis file; leave it out", profile_path, computed);
  }
  QVL_ASSIGN(const std::string genesis_text, files::read_file<std::string>(genesis_path, size_t{64} << 20));
  QVL_ASSIGN(const Genesis g, Genesis::parse(genesis_text).context("{}", genesis_path));
  QVL_TRY(g.validate().context("{}", genesis_path));
  const std::string hash = hex::encode(g.hash());
  QVL_ASSIGN(json::Value genesis_value, json::parse(genesis_text));

  json::Value profile = json::Value::object();
  for (const json::Value::Member& m : fields.as_object()) {
    profile.add(m.name, m.value);
    if (m.name == "chain_id") profile.add("genesis_hash", json::Value(hash));
  }
  profile.add("genesis", std::move(genesis_value));
  const std::string profile_text = json::write(profile, json::Layout::pretty);
  QVL_ASSIGN(const desktop::Profile read_back, desktop::read_profile(profile_text).context("{}", profile_path));
  if (read_back.chain_id != g.chain_id) {
    return fail("{} names chain {} but the genesis is {}'s", profile_path, read_back.chain_id, g.chain_id);
  }

  QVL_ASSIGN(const json::Value retired, read_json(retired_path));
  if (!retired.is_object()) return fail("{}: not a JSON object", retired_path);
  json::Value known = json::Value::object();
  for (const json::Value::Member& m : retired.as_object()) {
    const std::string where = fmt::format("{}: {}", retired_path, m.name.view());
    if (m.name.view() == g.chain_id) return fail("{}: {} is the current chain", retired_path, g.chain_id);
    if (!is_hash_value(m.value.find("genesis_hash")) || !is_page_count(m.value.find("unbonding_ms")))
      return fail("{} needs a genesis_hash of 64 hex digits and an unbonding_ms", where);
    json::Value entry = json::Value::object();
    entry.add("genesis_hash", *m.value.find("genesis_hash"));
    entry.add("unbonding_ms", *m.value.find("unbonding_ms"));
    const json::Value* t = m.value.find("genesis_time_ms");
    const json::Value* v = m.value.find("genesis_validators_hash");
    if (t || v) {
      if (!is_page_count(t) || !is_hash_value(v))
        return fail("{}: genesis_time_ms and genesis_validators_hash come together", where);
      entry.add("genesis_time_ms", *t);
      entry.add("genesis_validators_hash", *v);
    }
    if (const json::Value* cp = m.value.find("checkpoint")) {
      QVL_ASSIGN(json::Value c, checkpoint_entry(*cp, where));
      entry.add("checkpoint", std::move(c));
    }
    known.add(m.name, std::move(entry));
  }
  // The set that signs block 1 is the first state's, as the node builds it.
  QVL_ASSIGN(const State first, State::from_genesis(g).context("{}", genesis_path));
  json::Value current = json::Value::object();
  current.add("genesis_hash", json::Value(hash));
  current.add("unbonding_ms", json::Value(g.params.unbonding_ms));
  current.add("genesis_time_ms", json::Value(g.genesis_time_ms));
  current.add("genesis_validators_hash", json::Value(hex::encode(state::validators_hash(first))));
  if (const json::Value* cp = fields.find("trusted_checkpoint"); cp && !cp->is_null()) {
    QVL_ASSIGN(json::Value c, checkpoint_entry(*cp, fmt::format("{}: trusted_checkpoint", profile_path)));
    current.add("checkpoint", std::move(c));
  }
  if (!is_page_count(current.find("unbonding_ms")) || !is_page_count(current.find("genesis_time_ms")))
    return fail("{}: the unbonding period and the genesis time must be positive and below 2^53", genesis_path);
  known.add(g.chain_id, std::move(current));

  QVL_TRY(write_text(out_profile, profile_text));
  return write_text(out_known, json::write_sorted(known, json::Layout::pretty));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: desktop_make_profile PROFILE GENESIS RETIRED OUT_PROFILE OUT_KNOWN_CHAINS\n");
    return 2;
  }
  const qvl::Status s = run(argv[1], argv[2], argv[3], argv[4], argv[5]);
  if (!s.ok()) {
    std::fprintf(stderr, "desktop_make_profile: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
