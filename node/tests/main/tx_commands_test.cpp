// The transaction subcommands: command line -> the transaction posted.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/verify.h"
#include "main/submit.h"
#include "types/account_key.h"
#include "wallet_fixture.h"

namespace qvl::cli {
namespace {

using testing::CommandRun;
using testing::WalletFixture;

using TxCommands = WalletFixture;

// Feeds command lines to the wallet fixture and inspects what reaches its node: the decoded
// transactions, the requests made on the way, and the text printed. The fixture's members double
// as the node's answers, so a test changes accounts, chain_id or status_extra before a run to
// change what the command sees. Successful runs are checked down to the signatures, failing ones
// for the exact message and for how far they got. Posted transactions and requests pile up over
// the runs of one test, so loops count or cut off the earlier ones.
std::string replaced(std::string s, const std::map<std::string, std::string>& subst) {
  for (const auto& [k, v] : subst) {
    // Each search starts again from the front, so a value must not contain its own key or the loop
    // would never end. The closing brace is part of a key, which keeps {A} and {Ahex} apart.
    for (size_t at = s.find(k); at != std::string::npos; at = s.find(k)) s.replace(at, k.size(), v);
  }
  return s;
}

// 64 hex digits, thus the 32 bytes a hash or preimage needs. One table line passes it with 0x in
// front, and the posted form has none.
const std::string kHash64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The common ending of the messages about coin amounts. Asset amounts use the asset's own number
// of decimals, so their message is written out where it is tested.
const std::string kAmountForm = "write an amount as digits with at most 8 decimal places, such as 12.5";

// Both strings are templates: the line is completed by the fixture's run, the kind by the test's
// own substitutions. The kind must match the posted JSON exactly, including field order and
// absence of spaces.
struct KindCase {
  const char* line;
  const char* kind;  // the posted kind, compact
};

// One line for each of the 26 kinds, in kind order.
const KindCase kKinds[] = {
    {"send --key {K} --to {A} --amount 1.5", R"({"type":"transfer","to":"{Ahex}","amount":150000000})"},
    {"bond --key {K} --amount 10000", R"({"type":"bond","amount":1000000000000})"},
    {"unbond --key {K} --amount 0.5", R"({"type":"unbond","amount":50000000})"},
    {"protect --key {K} --guardians {A},{B} --vault-limit 2 --canceller {A} --heirs {B}:100",
     R"({"type":"set_safety","safety":{"guardians":["{Ahex}","{Bhex}"],"threshold":2,"recovery_delay_ms":172800000,"vault_limit":200000000,"vault_delay_ms":86400000,"canceller":"{Ahex}","heirs":[{"address":"{Bhex}","share_bps":10000}],"inactivity_ms":31536000000}})"},
    {"cancel --key {K} --account {A} --id 4", R"({"type":"cancel_pending","account":"{Ahex}","id":4})"},
    {"recover-propose --key {K} --account {A} --new-key {N}",
     R"({"type":"propose_recovery","account":"{Ahex}","new_key":{"alg":"ml-dsa65","pubkey":"{Npub}"}})"},
    {"recover-approve --key {K} --account {A} --new-key {N}",
     R"({"type":"approve_recovery","account":"{Ahex}","new_key_hash":"{Nhash}"})"},
    {"recover-cancel --key {K} --account {A}", R"({"type":"cancel_recovery","account":"{Ahex}"})"},
    {"inherit --key {K} --account {A}", R"({"type":"claim_inheritance","account":"{Ahex}"})"},
    {"heartbeat --key {K}", R"({"type":"heartbeat"})"},
    {"asset-issue --key {K} --name Euro --symbol EUR --decimals 2 --freeze --mint-allowance 5",
     R"({"type":"issue_asset","meta":{"name":"Euro","symbol":"EUR","decimals":2,"url":""},"powers":{"freeze":true,"clawback":false},"mint_allowance":5})"},
    {"asset-mint --key {K} --asset 1 --to {A} --amount 25.50",
     R"({"type":"mint","asset":1,"to":"{Ahex}","amount":2550})"},
    {"asset-send --key {K} --asset 1 --to @bob --amount 3",
     R"({"type":"asset_transfer","asset":1,"to":"{Bhex}","amount":300})"},
    {"asset-burn --key {K} --asset 1 --amount 0.01", R"({"type":"burn","asset":1,"amount":1})"},
    {"asset-freeze --key {K} --asset 1 --account {A}",
     R"({"type":"set_frozen","asset":1,"account":"{Ahex}","frozen":true})"},
    {"asset-clawback --key {K} --asset 1 --account {A} --amount 1",
     R"({"type":"clawback","asset":1,"account":"{Ahex}","amount":100})"},
    {"asset-update --key {K} --asset 1 --url https://x --renounce-clawback",
     R"({"type":"update_asset","asset":1,"url":"https://x","renounce_freeze":false,"renounce_clawback":true})"},
    {"delegate --key {K} --validator {A} --amount 2",
     R"({"type":"delegate","validator":"{Ahex}","amount":200000000})"},
    {"undelegate --key {K} --validator {A} --amount 2",
     R"({"type":"undelegate","validator":"{Ahex}","amount":200000000})"},
    {"claim-rewards --key {K} --validator {A}", R"({"type":"claim_rewards","validator":"{Ahex}"})"},
    {"set-commission --key {K} --percent 7.5", R"({"type":"set_commission","commission_bps":750})"},
    {"htlc-lock --key {K} --recipient {A} --amount 1.5 --hash 0x{H} --timeout-unix-ms 99",
     R"({"type":"htlc_lock","recipient":"{Ahex}","amount":150000000,"hash_sha256":"{H}","timeout_ms":99})"},
    {"htlc-claim --key {K} --id 3 --preimage {H}", R"({"type":"htlc_claim","id":3,"preimage":"{H}"})"},
    {"htlc-refund --key {K} --id 3", R"({"type":"htlc_refund","id":3})"},
    {"name-register --key {K} --name alice", R"({"type":"register_name","name":"alice"})"},
    {"name-release --key {K}", R"({"type":"release_name"})"},
};

TEST_F(TxCommands, EveryKindIsBuiltSignedAndPosted) {
  // Needed only for its hash: approving a recovery posts the hash of the new key, while proposing
  // one posts the key itself.
  const types::AccountKey nk{new_key.alg, new_key.public_key};
  const std::map<std::string, std::string> subst = {{"{Ahex}", other.to_hex()},
                                                    {"{Bhex}", bob.to_hex()},
                                                    {"{Npub}", hex::encode(new_key.public_key)},
                                                    {"{Nhash}", hex::encode(nk.hash())},
                                                    {"{H}", kHash64}};
  size_t n = 0;
  std::set<size_t> kinds;
  for (const KindCase& c : kKinds) {
    // Only {H} belongs to this test and is filled in here; the other placeholders stay in the line
    // for run.
    const CommandRun r = run(replaced(c.line, {{"{H}", kHash64}}));
    ASSERT_EQ(r.status, 0) << c.line << ": " << r.error;
    const auto txs = posted();
    // Earlier transactions stay in the list, so the total must grow by exactly one per line. This
    // catches a command that posts twice as well as one that posts nothing.
    ASSERT_EQ(txs.size(), ++n) << c.line;
    const types::Tx& tx = txs.back();
    EXPECT_EQ(posted_kind(), replaced(c.kind, subst)) << c.line;
    // The index of the variant tells the kinds apart without naming them, for the count after the
    // loop.
    kinds.insert(tx.kind.index());
    EXPECT_EQ(tx.chain_id, "quorveler-localnet");
    EXPECT_EQ(tx.from, key.address());
    EXPECT_EQ(tx.nonce, 7u);
    // Twice a base fee of 10, the same 10 that the fee line below is computed with.
    EXPECT_EQ(tx.max_fee_per_byte, 20u) << "twice the base fee of /status";
    EXPECT_EQ(tx.tip, 0u);
    EXPECT_EQ(tx.pubkey, key.public_key) << "attached on first use";
    EXPECT_FALSE(tx.sponsor.has_value());
    // The signed bytes depend on the genesis hash, so a signature made for another chain would not
    // verify here.
    EXPECT_TRUE(crypto::verify(tx.alg, key.public_key, tx.signing_bytes(genesis_hash), tx.sig)) << c.line;
    // The printed estimate uses the base fee, not the doubled maximum. A 6,000-byte bond has no
    // surcharge and costs 10 * 6,000 = 60,000 units, shown as 0.00060000.
    const std::string fee = coins_text(10 * tx.size() + fee_surcharge(tx.kind));
    EXPECT_NE(r.out.find("submitted abc123 (" + std::to_string(tx.size()) + " bytes, fee about " + fee +
                         " coins, paid by sender; +0.001 coin per account it creates)\n"),
              std::string::npos)
        << r.out;
  }
  // Every kind must have occurred. A kind added to the transaction type without a line in the
  // table makes this fail.
  EXPECT_EQ(kinds.size(), types::kTxKindCount);
}

TEST_F(TxCommands, SponsorAndAnotherAccountsKey) {
  // This is the entry of the account acted for, and its nonce of 2 must be used, not the signer's.
  // With key_on_chain false a signer's own key would be attached, so the empty pubkey below comes
  // from the key being another account's.
  accounts[other.to_hex()] = R"({"nonce":2,"key_on_chain":false})";
  const CommandRun r = run("send --key {K} --from {A} --sponsor-key {S} --tip 0.25 --to {B} --amount 1");
  ASSERT_EQ(r.status, 0) << r.error;
  // at() throws when nothing was posted, which fails the test where plain indexing would be
  // undefined.
  const types::Tx tx = posted().at(0);
  EXPECT_EQ(tx.from, other);
  EXPECT_EQ(tx.nonce, 2u);
  // 0.25 coin at 100,000,000 units to the coin.
  EXPECT_EQ(tx.tip, 25'000'000u);
  EXPECT_TRUE(tx.pubkey.empty()) << "a key acting for another account is not attached";
  ASSERT_TRUE(tx.sponsor.has_value());
  EXPECT_EQ(*tx.sponsor, sponsor.address());
  // The sender's signature is made with the key given by --key, although the from address is
  // another account.
  EXPECT_TRUE(crypto::verify(tx.alg, key.public_key, tx.signing_bytes(genesis_hash), tx.sig));
  // The sponsor signs bytes of its own form and with its own key, so each of the two signatures is
  // verified separately.
  EXPECT_TRUE(
      crypto::verify(sponsor.alg, sponsor.public_key, tx.sponsor_sign_bytes(genesis_hash), tx.sponsor_sig));
  EXPECT_NE(r.out.find("paid by sponsor"), std::string::npos);
}

TEST_F(TxCommands, AccountFieldsTheNodeLeavesOutTakeTheirDefaults) {
  // The node now answers with neither nonce nor key_on_chain, and its status lacks the base fee.
  // The expected values show the defaults: nonce 0, key not yet on chain and therefore attached,
  // and a base fee of 1, doubled to 2.
  account_default = "{}";
  status_extra = "";
  ASSERT_EQ(run("bond --key {K} --amount 1").status, 0);
  const types::Tx tx = posted().at(0);
  EXPECT_EQ(tx.nonce, 0u);
  EXPECT_EQ(tx.max_fee_per_byte, 2u);
  EXPECT_EQ(tx.pubkey, key.public_key);
  // The second run has the opposite answer: the key is already on chain, so it is left out of the
  // transaction.
  accounts[key.address().to_hex()] = R"({"nonce":9,"key_on_chain":true})";
  tx_answer = R"({"tx_id":"01"})";
  const CommandRun r = run("bond --key {K} --amount 1");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(posted().at(1).pubkey.empty());
  // The answer holds no id under the name the command looks for. The transaction was still
  // accepted, so the run succeeds and prints a question mark in place of the id.
  EXPECT_EQ(r.out.rfind("submitted ? (", 0), 0u) << r.out;
}

TEST_F(TxCommands, FailuresEndBeforeAnythingIsPosted) {
  // The routes are compared as a whole and in order, so they fix both which lookups a command
  // makes and which checks come before them.
  struct Case {
    const char* line;
    std::string error;
    std::vector<std::string> routes;  // what was asked of the node
  };
  const std::string acct = "GET /account/" + key.address().to_hex();
  // Several cases fix the order of checks: with a bad recipient, amount and hash together, the
  // recipient is reported. The two durations are one past the limit of 64 unsigned bits.
  // 5,124,095,576,030 hours are 18,446,744,073,708,000,000 ms and still fit under
  // 18,446,744,073,709,551,615; one hour more adds 3,600,000 and does not. The day limit works the
  // same way with 86,400,000 ms.
  const Case cases[] = {
      {"send --key {K} --to {Amain} --amount 1",
       "an address you typed is a qvlr1... address, but this node's network uses tqvlr1... addresses",
       {"GET /status"}},
      {"send --key {K} --to {Ahex} --amount 1",
       "'" + other.to_hex() +
           "' is not a checksummed address (tqvlr1... or qvlr1...); pass "
           "--allow-hex to use raw hex",
       {}},
      {"send --key {K} --to @nobody --amount 1", "@nobody is not registered", {"GET /name/nobody"}},
      {"send --key {K} --to @bob --amount 1.000000001",
       "bad amount '1.000000001': it has 9 decimal places; " + kAmountForm,
       {"GET /name/bob"}},
      {"bond --key {K} --tip 0.000000001 --amount 1",
       "bad amount '0.000000001': it has 9 decimal places; " + kAmountForm,
       {"GET /status", acct}},
      {"bond --key {K} --amount 1,5", "bad amount '1,5': it is not a number; " + kAmountForm, {}},
      {"bond --key /nonexistent/k.json --amount 1",
       "cannot read key file /nonexistent/k.json: No such file or directory",
       {}},
      {"asset-mint --key {K} --asset 9 --to {A} --amount 1",
       "the node answered /asset/9 with an error: no such asset",
       {"GET /asset/9"}},
      {"asset-mint --key {K} --asset 1 --to @bob --amount 1",
       "'@bob' is not a checksummed address (tqvlr1... or qvlr1...); pass --allow-hex to use raw hex",
       {"GET /asset/1"}},
      {"htlc-lock --key {K} --recipient {A} --amount 1 --hash abcd --timeout-unix-ms 1",
       "'abcd' is not a 32-byte hex value (it holds 2 bytes); write 64 hex digits (0-9, a-f)",
       {}},
      {"htlc-lock --key {K} --recipient @bob --amount x --hash abcd --timeout-unix-ms 1",
       "'@bob' is not a checksummed address (tqvlr1... or qvlr1...); pass --allow-hex to use raw hex",
       {}},
      {"name-register --key {K} --name ab", "a name has 3 to 20 characters", {}},
      {"name-register --key {K} --name @alice", "a name uses only a-z and 0-9", {}},
      {"name-register --key {K} --name admin", "\"admin\" is reserved", {}},
      {"protect --key {K} --recovery-delay-hours 5124095576031",
       "--recovery-delay-hours 5124095576031 hours do not fit in milliseconds (at most 5124095576030)",
       {}},
      {"protect --key {K} --heirs {A}:50 --inactivity-days 213503982335",
       "--inactivity-days 213503982335 days do not fit in milliseconds (at most 213503982334)",
       {}},
  };
  for (const Case& c : cases) {
    // Requests from earlier cases remain recorded, so their number is taken first and that many
    // are cut from the front afterwards.
    const size_t before = requests().size();
    const CommandRun r = run(c.line);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
    std::vector<std::string> asked = routes();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(asked, c.routes) << c.line;
  }
  // Checked once at the end, since the list covers all cases.
  EXPECT_TRUE(posted().empty());
}

TEST_F(TxCommands, GuardiansNeedOnlyThePublicPartOfTheNewKey) {
  {
    // The inner block closes the file, and so flushes it, before the commands read it.
    std::ofstream f(path("new.pub.json"));
    f << R"({"alg":"ml-dsa65","pubkey":")" << hex::encode(new_key.public_key) << R"("})";
  }
  ASSERT_EQ(run("recover-propose --key {K} --account {A} --new-key {D}/new.pub.json").status, 0);
  ASSERT_EQ(run("recover-approve --key {K} --account {A} --new-key {D}/new.pub.json").status, 0);
  const auto txs = posted();
  ASSERT_EQ(txs.size(), 2u);
  const types::AccountKey nk{new_key.alg, new_key.public_key};
  // The proposal carries the full key and the approval only its hash, so the two must agree on the
  // same key for the approval to match.
  EXPECT_EQ(std::get<types::ProposeRecovery>(txs[0].kind).new_key, nk);
  EXPECT_EQ(std::get<types::ApproveRecovery>(txs[1].kind).new_key_hash, nk.hash());
}

TEST_F(TxCommands, LinesPrintedBeforeAFailureStay) {
  // The asset has 2 decimals, which the command learns from the node, so the asset line is already
  // printed when 1.234 is refused. The line for @bob is not.
  const CommandRun r = run("asset-send --key {K} --asset 1 --to @bob --amount 1.234");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.error,
      "bad amount '1.234': it has 3 decimal places; write an amount as digits with at most 2 decimal places, "
      "such as 12.5");
  EXPECT_EQ(r.out, "asset 1: EUR (Euro) by issuer " + other.to_hex() + "\n");
  // Here the amount is good, so the command gets past the name and prints its line too; the
  // unreadable tip stops it only after that.
  const CommandRun named = run("asset-send --key {K} --asset 1 --to @bob --amount 1.23 --tip x");
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out,
            "asset 1: EUR (Euro) by issuer " + other.to_hex() + "\n@bob is " + bob.to_bech32("tqvlr") + "\n");
  EXPECT_TRUE(posted().empty());
}

TEST_F(TxCommands, GenesisHashAndBaseFeeFromTheNodeAreChecked) {
  // 62 and 66 digits decode to 31 and 33 bytes and are refused for their length, while 63 digits
  // already fail to decode and give another message. For the fee, 9223372036854775808 is 2^63, and
  // doubling it overflows 64 bits. 4611686018427387903 is 2^62 - 1, whose double still fits in 64
  // bits, yet it must be refused as well.
  struct Case {
    std::string status_json;
    std::string error;  // empty: accepted
  } const cases[] = {
      {R"({"chain_id":"quorveler-localnet","genesis_hash":")" + std::string(62, 'a') + R"("})",
       "the node reported no genesis hash"},
      {R"({"chain_id":"quorveler-localnet","genesis_hash":")" + std::string(66, 'a') + R"("})",
       "the node reported no genesis hash"},
      {R"({"chain_id":"quorveler-localnet","genesis_hash":")" + std::string(63, 'a') + R"("})",
       "Odd number of digits"},
      {R"({"chain_id":"quorveler-localnet"})", "the node reported no genesis hash"},
      {R"({"chain_id":"quorveler-localnet","genesis_hash":")" + std::string(64, 'a') +
           R"(","base_fee_per_byte":9223372036854775808})",
       "the node reports a base fee of 9223372036854775808 units per byte, too large to pay"},
      {R"({"chain_id":"quorveler-localnet","genesis_hash":")" + std::string(64, 'a') +
           R"(","base_fee_per_byte":4611686018427387903})",
       "the node reports a base fee of 4611686018427387903 units per byte, too large to pay"},
  };
  for (const Case& c : cases) {
    // Each case has a server of its own, whose handler reads the case by reference from the
    // server's thread. That works because the server is destroyed, and its thread joined, at the
    // end of each round.
    testing::TestServer node([&](const testing::SeenRequest& r) {
      if (r.target == "/status") return testing::reply(200, c.status_json);
      // Every other path gets a good answer, including /tx, so a transaction sent by mistake would
      // be accepted and then show up in the check below.
      return testing::reply(200, "{}");
    });
    const CommandRun r = run("heartbeat --key {K} --rpc " + node.url());
    EXPECT_EQ(r.status, 1) << c.status_json;
    EXPECT_EQ(r.error, c.error);
    for (const auto& q : node.requests()) EXPECT_NE(q.target, "/tx");
  }
}

TEST_F(TxCommands, OnlyTheMainChainIdSelectsTheMainPrefix) {
  // The id must be compared as a whole: quorveler-11 begins with the main network's id and still
  // counts as another network, as does an empty id.
  for (const char* id : {"quorveler-testnet-1", "quorveler-localnet", "", "quorveler-11"}) {
    // The fixture's node reports the new id from the next run on, so one test can go through
    // several networks.
    chain_id = id;
    EXPECT_EQ(run("send --key {K} --to {A} --amount 1").status, 0) << id;
    // {Amain} is the address written with the main network's prefix, so it fails on every one of
    // these networks and passes once the main id is set below.
    EXPECT_EQ(run("send --key {K} --to {Amain} --amount 1").status, 1) << id;
  }
  chain_id = "quorveler-1";
  const CommandRun r = run("send --key {K} --to {A} --amount 1");
  EXPECT_EQ(r.error,
            "an address you typed is a tqvlr1... address, but this node's network uses qvlr1... addresses");
  EXPECT_EQ(run("send --key {K} --to {Amain} --amount 1").status, 0);
  // A name or raw hex records no prefix, so it passes on either network.
  EXPECT_EQ(run("send --key {K} --to @bob --amount 1").status, 0);
  EXPECT_EQ(run("--allow-hex send --key {K} --to {Ahex} --amount 1").status, 0);
}

TEST(FeeLine, CoinsAndSurcharges) {
  EXPECT_EQ(coins_text(123'456'789), "1.23456789");
  // The fraction is padded to eight digits, so small amounts keep their leading zeros.
  EXPECT_EQ(coins_text(5), "0.00000005");
  EXPECT_EQ(coins_text(200'000'000), "2.00000000");
  // Short names cost more, by a factor of ten per character: 100 coins for three characters, 10
  // for four and 1 for five.
  EXPECT_EQ(fee_surcharge(types::RegisterName{"abc"}), 10'000'000'000u);
  EXPECT_EQ(fee_surcharge(types::RegisterName{"abcd"}), 1'000'000'000u);
  EXPECT_EQ(fee_surcharge(types::RegisterName{"abcde"}), 100'000'000u);
  EXPECT_EQ(fee_surcharge(types::IssueAsset{}), 1'000'000'000u);
  // The amount bonded has no influence; a kind without a surcharge pays for its bytes only.
  EXPECT_EQ(fee_surcharge(types::Bond{1}), 0u);
}

}  // namespace
}  // namespace qvl::cli
