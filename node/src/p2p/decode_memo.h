// Remembers the last gossiped frames decoded, so that the same bytes from
// another peer are not decoded again.
//
// Every peer relays every transaction and every proposal it takes, so on a
// small network each one arrives two or three times, byte for byte the same
// (the encoding is canonical). Decoding is a pure function of the bytes: a
// frame equal to one decoded recently gets a copy of that message, which is
// what decoding it would have given, at a fraction of the cost (a copy of a
// 1 MB block against reading 2 MB of JSON and hex). Nothing downstream can
// tell the difference, so every later check (the worker's, the loop's
// duplicate tests, the charging) is unchanged.
//
// A transaction's bytes also carry a flag (PassedFlag) that the node's tx
// worker raises once it has passed that transaction on: a later copy of
// those bytes is then dropped unread, which is what the worker would do
// with it (it drops a copy of a transaction it passed recently, and it
// remembers far more of them than this memo holds). Until then every copy
// goes on as before.
//
// Only transactions and proposals are remembered; everything else is decoded
// as it comes. A transaction's frame is found by a 64-bit hash of its bytes,
// a proposal's (two are kept, each of megabytes) by its length, and then
// compared with the remembered frame in full; at most two remembered frames
// with that key are compared, newest first, so a peer that sends frames
// colliding with others' can cause misses (plain decoding) and no more.
//
// Thread-safe: the connections' threads share one memo; its lock is a leaf
// held only to look up or insert a slot, never while bytes are compared,
// decoded or copied.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/msg.h"
#include "p2p/net.h"
#include "util/result.h"

namespace qvl::p2p {

class DecodeMemo {
 public:
  // What one kind keeps: at most `entries` frames of at most `bytes` in all
  // (payload bytes; the decoded copies cost about as much again).
  struct Limits {
    size_t entries = 0;
    size_t bytes = 0;
  };
  // The copies of a transaction or a proposal come within milliseconds of
  // one another: about two seconds of a full chain's transactions at
  // 2,000 ms blocks, and the last two proposals.
  static constexpr Limits kTxLimits{512, 4 * 1024 * 1024};
  static constexpr Limits kProposalLimits{2, 8 * 1024 * 1024};

  // What a frame gives: its message, or none for a copy of a transaction
  // already passed on; a transaction's flag (null for other kinds).
  struct Decoded {
    std::optional<Msg> msg;
    PassedFlag passed;
  };

  DecodeMemo(Limits tx = kTxLimits, Limits proposal = kProposalLimits)
      : tx_(tx, true), proposal_(proposal, false) {}
  DecodeMemo(const DecodeMemo&) = delete;
  DecodeMemo& operator=(const DecodeMemo&) = delete;

  // decode(payload): a copy of the remembered message when these bytes were
  // decoded recently (nothing when they are a transaction already passed
  // on), else decoded now and remembered when it is a transaction or a
  // proposal.
  Result<Decoded> decode(std::string payload);

  uint64_t hits() const { return hits_.load(); }        // copies given from the memo
  uint64_t dropped() const { return dropped_.load(); }  // copies of transactions passed on, dropped
  uint64_t misses() const { return misses_.load(); }    // transactions and proposals decoded

 private:
  struct Entry {
    std::string payload;
    Msg msg;
    PassedFlag passed;  // transactions only
  };
  struct Slot {
    uint64_t key = 0;
    std::shared_ptr<const Entry> entry;
  };
  // The frames kept for one kind, oldest first.
  struct Ring {
    Ring(Limits l, bool hashed) : limits(l), hashed(hashed) {}
    Limits limits;
    bool hashed;  // keyed by a hash of the bytes, else by their length
    std::deque<Slot> slots;
    size_t bytes = 0;
  };

  Ring* ring_of(std::string_view payload);

  std::mutex mu_;  // leaf lock: guards the rings
  Ring tx_;
  Ring proposal_;
  std::atomic<uint64_t> hits_{0}, dropped_{0}, misses_{0};
};

}  // namespace qvl::p2p
