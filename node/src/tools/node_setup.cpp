/*
 * Fills a node's folder with keys, genesis and configuration, either for the first validator of a
 * new network or for a node that joins one. Both set-ups first look for their marker file, then
 * create the folder, write the key files and the genesis, and store node.json last, starting from
 * base_config. The configuration names its files by the same bare names that in_dir places in the
 * folder, so a renamed file must change in both places. Progress and next steps go to `print`.
 */
#include "tools/node_setup.h"

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <system_error>

#include "crypto/keypair.h"
#include "tools/coins.h"
#include "tools/files.h"
#include "types/key_file.h"
#include "util/checked.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/u128.h"

namespace qvl::tools {
namespace {

std::string in_dir(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// Whether the file system reports an entry at `path`; any failure to ask
// (not found, no permission) counts as none.
bool entry_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as an entry and blocks
  // the set-up.
  return ::lstat(path.c_str(), &st) == 0;
}

Status make_dirs(const std::string& dir) {
  std::error_code ec;
  // A folder that already exists is no error here; the marker files decide whether it may be used.
  std::filesystem::create_directories(dir, ec);
  if (ec) return files::os_failure(ec.value());
  return {};
}

// Whole coins in units, refused when they do not fit 64 bits.
Result<uint64_t> units_of(uint64_t whole, std::string_view what) {
  // 184,467,440,737 coins is the largest amount that fits; one more would overflow.
  std::optional<uint64_t> u = checked_mul(whole, kUnitsPerCoin);
  if (!u)
    return fail("{} of {} coins is too large (at most {} coins)", what, whole, UINT64_MAX / kUnitsPerCoin);
  return *u;
}

// Settings common to both set-ups. The API listens on loopback unless init_validator is asked for
// a public one, and the caller adds keys, peers and retention.
node::Config base_config() {
  node::Config c;
  c.genesis = "genesis.json";
  c.data_dir = "data";
  c.listen = "0.0.0.0:26656";
  c.rpc = "127.0.0.1:8545";
  c.faucet_coins = 1000;
  c.snapshot_interval = 500;
  return c;
}

}  // namespace

uint16_t port_of(std::string_view addr) {
  constexpr uint16_t kDefault = 8545;
  // Searching from the right makes "[::1]:9000" give 9000, as the earlier colons belong to the
  // host.
  const size_t colon = addr.rfind(':');
  std::string_view port = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  // Twenty digits are the most a 64-bit number can have, so longer text is turned away before
  // parsing.
  if (port.empty() || port.size() > 20) return kDefault;
  std::optional<uint64_t> v = parse_u64(port);
  // This bound is what makes the narrowing cast below exact: 65535 passes and 65536 falls back to
  // the default.
  if (!v || *v > 65535) return kDefault;
  return static_cast<uint16_t>(*v);
}

// Positional like mainnet_params, from which it differs in the second and fourth values.
ChainParams testnet_params() {
  return ChainParams{2'000,  3'600'000,       1'814'400'000,
                     30'000, 100'000'000'000, ChainParams::kDefaultDowntimeWindow};
}

Status init_validator(const std::string& dir, const std::string& chain_id, const std::string& name,
                      uint64_t stake, uint64_t faucet_coins, bool public_rpc, uint64_t now_ms,
                      std::ostream& print) {
  const std::string key_path = in_dir(dir, "validator.key.json");
  if (entry_exists(key_path))
    return fail(ErrorCode::exists, "{} already has a validator key; refusing to overwrite", dir);
  // Both conversions come before make_dirs, so a refused amount leaves no folder behind.
  QVL_ASSIGN(const uint64_t stake_units, units_of(stake, "a stake"));
  QVL_ASSIGN(const uint64_t faucet_units, units_of(faucet_coins, "a faucet"));
  QVL_TRY(make_dirs(dir));

  QVL_ASSIGN(const KeyPair key, KeyPair::generate(Alg::MlDsa65));
  // Saved before the genesis names its public key, so a genesis is not written for a key that
  // failed to reach the disk.
  QVL_TRY(save_key_file(key, key_path));
  Genesis g;
  // A faucet of zero coins means none at all: no key, no account and, further down, no faucet_key
  // in node.json.
  if (faucet_units > 0) {
    QVL_ASSIGN(const KeyPair faucet, KeyPair::generate(Alg::MlDsa44));
    QVL_TRY(save_key_file(faucet, in_dir(dir, "faucet.key.json")));
    g.accounts.push_back(GenesisAccount{faucet.address(), faucet_units, "testnet faucet"});
  }
  g.chain_id = chain_id;
  g.genesis_time_ms = now_ms;
  g.params = testnet_params();
  g.validators.push_back(GenesisValidator{name, key.alg, key.public_key, stake_units});
  // Checked before writing, so an invalid genesis is not stored, though the keys are already in
  // the folder.
  QVL_TRY(g.validate());
  QVL_TRY(write_json(in_dir(dir, "genesis.json"), g));

  node::Config c = base_config();
  // Replaces the loopback address by all interfaces, on the same port.
  if (public_rpc) c.rpc = "0.0.0.0:8545";
  c.validator_key = "validator.key.json";
  if (faucet_units > 0) c.faucet_key = "faucet.key.json";
  c.retain_days = node::kValidatorRetainDays;
  QVL_TRY(write_json(in_dir(dir, "node.json"), c));

  print << "New network '" << chain_id << "' created in " << dir << "\n"
        << "  validator address  " << key.address().to_hex() << "\n"
        << "  genesis hash       " << hex::encode(g.hash()) << "\n"
        << "\n"
        << "Start it:            quorveler run --config " << dir << "/node.json\n"
        << "Check it:            quorveler status        (API on port " << port_of(c.rpc) << ")\n"
        << "Let others join:     give them genesis.json and your address <public-ip>:26656\n"
        << "Back up NOW:         " << dir << "/validator.key.json (never run it on two machines)\n";
  return {};
}

Status init_node(const std::string& dir, const std::string& genesis, const std::vector<std::string>& peers,
                 const std::optional<node::Checkpoint>& checkpoint, bool validator, std::ostream& print) {
  const std::string config_path = in_dir(dir, "node.json");
  if (entry_exists(config_path)) return fail(ErrorCode::exists, "{} already has a node.json", dir);
  QVL_TRY(make_dirs(dir));

  // The bytes that are validated are the bytes copied.
  Result<std::string> text = files::read_file<std::string>(genesis, kMaxGenesisFileBytes);
  // The reason carries no path of its own, so the file is named here.
  if (!text.ok()) return text.error().with_context(fmt::format("cannot read {}", genesis));
  // Parsing and validation precede the copy, so a bad genesis does not replace one already in the
  // folder.
  QVL_ASSIGN(const Genesis g, Genesis::parse(*text));
  QVL_TRY(g.validate());
  const std::string copy = in_dir(dir, "genesis.json");
  // With an error code, equivalent returns false instead of throwing when the copy does not exist
  // yet, so a first run goes on to write it.
  std::error_code ec;
  // A genesis given as the very file it is copied to stays as it is.
  if (!std::filesystem::equivalent(genesis, copy, ec)) QVL_TRY(write_plain(copy, *text));

  node::Config c = base_config();
  c.peers = peers;
  c.trusted_checkpoint = checkpoint;
  if (validator) {
    // This key is absent from the copied genesis, hence the advice to fund and bond it.
    QVL_ASSIGN(const KeyPair key, KeyPair::generate(Alg::MlDsa65));
    QVL_TRY(save_key_file(key, in_dir(dir, "validator.key.json")));
    print << "validator key created: " << key.address().to_hex() << " (fund it, then `quorveler bond`)\n";
    c.validator_key = "validator.key.json";
    c.retain_days = node::kValidatorRetainDays;
  }
  // Written last because node.json is the marker tested at the start: a run that stops earlier
  // does not leave it behind.
  QVL_TRY(write_json(config_path, c));
  print << "Node for '" << g.chain_id << "' set up in " << dir << " (genesis hash " << hex::encode(g.hash())
        << ")\n"
        << "Start it: quorveler run --config " << dir << "/node.json\n";
  return {};
}

}  // namespace qvl::tools
