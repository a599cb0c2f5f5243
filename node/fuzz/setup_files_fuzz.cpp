// The files of the chain set-up tools from outside bytes. The first byte
// chooses the reader: checkpoints.json, one signed checkpoint, an operator
// set, a signed release, a signer set, airdrop rules, approved operators, an
// airdrop list, or a node's validator list as the airdrop scores it. A read either fails or gives a value
// whose pretty form reads back to the same value; the operations over a value that read (verification,
// merging, the operator map) fail or succeed, never fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "fuzz_target.h"
#include "release/release.h"
#include "tools/airdrop.h"
#include "tools/airdrop_files.h"

namespace qvl::fuzz::setup_files_target {

namespace {

template <typename T>
const T* round_trip(std::string_view text, T& out) {
  auto r = qvl::json::from_text<T>(text);
  if (!r.ok()) return nullptr;
  out = std::move(r).value();
  auto back = qvl::json::from_text<T>(qvl::json::to_pretty(out));
  if (!back.ok() || !(*back == out)) std::abort();
  return &out;
}

}  // namespace
}  // namespace qvl::fuzz::setup_files_target

QVL_FUZZ_TARGET(setup_files) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: {
      std::vector<checkpoint::SignedCheckpoint> list;
      if (!round_trip(text, list)) return 0;
      checkpoint::OperatorSet set;
      if (!list.empty()) {
        set.chain_id = list[0].statement.chain_id;
        set.genesis_hash = list[0].statement.genesis_hash;
        for (const auto& s : list[0].sigs) set.operators.push_back(s.operator_);
        set.threshold = set.operators.size() / 2 + 1;
      }
      (void)checkpoint::best(set, list);
      std::vector<checkpoint::SignedCheckpoint> merged;
      for (const auto& c : list) {
        auto m = checkpoint::merge(std::move(merged), c);
        if (!m.ok()) break;
        merged = std::move(*m);
      }
      break;
    }
    case 1: {
      checkpoint::SignedCheckpoint c;
      if (round_trip(text, c) && c.statement.sign_bytes().size() != 130 + c.statement.chain_id.size())
        std::abort();
      break;
    }
    case 2: {
      checkpoint::OperatorSet s;
      if (round_trip(text, s)) (void)checkpoint::verify(s, checkpoint::SignedCheckpoint{});
      break;
    }
    case 3: {
      release::SignedRelease s;
      if (!round_trip(text, s)) return 0;
      release::Signers signers{{}, 1};
      for (const auto& sig : s.sigs) signers.signers.push_back(sig.signer);
      (void)release::verify(signers, s);
      auto twice = release::merge(s, s);
      if (!twice.ok() || twice->release != s.release) std::abort();
      for (const auto& f : s.release.files) (void)release::check_file(s.release, f.name, as_bytes(f.name));
      break;
    }
    case 4: {
      release::Signers s;
      (void)round_trip(text, s);
      break;
    }
    case 5: {
      tools::AirdropRules r;
      if (round_trip(text, r)) {
        tools::ScoreTable scores;
        (void)tools::score_contributors(r, scores);
        (void)tools::allocate(r, std::move(scores), {});
      }
      break;
    }
    case 6: {
      tools::ApprovedOperators o;
      if (round_trip(text, o)) (void)tools::ApprovedOperators::by_address(o);
      break;
    }
    case 7: {
      tools::AirdropList l;
      (void)round_trip(text, l);
      break;
    }
    case 8: {
      // Every validator approved and the smallest bar, so that each element
      // goes as far through the scoring as its members let it.
      auto answer = json::parse(text);
      if (!answer.ok()) return 0;
      const json::Value* list = answer->find("validators");
      if (!list || !list->is_array()) return 0;
      tools::AirdropRules rules;
      rules.pool_coins = 1000;
      rules.cap_coins = 10;
      rules.points_per_coin_block = 3;
      std::map<Address, std::string> operators;
      for (const json::Value& v : list->as_array()) {
        const json::Value* a = v.is_object() ? v.find("address") : nullptr;
        if (!a || !a->is_string()) continue;
        if (auto addr = Address::from_hex(a->as_string()); addr.ok()) operators[*addr] = "op";
      }
      tools::ScoreTable scores;
      for (const json::Value& v : list->as_array()) {
        if (!tools::score_validator(rules, operators, v, scores).ok()) return 0;
      }
      (void)tools::allocate(rules, std::move(scores), operators);
      break;
    }
  }
  return 0;
}
