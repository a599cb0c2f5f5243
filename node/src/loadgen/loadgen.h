// The load generator: funds a set of fresh accounts from one funded key,
// then submits signed transfers from them round-robin against one or more
// node APIs and watches the final blocks, and sums up what happened.
//
// The run, in order:
//   1. GET /status of the first node: chain id, genesis hash, base fee. A
//      node that does not answer yet is waited for (`start_wait_ms`).
//   2. `accounts` fresh ML-DSA-44 keys (on the signing threads); the funding
//      key pays them as a tree (plan.h), level by level, each level waiting
//      until every one of its transfers is final. A refusal while funding
//      ends the run; a funding transfer not final after `lost_after_ms`
//      that the chain has not taken (its payer's nonce on chain is at or
//      below it) is signed and sent again.
//   3. For `duration_ms`, every signing thread takes its share of the
//      accounts round-robin and submits a transfer of `amount` units from
//      each to the next account, at most `window` unfinalised at once per
//      account (the pool queues at most 16 per sender), paced to `rate`
//      transfers a second overall (0: as fast as the nodes take them).
//      Account k always talks to node k mod (number of nodes), so that its
//      nonces arrive in order. Nonces are counted locally; a refusal (other
//      than "too many requests" and "busy", which are retried unchanged)
//      resyncs the account's nonce from GET /account. A node may accept a
//      transfer and lose it (it stops before a peer has it): an account
//      whose transfers in flight make no progress for `lost_after_ms` while
//      the chain makes blocks gives up those the chain has not taken and
//      goes on from its nonce on chain (`given_up`). The fee cap is
//      `fee_multiplier` times the base fee the last block reported.
//   4. Up to `settle_ms` more for every accepted transfer to be final.
// One watcher thread reads every final block from the first node (from the
// next one while a node does not answer) (GET /status, then
// GET /block/{height}), matches its transactions against the submitted
// ones and records the block's size.
//
// The figures: submitted, accepted, refused by reason, included, lost
// (accepted, not final by the end: given up ones among them unless they
// turned up after all), given up; per block the bytes of its transactions
// against the 1,000,000-byte limit; time from submission (just before the
// POST) to final (the watcher saw the block; up to one poll late).
//
// Progress lines go to `progress` every `progress_ms`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/value.h"
#include "loadgen/plan.h"
#include "util/result.h"

namespace qvl::loadgen {

struct Config {
  std::vector<std::string> rpcs;     // node API base URLs; the first is watched
  std::vector<std::string> sources;  // local addresses to spread connections over (may be empty)
  std::string key_path;              // the funding key file
  size_t accounts = 100;
  uint64_t rate = 0;  // transfers a second; 0: as fast as the nodes take them
  uint64_t duration_ms = 30'000;
  unsigned threads = 4;
  unsigned window = 16;
  uint64_t fund_units = 1'000'000'000;  // what each account keeps for the load (10 coins)
  uint64_t amount = 1;
  uint64_t fee_multiplier = 2;
  uint64_t settle_ms = 60'000;
  uint64_t progress_ms = 5'000;
  uint64_t poll_ms = 50;
  uint64_t funding_timeout_ms = 120'000;  // per level
  // An accepted transfer the chain has not taken after this long (while it
  // makes blocks) is given up: its account goes on from its nonce on chain.
  uint64_t lost_after_ms = 30'000;
  // How long to wait at the start for a node that does not answer yet.
  uint64_t start_wait_ms = 120'000;
  std::FILE* progress = stdout;
};

struct Summary {
  uint64_t load_ms = 0;  // the submitting window, measured
  uint64_t submitted = 0;
  uint64_t accepted = 0;
  uint64_t included = 0;
  uint64_t lost = 0;      // accepted, not final at the end
  uint64_t given_up = 0;  // accepted, given up during the load (the chain had not taken them), signed again
  uint64_t lost_after_ms = 0;                  // the configuration's, for the text
  std::map<std::string, uint64_t> refused;     // reason -> count (retried ones included)
  uint64_t first_height = 0, last_height = 0;  // the blocks of the load window
  std::vector<BlockSeen> blocks;               // first_height..last_height
  FillSummary fill;
  Spread to_final_ms;
  uint64_t largest_tx = 0;
  uint64_t base_fee_start = 0, base_fee_end = 0;
};

Result<Summary> run(const Config& config);

// The summary as lines of text, and as a JSON object (for scripts).
std::string summary_text(const Summary& s);
json::Value summary_json(const Summary& s);

}  // namespace qvl::loadgen
