// Preparing a node's folder: a new network's first validator, or a node
// that joins an existing network.
//
// init_validator writes, into `dir`, a new ML-DSA-65 `validator.key.json`,
// with a faucet a new ML-DSA-44 `faucet.key.json`, a `genesis.json` with the
// test-network parameters and one validator, and a `node.json` that runs the
// node as that validator. init_node copies a network's genesis file byte for
// byte into `dir` as `genesis.json`, with `validator` creates a validator
// key, and writes `node.json` with the peers and the trusted checkpoint.
//
// Each refuses a folder that already holds its marker file (the validator
// key; node.json), which is what makes a second run safe. Files of a run
// that failed half way stay in place (a rerun is then refused by the key).
// Amounts are whole coins; an amount whose units do not fit 64 bits is
// refused before anything is written.
//
// Key files are created new with owner-only permissions (save_key_file);
// genesis.json and node.json are written in place (tools::write_json).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "genesis/genesis.h"
#include "node/config.h"
#include "util/result.h"

namespace qvl::tools {

// The port of a "host:port" text: the text after the last ':' (all of it
// when there is none), an optional '+' and one or more digits up to 65535;
// anything else gives 8545.
uint16_t port_of(std::string_view addr);

// The parameters of a new test network.
ChainParams testnet_params();

// `now_ms` is the wall clock in milliseconds since the Unix epoch; it
// becomes the genesis time.
Status init_validator(const std::string& dir, const std::string& chain_id, const std::string& name,
                      uint64_t stake, uint64_t faucet_coins, bool public_rpc, uint64_t now_ms,
                      std::ostream& print);

Status init_node(const std::string& dir, const std::string& genesis, const std::vector<std::string>& peers,
                 const std::optional<node::Checkpoint>& checkpoint, bool validator, std::ostream& print);

}  // namespace qvl::tools
