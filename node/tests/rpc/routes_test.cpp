// Each route's answers for the fixture chain, as golden JSON, and each
// route's refusals with their texts.
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "light/proofs.h"
#include "types/name.h"

namespace qvl::rpctest {
namespace {

// Checks a running node's HTTP answers: whole bodies against golden files, refusals by status and
// exact text, and state proofs against the root in a served header. The RpcRoutes tests share one
// RichNode, started before the first of them and deleted after the last, and reach it through get,
// which makes a new client for each request. They send GET requests and add no blocks, so their
// order does not matter. The two tests at the end add blocks while the server runs, and so build a
// chain and node of their own.
class RpcRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rich = new RichNode();
    rich->node.start();
  }
  static void TearDownTestSuite() {
    delete rich;
    rich = nullptr;
  }
  static RichNode* rich;
  Reply get(const std::string& path) {
    // Moves the limiter's clock on by ten seconds to refill its buckets; without this, a long
    // table of requests from one address could start to get 429 instead of the answer under test.
    rich->node.rest();
    Client c = rich->node.client();
    return c.get(path);
  }
};
RichNode* RpcRoutes::rich = nullptr;

TEST_F(RpcRoutes, GoldenAnswers) {
  RichNode& r = *rich;
  const std::string gold = std::to_string(r.chain.w.gold);
  const std::string hash = hex::encode(r.claim_hash);
  struct Case {
    std::string name;
    std::string path;
  };
  // `name` picks the golden file and `path` is what is requested. Some lookups that find nothing
  // belong here because their routes still answer 200: a well-formed address without an account,
  // an unregistered name, and a balance proof for asset 999, whereas /asset/999 itself is a 404 in
  // RefusalsWithTheirTexts. Heights 1 and 4 are both asked for since block 1 is pruned and its
  // header and stripped form come from history.
  const std::vector<Case> cases = {
      {"status", "/status"},
      {"validators", "/validators"},
      {"validators_keys", "/validators?keys=1"},
      {"validators_at_2", "/validators/at/2"},
      {"validator_set", "/validator_set/" + r.valset_hash},
      {"checkpoints", "/checkpoints"},
      {"account_recovering", "/account/" + r.hex_of(13)},
      {"account_vault_with_proof", "/account/" + r.hex_of(12) + "?proof=1"},
      {"account_holder_delegator", "/account/" + r.hex_of(9)},
      {"account_vesting", "/account/" + r.hex_of(14)},
      {"account_validator", "/account/" + r.hex_of(4)},
      {"account_unknown", "/account/0x01" + std::string(64, 'a')},
      {"name", "/name/@actor5"},
      {"name_unregistered", "/name/nobody"},
      {"proof_account", "/proof/account/" + r.hex_of(1)},
      {"proof_validator", "/proof/validator/" + r.hex_of(0)},
      {"proof_name", "/proof/name/actor6"},
      {"proof_asset", "/proof/asset/" + gold + "/" + r.hex_of(9)},
      {"proof_asset_unknown", "/proof/asset/999/" + r.hex_of(9)},
      {"block_4", "/block/4"},
      {"header_4", "/header/4"},
      {"header_history_1", "/header/1"},
      {"header_latest", "/header/latest"},
      {"stripped_history_1", "/stripped/1"},
      {"stripped_4", "/stripped/4"},
      {"recent", "/blocks/recent"},
      {"recent_1", "/blocks/recent?n=1"},
      {"supply", "/supply"},
      {"assets", "/assets"},
      {"asset_gold", "/asset/" + gold},
      {"htlc_open", "/htlc/" + std::to_string(r.chain.w.htlc_refundable)},
      {"htlc_claimed", "/htlc/" + std::to_string(r.chain.w.htlc_claimable)},
      {"htlcs", "/htlcs"},
      {"htlcs_claims", "/htlcs?hash=" + hash + "&claimed_since=1"},
      {"htlcs_by_address", "/htlcs?address=" + r.hex_of(11)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Reply a = get(k.path);
    // The checks in this loop are non-fatal, so one changed route does not hide the results of
    // those after it.
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_TRUE(sorted_everywhere(a.json())) << "members out of order in " << k.name;
    // Takes the raw body rather than the parsed value, so the text the server sent is what gets
    // compared.
    expect_golden(k.name, a.body);
  }
}

// A query value is read by percent-decoding alone: "+5" is the number 5
// with its plus sign, not " 5".
TEST_F(RpcRoutes, RecentCountWithAPlusSign) {
  const std::string two = get("/blocks/recent?n=2").body;
  // Shows that `two` really is a two-block answer; without this, the comparisons below could pass
  // on identical error bodies.
  ASSERT_EQ(get("/blocks/recent?n=2").json().find("blocks")->as_array().size(), 2u);
  EXPECT_EQ(get("/blocks/recent?n=+2").body, two);
  // %2B decodes to a plus sign, so this reaches the number parser as the same "+2" as the line
  // above.
  EXPECT_EQ(get("/blocks/recent?n=%2B2").body, two);
  EXPECT_EQ(get("/blocks/recent?n=+").body, get("/blocks/recent").body) << "a lone plus is no number";
}

// The same address in its three forms gives one answer.
TEST_F(RpcRoutes, AccountFormsAgree) {
  const Address& a = rich->chain.w.actors[9];
  const std::string hex = a.to_hex();
  const std::string body = get("/account/" + hex).body;
  EXPECT_EQ(get("/account/0x" + hex).body, body);
  EXPECT_EQ(get("/account/" + a.to_bech32("tqvlr")).body, body);
  // Only the value matters here: "proof=1" yields a proof in the other tests, while "proof=true"
  // does not. The member must still be present, as null.
  json::Value v = get("/account/" + hex + "?proof=true").json();
  EXPECT_TRUE(v.find("proof")->is_null());
}

TEST_F(RpcRoutes, RefusalsWithTheirTexts) {
  struct Case {
    std::string path;
    long status;
    std::string error;
  };
  // The expected text comes from the validator itself, so the test checks that the route passes
  // the message on unchanged, and rewording that message needs no edit here.
  const std::string bad_name_msg = [] {
    Status s = types::validate_name("Alice");
    return s.ok() ? std::string() : s.error().message();
  }();
  const std::string bad_addr_msg = [] {
    auto r = Address::parse_any("nope");
    return r.ok() ? std::string() : r.error().message();
  }();
  // Many rows sit right at a limit. 18446744073709551616 is 2^64, one more than a uint64_t holds,
  // and must be refused as no number rather than wrap to 0, which would give the 404 of /header/0.
  // The set hash is tried with 63 characters, one too few, and as "0x" plus 62, which has the
  // right length but contains an "x"; 64 valid digits get past the format check and end in 404.
  // Path words are case-sensitive, so "Account" and "Latest" are refused.
  const std::vector<Case> cases = {
      {"/account/nope", 400, bad_addr_msg},
      {"/name/Alice", 400, bad_name_msg},
      {"/proof/Account/" + rich->hex_of(1), 404, "proofs exist for account, validator, name and asset"},
      {"/proof/assets/7", 404, "proofs exist for account, validator, name and asset"},
      {"/proof/account/nope", 400, bad_addr_msg},
      {"/proof/name/Alice", 400, bad_name_msg},
      {"/proof/asset/1/nope", 400, bad_addr_msg},
      {"/proof/htlc/x", 400, "an HTLC id is a decimal number"},
      {"/proof/htlc/-1", 400, "an HTLC id is a decimal number"},
      {"/block/0", 404, "no such block"},
      {"/block/1", 404, "no such block"},  // pruned
      {"/block/99", 404, "no such block"},
      {"/header/0", 404, "no such block (not produced yet, or pruned)"},
      {"/header/99", 404, "no such block (not produced yet, or pruned)"},
      {"/header/Latest", 400, "height must be a number or \"latest\""},
      {"/header/-7", 400, "height must be a number or \"latest\""},
      {"/header/+", 400, "height must be a number or \"latest\""},
      {"/header/18446744073709551616", 400, "height must be a number or \"latest\""},
      {"/stripped/99", 404, "no such block (not produced yet, or pruned without history)"},
      {"/asset/999", 404, "no such asset"},
      {"/htlc/0", 404, "no such HTLC"},
      {"/htlc/999", 404, "no such HTLC"},
      {"/htlcs?address=nope", 400, bad_addr_msg},
      {"/validators/at/3", 404, "no snapshot at height 3; this node keeps snapshots at [4, 2, 1]"},
      {"/validator_set/" + std::string(63, 'a'), 400, "validator set hash must be 64 hex characters"},
      {"/validator_set/0x" + std::string(62, 'a'), 400, "validator set hash must be 64 hex characters"},
      {"/validator_set/" + std::string(64, 'a'), 404,
       "unknown validator set (this node started after it was replaced)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Reply a = get(k.path);
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_EQ(a.error(), k.error);
  }
  // A leading plus is accepted when digits follow it, unlike the bare "+" in the table.
  EXPECT_EQ(get("/header/+4").body, get("/header/4").body);
  std::string upper = rich->valset_hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get("/validator_set/" + upper).body, get("/validator_set/" + rich->valset_hash).body);
}

// Proofs served by /proof and /account verify against the state root of the
// header that /header serves for the same height.
TEST_F(RpcRoutes, ProofsVerifyAgainstTheServedHeader) {
  RichNode& r = *rich;
  // Fetched once and used for every proof below. That holds only while no block is added during
  // the test, since a later state would have another root.
  json::Value header = get("/header/latest").json();
  auto root_hex = header.find("header")->find("state_root")->as_string();
  Hash root{};
  ASSERT_TRUE(hex::decode_into(root_hex, root).ok());

  // Uses EXPECT and ADD_FAILURE because the fatal ASSERT macros return without a value and cannot
  // be used in a lambda that returns a proof.
  auto proof_of = [&](const std::string& path) {
    Reply a = get(path);
    EXPECT_EQ(a.status, 200) << a.body;
    auto p = json::from_text<StateProof>(a.body);
    if (!p.ok()) ADD_FAILURE() << p.error().text();
    return std::move(p).value();
  };
  const Address& holder = r.chain.w.actors[9];
  // The result has two layers: the outer one says whether the proof verifies against the root, the
  // inner optional whether the key exists in the state. The checks below therefore test ok()
  // before has_value().
  auto acct = light::verify_account_proof(root, holder, proof_of("/proof/account/" + holder.to_hex()));
  ASSERT_TRUE(acct.ok()) << acct.error().message();
  ASSERT_TRUE(acct->has_value());
  EXPECT_EQ((*acct)->balance, r.chain.state.content.accounts.find(holder)->balance);

  auto val =
      light::verify_validator_proof(root, r.chain.w.actors[0], proof_of("/proof/validator/" + r.hex_of(0)));
  ASSERT_TRUE(val.ok()) << val.error().message();
  EXPECT_TRUE(val->has_value());

  auto named = light::verify_name_proof(root, "actor6", proof_of("/proof/name/actor6"));
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(**named, r.chain.w.actors[6]);

  // Absence has to be proven too: the proof must verify, and only then does the empty optional
  // mean that the name is not registered.
  auto absent = light::verify_name_proof(root, "nobody", proof_of("/proof/name/nobody"));
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_FALSE(absent->has_value());

  const uint64_t gold = r.chain.w.gold;
  auto bal = light::verify_asset_balance_proof(
      root, gold, holder, proof_of("/proof/asset/" + std::to_string(gold) + "/" + holder.to_hex()));
  ASSERT_TRUE(bal.ok()) << bal.error().message();
  EXPECT_EQ(**bal, *r.chain.state.content.assets.find(gold)->balances.find(holder));

  // An open contract is proven with its leaf; a settled one is proven absent.
  const uint64_t open_id = r.chain.w.htlc_refundable;
  auto open = light::verify_htlc_proof(root, open_id, proof_of("/proof/htlc/" + std::to_string(open_id)));
  ASSERT_TRUE(open.ok()) << open.error().message();
  ASSERT_TRUE(open->has_value());
  // The fixture's own state is the reference, so a leaf that verifies but was decoded into the
  // wrong fields would still be caught.
  const Htlc& want = *r.chain.state.content.htlcs.find(open_id);
  EXPECT_EQ((*open)->recipient, want.recipient);
  EXPECT_EQ((*open)->amount, want.amount);
  EXPECT_EQ((*open)->timeout_ms, want.timeout_ms);
  EXPECT_EQ((*open)->hash_sha256, want.hash_sha256);
  const uint64_t settled = r.chain.w.htlc_claimable;
  auto gone = light::verify_htlc_proof(root, settled, proof_of("/proof/htlc/" + std::to_string(settled)));
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_FALSE(gone->has_value());
  // Offers a genuine proof for open_id as one for open_id + 1. It must fail on the key, or a valid
  // proof for one contract could pass as a statement about another.
  EXPECT_EQ(light::verify_htlc_proof(root, open_id + 1, proof_of("/proof/htlc/" + std::to_string(open_id)))
                .error()
                .message(),
            "the proof is for another key");

  // The proof inside the account answer is the same proof.
  json::Value with = get("/account/" + holder.to_hex() + "?proof=1").json();
  auto embedded = json::from_value<StateProof>(*with.find("proof"));
  ASSERT_TRUE(embedded.ok());
  EXPECT_TRUE(light::verify_account_proof(root, holder, *embedded).ok());

  // A proof checked against another root fails.
  Hash other = root;
  // Flipping one bit guarantees a root that differs from the real one, whatever its value.
  other[0] ^= 1;
  EXPECT_FALSE(
      light::verify_account_proof(other, holder, proof_of("/proof/account/" + holder.to_hex())).ok());
}

// Units a delayed burn has taken from a vault holder are held until the
// burn is carried out, as those of a delayed transfer are: the asset's
// audit counts both, so it balances while either waits.
TEST(RpcAssetAudit, CountsUnitsHeldByADelayedBurn) {
  blocktest::Chain chain(txgen::Options{.actors = 24, .seed = 1, .setup = true});
  TestNode node(chain);
  node.start();
  const uint64_t gold = chain.w.gold;
  // Actor 12 holds gold behind a vault and already has a delayed transfer of 5 units waiting.
  node.advance({chain.tx(12, types::Burn{gold, 100})});
  size_t burns = 0;
  // Each pending action adds 1 if it is a burn and 0 otherwise, so the waiting transfer is not
  // counted. Exactly one is required: had the burn been carried out at once, the audit would
  // balance without testing held units.
  for (auto [id, p] : chain.state.content.pending) burns += std::holds_alternative<pending::Burn>(p.action);
  ASSERT_EQ(burns, 1u) << "the burn did not wait behind the vault";
  Client c = node.client();
  Reply a = c.get("/asset/" + std::to_string(gold));
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value v = a.json();
  const json::Value& audit = *v.find("audit");
  EXPECT_TRUE(audit.find("invariant_holds")->as_bool()) << a.body;
  // The 5 units of the waiting transfer and the 100 of the burn make 105, shown with two decimals
  // as "1.05". The burn is counted under this member despite its name, and "burned" stays at zero
  // until it is carried out.
  EXPECT_EQ(audit.find("held_in_delayed_transfers")->as_string(), "1.05");
  EXPECT_EQ(v.find("burned")->as_string(), "0.00");
}

// The status's state root is kept per height: each new block's state
// shows its own root, never the one kept for the height before.
TEST(RpcStatus, StateRootFollowsEachBlock) {
  blocktest::Chain chain;
  TestNode node(chain);
  node.start();
  for (int i = 0; i < 3; ++i) {
    node.rest();
    Client c = node.client();
    // Asks twice at the same height, so that an answer computed for the first request and one kept
    // for the second are both compared with the chain's own root.
    for (int twice = 0; twice < 2; ++twice) {
      const json::Value v = c.get("/status").json();
      EXPECT_EQ(v.find("height")->as_u64(), std::optional<uint64_t>(chain.state.height));
      EXPECT_EQ(v.find("state_root")->as_string(), hex::encode(chain.state.root()));
    }
    // Moves the chain to a new height for the next pass. The amounts 1000, 1001 and 1002 keep the
    // transfers distinct, and each changes balances, so a root left over from the height before
    // would not match.
    node.advance({chain.tx(1, types::Transfer{chain.w.actors[2], 1000 + uint64_t(i)})});
  }
}

}  // namespace
}  // namespace qvl::rpctest
