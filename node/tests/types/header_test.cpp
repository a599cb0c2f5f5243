/*
 * Pins the byte layout behind a block header's hash and the JSON shapes its reader accepts or
 * refuses. One fixed header is built in code and spelled out again as text, and the array form is
 * derived from that text. The hash tests mutate the header and compare digests; the JSON tests
 * edit the text and compare what is read with the header or an exact message. A new or moved field
 * therefore has to be changed in the builder, the text, the byte offsets and the list of mutations
 * together.
 */
#include "types/header.h"

#include <gtest/gtest.h>

#include <functional>

#include "consensus_fixtures.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "util/hex.h"

namespace qvl::types {
namespace {

using namespace fixtures;

// version, app_version and proof keep their defaults, which sample_text spells as 2, 1 and an
// empty string. Each hash field gets its own fill argument, so two swapped fields show up in the
// text comparison.
BlockHeader sample_header() {
  BlockHeader h;
  h.chain_id = "quorveler-1";
  h.genesis_hash = hash_of(0x01);
  h.height = 42;
  h.parent_hash = hash_of(0x02);
  h.timestamp_ms = 1'700'000'000'000;
  h.proposer = addr(2, 0x77);
  h.tx_root = hash_of(0x03);
  h.witness_root = hash_of(0x04);
  h.evidence_root = hash_of(0x05);
  h.state_root = hash_of(0x06);
  h.validators_hash = hash_of(0x07);
  h.next_validators_hash = hash_of(0x08);
  h.last_commit_hash = hash_of(0x09);
  h.late_commits_root = hash_of(0x0a);
  return h;
}

// The compact text of the sample header, members in declaration order.
std::string sample_text(std::string_view proof_member = R"(,"proof":"")") {
  // The arguments match those in sample_header, so H(10) is its 0x0a. proof_member brings its own
  // leading comma, which lets an empty argument drop the member and still leave well-formed JSON.
  const auto H = [](uint8_t f) { return q(hex::encode(hash_of(f))); };
  return R"({"version":2,"app_version":1,"chain_id":"quorveler-1","genesis_hash":)" + H(1) +
         R"(,"height":42,"parent_hash":)" + H(2) + R"(,"timestamp_ms":1700000000000,"proposer":)" +
         q(addr(2, 0x77).to_hex()) + R"(,"tx_root":)" + H(3) + R"(,"witness_root":)" + H(4) +
         R"(,"evidence_root":)" + H(5) + R"(,"state_root":)" + H(6) + R"(,"validators_hash":)" + H(7) +
         R"(,"next_validators_hash":)" + H(8) + R"(,"last_commit_hash":)" + H(9) +
         R"(,"late_commits_root":)" + H(10) + std::string(proof_member) + "}";
}

// The values of the sample header as a JSON array of `n` elements.
std::string sample_array(size_t n) {
  // The array form is positional, so this relies on the parsed object keeping the order of the
  // text. With n = 16 proof is left out, with n = 15 late_commits_root as well.
  auto v = json::parse(sample_text());
  std::string out = "[";
  size_t i = 0;
  for (const auto& m : v->as_object()) {
    if (i == n) break;
    // The increment counts the element and also singles out the first one, which gets no comma.
    if (i++) out += ",";
    out += json::write(m.value);
  }
  return out + "]";
}

// The fixed 395 bytes are a 10-byte tag, two 4-byte versions, a 4-byte chain id length, ten
// 32-byte hashes, 8 bytes each for height and timestamp, the 33-byte proposer and a 4-byte proof
// length.
TEST(HeaderHash, InputIs395PlusChainIdPlusProof) {
  BlockHeader h = sample_header();
  Bytes in = h.hash_input();
  ASSERT_EQ(in.size(), 395u + 11);
  EXPECT_EQ(h.hash(), crypto::sha3(in));
  EXPECT_EQ(hex::encode(Bytes(in.end() - 4, in.end())), "00000000");  // the empty proof's length
  // The variable-length chain id starts at byte 22, after 10 + 4 + 4 + 4, so 26 bytes reach its
  // first four letters.
  EXPECT_EQ(hex::encode(Bytes(in.begin(), in.begin() + 26)), hex::encode(as_bytes("QVL-HDR-v2")) +
                                                                 "00000002"
                                                                 "00000001"
                                                                 "0000000b" +
                                                                 hex::encode(as_bytes("quor")));
  // The proposer sits at 102 + c, after the timestamp.
  EXPECT_EQ(hex::encode(Bytes(in.begin() + 102 + 11, in.begin() + 135 + 11)), addr(2, 0x77).to_hex());
  // Both variable parts are measured in bytes, not characters: 395 + 8 + 5 = 408.
  h.chain_id = "tëst-τ";  // 6 characters, 8 bytes
  h.proof = bytes_of(5, 0);
  EXPECT_EQ(h.hash_input().size(), 395u + 8 + 5);
}

TEST(HeaderHash, EveryFieldChangesIt) {
  const BlockHeader base = sample_header();
  const Hash h0 = base.hash();
  // One change per field in declaration order, so the index printed on failure, i + 1, is the
  // field's position.
  const std::vector<std::function<void(BlockHeader&)>> changes = {
      [](BlockHeader& h) { h.version = 3; },
      [](BlockHeader& h) { h.app_version = 2; },
      [](BlockHeader& h) { h.chain_id = "quorveler-2"; },
      [](BlockHeader& h) { h.genesis_hash[31] ^= 1; },
      [](BlockHeader& h) { h.height += 1; },
      [](BlockHeader& h) { h.parent_hash[0] ^= 1; },
      [](BlockHeader& h) { h.timestamp_ms += 1; },
      [](BlockHeader& h) { h.proposer.bytes[32] ^= 1; },
      [](BlockHeader& h) { h.tx_root[0] ^= 1; },
      [](BlockHeader& h) { h.witness_root[0] ^= 1; },
      [](BlockHeader& h) { h.evidence_root[0] ^= 1; },
      [](BlockHeader& h) { h.state_root[0] ^= 1; },
      [](BlockHeader& h) { h.validators_hash[0] ^= 1; },
      [](BlockHeader& h) { h.next_validators_hash[0] ^= 1; },
      [](BlockHeader& h) { h.last_commit_hash[0] ^= 1; },
      [](BlockHeader& h) { h.late_commits_root[0] ^= 1; },
      [](BlockHeader& h) { h.proof = {0}; },
  };
  ASSERT_EQ(changes.size(), 17u);
  for (size_t i = 0; i < changes.size(); ++i) {
    // Starting from a fresh copy keeps the changes from adding up, so a field missing from the
    // hash can't hide behind an earlier change.
    BlockHeader h = base;
    changes[i](h);
    EXPECT_NE(h.hash(), h0) << "field " << i + 1;
  }
  // Equal lengths with a different last byte show that the proof's content is hashed, not just its
  // length.
  BlockHeader p = base;
  p.proof = {1, 2, 3};
  BlockHeader p2 = p;
  p2.proof[2] = 4;
  EXPECT_NE(p.hash(), p2.hash());
}

TEST(HeaderJson, WritesAll17MembersInDeclarationOrder) {
  const BlockHeader h = sample_header();
  EXPECT_EQ(json::to_text(h), sample_text());
  BlockHeader p = h;
  p.proof = {0xab};
  EXPECT_EQ(json::to_text(p), sample_text(R"(,"proof":"ab")"));
  const std::string sorted = json::write_sorted(json::to_value(h));
  const char* order[] = {
      "app_version",      "chain_id",          "evidence_root",        "genesis_hash", "height",
      "last_commit_hash", "late_commits_root", "next_validators_hash", "parent_hash",  "proof",
      "proposer",         "state_root",        "timestamp_ms",         "tx_root",      "validators_hash",
      "version",          "witness_root"};
  // The first name is found just after the opening brace, at 1, so starting from 0 passes.
  // Searching with the quotes keeps validators_hash from matching inside next_validators_hash.
  size_t at = 0;
  for (const char* name : order) {
    const size_t pos = sorted.find(q(name) + ":");
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos, at) << name;
    at = pos;
  }
  EXPECT_EQ(read_ok<BlockHeader>(sorted), h);
}

TEST(HeaderJson, EveryAcceptedShapeReadsTheSameHeader) {
  const BlockHeader h = sample_header();
  std::string upper = sample_text();
  const std::string gh = hex::encode(hash_of(1));
  std::string gh_upper = gh;
  for (char& c : gh_upper) c = static_cast<char>(toupper(c));
  upper.replace(upper.find(gh), gh.size(), gh_upper);
  std::string extra = sample_text();
  // Position 1 is just inside the opening brace. The unknown member holds nested values, so the
  // reader has to skip a whole subtree.
  extra.insert(1, R"("note":{"a":[1,{"b":null}]},)");
  for (const std::string& s :
       {sample_text(), sample_text(""), sample_array(17), sample_array(16), upper, extra}) {
    EXPECT_EQ(read_ok<BlockHeader>(s), h) << s;
    // The same text also goes through the two readers that start from an already parsed value,
    // which must agree with the direct one.
    auto v = json::parse(s);
    EXPECT_EQ(*json::from_value<BlockHeader>(*v), h);
    EXPECT_EQ(*json::from_buffered<BlockHeader>(*v), h);
  }
  EXPECT_EQ(read_ok<BlockHeader>(sample_text("")).hash(), h.hash());
}

TEST(HeaderJson, Refusals) {
  std::string twice = sample_text();
  twice.insert(1, R"("height":1,)");
  std::string no_version = sample_text();
  // Version and state_root are both removed, yet the message names only version, the first in
  // declaration order.
  no_version.replace(0, std::string(R"({"version":2,)").size(), "{");
  // Searched after the edit above, which shifts the offsets. The erased span takes the leading
  // comma and stops before the next one.
  const size_t sr = no_version.find(R"(,"state_root")");
  no_version.erase(sr, no_version.find(R"(,"validators_hash")") - sr);
  // The from text must occur in the sample: otherwise find gives npos and replace throws.
  const auto with = [](std::string_view from, std::string_view to) {
    std::string s = sample_text();
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string json, message;
  };
  // Only proof may be left out, so 16 values are accepted and 15 are too few. The 4294967296 case
  // is 2^32, one more than a u32 holds.
  const Case cases[] = {
      {sample_array(15), "invalid length 15, expected struct BlockHeader with 17 elements"},
      {"[]", "invalid length 0, expected struct BlockHeader with 17 elements"},
      {sample_array(17).insert(sample_array(17).size() - 1, ",2"),
       "invalid length 18, expected 17 elements in sequence"},
      {"null", "invalid type: null, expected struct BlockHeader"},
      {"\"header\"", "invalid type: string \"header\", expected struct BlockHeader"},
      {twice, "duplicate field `height`"},
      {no_version, "missing field `version`"},
      {with(R"("proof":"")", R"("proof":null)"), "invalid type: null, expected a hex string"},
      {with(R"("height":42)", R"("height":"42")"), "invalid type: string \"42\", expected u64"},
      {with(R"("version":2)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("proof":"")", R"("proof":"abc")"), "Odd number of digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<BlockHeader>(c.json), c.message) << c.json;
}

}  // namespace
}  // namespace qvl::types
