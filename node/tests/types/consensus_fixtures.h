// Small deterministic values for the consensus-record tests: addresses,
// hashes, signatures of given lengths, votes and commits.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/address.h"
#include "json/json.h"
#include "support/fixtures.h"
#include "types/commit.h"
#include "types/vote.h"
#include "util/bytes.h"

namespace qvl::types::fixtures {

using testkit::addr;
using testkit::bytes_of;
using testkit::hash_of;

inline Vote vote(VoteType t, uint64_t height, uint32_t round, std::optional<Hash> block, Address validator,
                 Bytes sig) {
  Vote v;
  v.vtype = t;
  v.height = height;
  v.round = round;
  v.block_hash = block;
  v.validator = validator;
  v.sig = std::move(sig);
  return v;
}

// A commit of `n` signatures by distinct ML-DSA-65 validators, each
// signature `sig_len` bytes.
inline Commit commit(uint64_t height, uint32_t round, size_t n, size_t sig_len = 3309) {
  Commit c;
  c.height = height;
  c.round = round;
  c.block_hash = hash_of(static_cast<uint8_t>(height));
  for (size_t i = 0; i < n; ++i)
    c.sigs.push_back({addr(2, static_cast<uint8_t>(i + 1)), bytes_of(sig_len, static_cast<uint8_t>(i))});
  return c;
}

// The reader's message for `text` read as T, without position; "ok" when
// it reads.
template <typename T>
std::string read_message(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().message;
}

// Reads `text` as T, failing the test with the reader's message.
template <typename T>
T read_ok(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r.ok()) throw std::runtime_error("read failed: " + r.error().text());
  return std::move(r).value();
}

inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace qvl::types::fixtures
