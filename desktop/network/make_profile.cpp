// Builds the default network profile and the wallet's known chains from
// desktop/network (README.md there), refusing sources that disagree:
//
//   desktop_make_profile PROFILE GENESIS RETIRED OUT_PROFILE OUT_KNOWN_CHAINS
//
// The profile is PROFILE's members in their order with `genesis_hash`
// (the node's own hash of GENESIS) after `chain_id` and `genesis` last; it
// must read back as a Profile naming that hash. The known chains are
// RETIRED's entries and the current chain's {genesis_hash, unbonding_ms},
// by chain id.
#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/src/node/profile.h"
#include "genesis/genesis.h"
#include "json/json.h"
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
    const json::Value* h = m.value.find("genesis_hash");
    const json::Value* u = m.value.find("unbonding_ms");
    if (m.name.view() == g.chain_id) return fail("{}: {} is the current chain", retired_path, g.chain_id);
    if (!h || !h->is_string() || !is_hash_text(h->as_string()) || !u || !u->is_number() || !u->as_u64()) {
      return fail("{}: {} needs a genesis_hash of 64 hex digits and an unbonding_ms", retired_path, m.name.view());
    }
    json::Value entry = json::Value::object();
    entry.add("genesis_hash", *h);
    entry.add("unbonding_ms", *u);
    known.add(m.name, std::move(entry));
  }
  json::Value current = json::Value::object();
  current.add("genesis_hash", json::Value(hash));
  current.add("unbonding_ms", json::Value(g.params.unbonding_ms));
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
