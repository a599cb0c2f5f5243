// ChainParams: the parameters a genesis file fixes for the life of a chain.
//
// Six u64 values. `downtime_window` may be left out of every JSON form and is
// then 10000; every writer (pretty, compact, value) leaves it out at 10000, so
// a file without it and the same file with 10000 read, write and hash alike.
// A plain value; thread-compatible.
#pragma once

#include <cstdint>

#include "json/json.h"

namespace qvl {

struct ChainParams {
  static constexpr uint64_t kDefaultDowntimeWindow = 10000;

  uint64_t block_time_ms = 0;                         // target interval between blocks
  uint64_t epoch_ms = 0;                              // length of an epoch
  uint64_t unbonding_ms = 0;                          // delay between an unbonding and its release
  uint64_t heartbeat_ms = 0;                          // longest wait for an empty block
  uint64_t r_min = 0;                                 // least stake (with delegations) to be eligible
  uint64_t downtime_window = kDefaultDowntimeWindow;  // blocks per downtime window

  bool operator==(const ChainParams&) const = default;
};

constexpr auto json_codec(ChainParams*) {
  using namespace json;
  return record<ChainParams>(
      "ChainParams", field("block_time_ms", &ChainParams::block_time_ms),
      field("epoch_ms", &ChainParams::epoch_ms), field("unbonding_ms", &ChainParams::unbonding_ms),
      field("heartbeat_ms", &ChainParams::heartbeat_ms), field("r_min", &ChainParams::r_min),
      field("downtime_window", &ChainParams::downtime_window,
            omit_when_equal(ChainParams::kDefaultDowntimeWindow)));
}

}  // namespace qvl
