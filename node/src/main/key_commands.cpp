// keygen, address, genesis and genesis-hash: local files only, no node.
#include <fmt/format.h>

#include <cstdio>

#include "crypto/keypair.h"
#include "genesis/genesis.h"
#include "main/args.h"
#include "main/commands.h"
#include "main/json_file.h"
#include "tools/coins.h"
#include "types/key_file.h"
#include "util/hex.h"

namespace qvl::cli {

namespace {

// `value` × `factor`, refused (naming the option) when it does not fit.
Result<uint64_t, Failure> scaled(uint64_t value, uint64_t factor, std::string_view option) {
  // Dividing first avoids the overflow that the product itself could hit. With factor 1000 the
  // largest accepted value is 18446744073709551. The factor must not be zero.
  if (value > UINT64_MAX / factor) return fails("{} {} is too large", option, value);
  return value * factor;
}

}  // namespace

Outcome keygen(const Cmd& c) {
  QVL_ASSIGN(const Alg alg, Alg::parse(c.text("alg")));
  QVL_ASSIGN(const KeyPair kp, KeyPair::generate(alg));
  const std::string& out = c.text("out");
  // The key is saved before anything is printed, so an address appears only for a key that reached
  // its file.
  QVL_TRY(save_key_file(kp, out));
  const Address a = kp.address();
  std::printf("address %s  (mainnet form %s)\n", a.to_bech32(Address::kTestPrefix).c_str(),
              a.to_bech32(Address::kMainPrefix).c_str());
  std::printf("key saved to %s - back it up and keep it private\n", out.c_str());
  return {};
}

Outcome address(const Cmd& c) {
  QVL_ASSIGN(const KeyPair kp, load_key(c.text("key")));
  const Address a = kp.address();
  // `hex` is tested first and wins when both flags are given; with neither, the testnet form is
  // printed.
  const std::string shown = c.flag("hex")       ? a.to_hex()
                            : c.flag("mainnet") ? a.to_bech32(Address::kMainPrefix)
                                                : a.to_bech32(Address::kTestPrefix);
  std::printf("%s\n", shown.c_str());
  return {};
}

// Gathers validators and the optional faucet account from the options, sets the parameters, and
// writes the file only once the whole has passed validation. The first error ends the command.
Outcome genesis(const Cmd& c) {
  Genesis g;
  g.chain_id = c.text("chain_id");
  for (const std::string& entry : c.list("validators")) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return Failure("use NAME=KEYFILE:STAKE_COINS");
    const std::string rest = entry.substr(eq + 1);
    // The name ends at the first '=' and the stake starts after the last ':', so a key path may
    // contain colons: "n1=a:b.json:5" gives name "n1", file "a:b.json" and stake "5".
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return Failure("use NAME=KEYFILE:STAKE_COINS");
    // Only the validator's public key goes into the genesis, so a file with
    // just `alg` and `pubkey` is enough: no builder needs others' secrets.
    QVL_ASSIGN(const types::AccountKey key, account_key(rest.substr(0, colon)));
    QVL_ASSIGN(const uint64_t stake, parse_units(rest.substr(colon + 1), 8));
    g.validators.push_back(GenesisValidator{entry.substr(0, eq), key.alg, key.pubkey, stake});
  }
  // Without a faucet key no account is added, and `faucet_coins` is not looked at.
  if (const auto faucet = c.opt_text("faucet_key")) {
    QVL_ASSIGN(const types::AccountKey key, account_key(*faucet));
    QVL_ASSIGN(const uint64_t balance, scaled(c.num("faucet_coins"), tools::kUnitsPerCoin, "--faucet-coins"));
    g.accounts.push_back(
        GenesisAccount{Address::from_pubkey(key.alg.id(), key.pubkey), balance, "testnet faucet"});
  }
  // The clock is read on each run, so repeating the command with the same options records a
  // different genesis time.
  g.genesis_time_ms = now_ms();
  g.params.block_time_ms = c.num("block_time_ms");
  // Hours become milliseconds: 24 hours give 86,400,000.
  QVL_ASSIGN(g.params.epoch_ms, scaled(c.num("epoch_hours"), 3'600'000, "--epoch-hours"));
  QVL_ASSIGN(g.params.unbonding_ms, scaled(c.num("unbonding_hours"), 3'600'000, "--unbonding-hours"));
  QVL_ASSIGN(g.params.heartbeat_ms, scaled(c.num("heartbeat_secs"), 1000, "--heartbeat-secs"));
  QVL_ASSIGN(g.params.r_min, scaled(c.num("r_min_coins"), tools::kUnitsPerCoin, "--r-min-coins"));
  g.params.downtime_window = 10'000;
  // Validation has to come before the write, so that a refused genesis leaves an existing output
  // file as it was.
  QVL_TRY(g.validate());
  const std::string& out = c.text("out");
  QVL_TRY(write_json(out, g.to_pretty()));
  std::printf("genesis written to %s (hash %s)\n", out.c_str(), hex::encode(g.hash()).c_str());
  return {};
}

Outcome genesis_hash(const Cmd& c) {
  const std::string& path = c.text("genesis");
  Result<Genesis> loaded = Genesis::load(path);
  if (!loaded.ok()) {
    // The reader names the file only when it cannot read it.
    const std::string& m = loaded.error().message();
    // Such a message already contains the path and passes unchanged; any other goes through
    // `not_a`, which is given the path as well.
    if (m.starts_with(fmt::format("cannot read {}: ", path))) return Failure(m);
    return not_a(path, "a valid genesis file", m);
  }
  const Genesis g = std::move(loaded).value();
  std::printf("%s\n", hex::encode(g.hash()).c_str());
  // The hash alone goes to standard output, for use by scripts. Flushing it first keeps it ahead
  // of the chain line when both streams end up in the same place.
  std::fflush(stdout);
  // Any chain id other than the mainnet one is shown with the testnet prefix.
  const std::string_view prefix =
      g.chain_id == Address::kMainChainId ? Address::kMainPrefix : Address::kTestPrefix;
  std::fprintf(stderr, "chain %s (addresses %.*s1...)\n", shown_text(g.chain_id).c_str(),
               static_cast<int>(prefix.size()), prefix.data());
  return {};
}

}  // namespace qvl::cli
