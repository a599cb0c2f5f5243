// send_tx: the one road by which a transaction subcommand reaches the chain.
//
// In this order, the first failure ending it and nothing posted before step
// 9: loads the signing key; works out the acting account (`--from` through
// user_addr, else the key's own); asks the node for /status; refuses any
// typed address of another network (SEEN_HRPS against the node's prefix:
// "qvlr" for chain id "quorveler-1", "tqvlr" otherwise); decodes the genesis
// hash; asks for /account/{hex}; loads the sponsor key; builds the Tx (nonce
// as reported, max_fee_per_byte twice the base fee, the tip); attaches the
// public key only when the chain has none for the account and the key is the
// account's own; signs, and has the sponsor sign; estimates the fee; posts
// it to /tx; prints
//   submitted {tx_hash} ({size} bytes, fee about {coins}.{8 digits} coins,
//   paid by sender|sponsor; +0.001 coin per account it creates)
//
// The base fee per byte is read from the /status answer (the account answer
// has none); a node that reports none gives 1. A base fee whose double or
// whose estimate does not fit in 64 bits is refused, never wrapped.
#pragma once

#include <cstdint>

#include "main/failure.h"
#include "main/grammar.h"
#include "types/tx_kind.h"

namespace qvl::cli {

Outcome send_tx(const Signer& signer, types::TxKind kind);

// The fee estimate's surcharge of a kind, in units: 10 coins for an asset,
// 100, 10 or 1 coin for a name of at most 3, 4, or 5 and more bytes.
uint64_t fee_surcharge(const types::TxKind& kind);

// "1.23456789": units shown as coins with all eight decimals.
std::string coins_text(uint64_t units);

}  // namespace qvl::cli
