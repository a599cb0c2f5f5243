// Blocks from fuzz bytes applied to a fixture chain: the generator's world
// after one empty block, whose commit the next block must carry.
//
// The first byte picks the form: 0 reads the rest as a block's JSON text;
// otherwise the rest is a list of edits (two bytes of offset, one byte to
// xor) to the JSON text of a valid next block built here, so most inputs
// get past the reader and the roots into the frame itself. Nothing may
// crash, fault or trip a sanitizer; a refused block must leave the state
// as it was, and an accepted one must keep the supply invariant.
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/exec/tx_gen.h"
#include "exec/apply_block.h"
#include "exec/build_block.h"
#include "fuzz_target.h"
#include "json/json.h"
#include "types/block.h"
#include "types/vote.h"

namespace qvl::fuzz::block_apply_target {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  txgen::World w;
  State state;        // after block 1
  std::string block;  // JSON text of a valid block 2
};

std::vector<Address> members(const std::vector<ActiveValidator>& set) {
  std::vector<Address> out;
  for (const ActiveValidator& m : set) out.push_back(m.address);
  return out;
}

types::Commit commit_of(const txgen::World& w, const State& s, const types::Block& b) {
  types::Commit c{b.header.height, 0, b.header.hash(), {}};
  for (const Address& a : members(s.content.prev_active)) {
    const Bytes msg = types::vote_sign_bytes(s.chain_id, s.genesis_hash, types::VoteType::Precommit, c.height,
                                             c.round, c.block_hash);
    c.sigs.push_back(types::CommitSig{a, txgen::sign_fixed(w.keys[w.index_of(a)], msg)});
  }
  return c;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x{txgen::make_world({.actors = 24, .seed = 9}), {}, {}};
    x.state = x.w.state.clone();
    x.state.height = 0;  // the setup script counts heights without blocks
    exec::BuildInputs in;
    in.proposer = x.state.content.active[0].address;
    in.timestamp_ms = x.w.now + 1000;
    auto b1 = exec::build_block_late(x.state, in);
    check(b1.ok() && exec::apply_block(x.state, *b1).ok());
    txgen::TxGen gen(x.w, 3);
    std::vector<types::Tx> txs;
    for (int i = 0; i < 12; ++i) txs.push_back(gen.next(x.state, in.timestamp_ms + 1000));
    in.timestamp_ms += 1000;
    in.candidates = txs;
    in.last_commit = commit_of(x.w, x.state, *b1);
    auto b2 = exec::build_block_late(x.state, in);
    check(b2.ok());
    x.block = json::to_text(*b2);
    State trial = x.state.clone();
    check(exec::apply_block(trial, *b2).ok());
    return x;
  }();
  return f;
}

}  // namespace
}  // namespace qvl::fuzz::block_apply_target

QVL_FUZZ_TARGET(block_apply) {
  if (size < 1) return 0;
  const Fixture& f = fixture();
  std::string text;
  if (data[0] == 0) {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    text = f.block;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      const size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % text.size();
      text[at] = static_cast<char>(text[at] ^ data[i + 2]);
    }
  }
  auto block = json::from_text<types::Block>(text);
  if (!block.ok()) return 0;

  State s = f.state.clone();
  const Status r = exec::apply_block(s, *block);
  if (r.ok()) {
    check(s.height == f.state.height + 1);
    check(s.check_invariant().ok());
  } else {
    check(s.height == f.state.height);
    check(s.last_block_hash == f.state.last_block_hash);
    check(s.root() == f.state.root());
  }
  return 0;
}
