// The grammar: command lines to parsed commands, usage errors, help.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "main/grammar.h"

namespace qvl::cli {
namespace {

// Splits on whitespace and knows no quotes, so a line cannot carry an argument that is empty or
// holds a space. That is why the table clears a URL with the single word "--url=".
std::vector<std::string> words_of(const std::string& line) {
  // The parser expects the program name in front, as in argv: "status" becomes {"quorveler-node",
  // "status"}.
  std::vector<std::string> args{"quorveler-node"};
  std::istringstream is(line);
  // Extraction skips runs of blanks, so long table lines can be cut into several literals. Each
  // piece still has to end in a space, or two words would join into one.
  std::string w;
  while (is >> w) args.push_back(w);
  // An empty line would give the program name alone, which is the no-arguments case and not a
  // parsed command.
  return args;
}

// One row pairs a command line with the two results of parsing it. The hex flag has a column of
// its own because it sits on Cli beside the command, so the command's debug text does not show it.
struct GoldenCase {
  // Written without the program name, which words_of adds.
  const char* line;
  // The flag is accepted before or after the subcommand: "--allow-hex balance 00ff" and "balance
  // --allow-hex 00ff" both expect true. Even "swap --allow-hex" consumes it, and swap's args stay
  // empty.
  bool allow_hex;
  // The exact debug text, so field order, spacing and quotes all count. Numbers are bare and text
  // is quoted. An optional field prints None when unset and its plain value when set. List options
  // gather in order, and guardians also split on commas: "--guardians a,b --guardians c" gives
  // ["a", "b", "c"].
  const char* parsed;
};

// One line per subcommand at least, with the defaults each one fills in.
const GoldenCase
    kGolden[] =
        {
            {"keygen --out k.json", false, R"(Keygen { alg: "ml-dsa-44", out: "k.json" })"},
            {"keygen --alg ml-dsa-65 --out=v.json", false, R"(Keygen { alg: "ml-dsa-65", out: "v.json" })"},
            {"address --key k.json --mainnet --hex", false,
             R"(Address { key: "k.json", mainnet: true, hex: true })"},
            {"genesis --chain-id c --validator a=k.json:10 --validator b=x:1 --out g.json", false,
             R"(Genesis { chain_id: "c", validators: ["a=k.json:10", "b=x:1"], faucet_key: None, faucet_coins: 1000000, block_time_ms: 2000, epoch_hours: 1, unbonding_hours: 504, heartbeat_secs: 30, r_min_coins: 1000, out: "g.json" })"},
            {"genesis --chain-id c --validator a=k:1 --faucet-key f.json --faucet-coins 5 --block-time-ms "
             "1000 --epoch-hours 2 --unbonding-hours 3 --heartbeat-secs 4 --r-min-coins 6 --out g.json",
             false,
             R"(Genesis { chain_id: "c", validators: ["a=k:1"], faucet_key: "f.json", faucet_coins: 5, block_time_ms: 1000, epoch_hours: 2, unbonding_hours: 3, heartbeat_secs: 4, r_min_coins: 6, out: "g.json" })"},
            {"genesis-hash --genesis g.json", false, R"(GenesisHash { genesis: "g.json" })"},
            {"init-local", false,
             R"(InitLocal { validators: 4, dir: "localnet", heartbeat_secs: 30, snapshot_interval: 500 })"},
            {"init-local --validators 1 --dir net --heartbeat-secs 2 --snapshot-interval 9", false,
             R"(InitLocal { validators: 1, dir: "net", heartbeat_secs: 2, snapshot_interval: 9 })"},
            {"run --config node.json", false, R"(Run { config: "node.json" })"},
            {"checkpoint-sign --key k --height 7", false,
             R"(CheckpointSign { rpc: "http://127.0.0.1:8545", key: "k", height: 7 })"},
            {"checkpoint-merge --into c.json", false, R"(CheckpointMerge { into: "c.json", files: [] })"},
            {"checkpoint-merge --into c.json a.json b.json", false,
             R"(CheckpointMerge { into: "c.json", files: ["a.json", "b.json"] })"},
            {"checkpoint-verify --operators o.json --file c.json", false,
             R"(CheckpointVerify { operators: "o.json", file: "c.json" })"},
            {"release-sign --key k --product p --version 1.2 f1 f2", false,
             R"(ReleaseSign { key: "k", product: "p", version: "1.2", files: ["f1", "f2"] })"},
            {"release-merge --into r.json s1 s2", false,
             R"(ReleaseMerge { into: "r.json", signed: ["s1", "s2"] })"},
            {"release-verify --signers s.json --release r.json f", false,
             R"(ReleaseVerify { signers: "s.json", release: "r.json", files: ["f"] })"},
            {"status", false, R"(Status { rpc: "http://127.0.0.1:8545" })"},
            {"status --rpc http://h:1", false, R"(Status { rpc: "http://h:1" })"},
            {"balance tqvlr1abc", false, R"(Balance { address: "tqvlr1abc", rpc: "http://127.0.0.1:8545" })"},
            {"balance --allow-hex 00ff", true,
             R"(Balance { address: "00ff", rpc: "http://127.0.0.1:8545" })"},
            {"--allow-hex balance 00ff", true,
             R"(Balance { address: "00ff", rpc: "http://127.0.0.1:8545" })"},
            {"validators --rpc=x", false, R"(Validators { rpc: "x" })"},
            {"send --key k --to tqvlr1x --amount 1.5", false,
             R"(Send { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", to: "tqvlr1x", amount: "1.5" })"},
            {"send --key k --from a --sponsor-key s --tip 0.1 --rpc r --to @bob --amount 2", false,
             R"(Send { key: "k", from: "a", sponsor_key: "s", tip: "0.1", rpc: "r", to: "@bob", amount: "2" })"},
            {"bond --key k --amount 10", false,
             R"(Bond { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", amount: "10" })"},
            {"unbond --key k --amount 10", false,
             R"(Unbond { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", amount: "10" })"},
            {"protect --key k", false,
             R"(Protect { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", guardians: [], threshold: 0, recovery_delay_hours: 48, vault_limit: "0", vault_delay_hours: 24, canceller: None, heirs: [], inactivity_days: 365 })"},
            {"protect --key k --guardians a,b --guardians c --threshold 2 --recovery-delay-hours 1 "
             "--vault-limit 5 --vault-delay-hours 2 --canceller z --heirs h:60,i:40 --inactivity-days 7",
             false,
             R"(Protect { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", guardians: ["a", "b", "c"], threshold: 2, recovery_delay_hours: 1, vault_limit: "5", vault_delay_hours: 2, canceller: "z", heirs: ["h:60", "i:40"], inactivity_days: 7 })"},
            {"cancel --key k --account a --id 3", false,
             R"(Cancel { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", account: "a", id: 3 })"},
            {"recover-propose --key k --account a --new-key n.json", false,
             R"(RecoverPropose { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", account: "a", new_key: "n.json" })"},
            {"recover-approve --key k --account a --new-key n.json", false,
             R"(RecoverApprove { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", account: "a", new_key: "n.json" })"},
            {"recover-cancel --key k --account a", false,
             R"(RecoverCancel { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", account: "a" })"},
            {"inherit --key k --account a", false,
             R"(Inherit { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", account: "a" })"},
            {"heartbeat --key k", false,
             R"(Heartbeat { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545" })"},
            {"init-validator", false,
             R"(InitValidator { dir: "quorveler-node", chain_id: "quorveler-testnet-1", name: "founder", stake: 100000, faucet_coins: 1000000, public_rpc: false })"},
            {"init-validator --dir d --chain-id c --name n --stake 1 --faucet-coins 0 --public-rpc", false,
             R"(InitValidator { dir: "d", chain_id: "c", name: "n", stake: 1, faucet_coins: 0, public_rpc: true })"},
            {"init-node --genesis g --peer a:1 --peer b:2", false,
             R"(InitNode { dir: "quorveler-node", genesis: "g", peers: ["a:1", "b:2"], validator: false, checkpoint_height: None, checkpoint_hash: None })"},
            {"init-node --dir d --genesis g --peer a:1 --validator --checkpoint-height 5 --checkpoint-hash "
             "ab",
             false,
             R"(InitNode { dir: "d", genesis: "g", peers: ["a:1"], validator: true, checkpoint_height: 5, checkpoint_hash: "ab" })"},
            {"audit", false, R"(Audit { rpc: "http://127.0.0.1:8545" })"},
            {"airdrop-rules", false, R"(AirdropRules { out: "airdrop-rules.json" })"},
            {"airdrop --rules r --operators o --height 9 --out a --rpc x", false,
             R"(Airdrop { rules: "r", operators: "o", height: 9, out: "a", rpc: "x" })"},
            {"genesis-mainnet --airdrop a --rules r --operators o --foundation f --foundation-validator-key "
             "k --out g",
             false,
             R"(GenesisMainnet { chain_id: "quorveler-1", airdrop: "a", rules: "r", operators: "o", foundation: "f", foundation_validator_key: "k", max_validators: 50, genesis_time_ms: None, out: "g" })"},
            {"genesis-mainnet --chain-id c --airdrop a --rules r --operators o --foundation f "
             "--foundation-validator-key k --max-validators 7 --genesis-time-ms 99 --out g",
             false,
             R"(GenesisMainnet { chain_id: "c", airdrop: "a", rules: "r", operators: "o", foundation: "f", foundation_validator_key: "k", max_validators: 7, genesis_time_ms: 99, out: "g" })"},
            {"faucet tqvlr1x", false, R"(Faucet { address: "tqvlr1x", rpc: "http://127.0.0.1:8545" })"},
            {"assets", false, R"(Assets { rpc: "http://127.0.0.1:8545" })"},
            {"asset-issue --key k --name N --symbol S", false,
             R"(AssetIssue { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", name: "N", symbol: "S", decimals: 6, url: "", freeze: false, clawback: false, mint_allowance: 0 })"},
            {"asset-issue --key k --name N --symbol S --decimals 255 --url u --freeze --clawback "
             "--mint-allowance 18446744073709551615",
             false,
             R"(AssetIssue { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", name: "N", symbol: "S", decimals: 255, url: "u", freeze: true, clawback: true, mint_allowance: 18446744073709551615 })"},
            {"asset-mint --key k --asset 1 --to t --amount 2.5", false,
             R"(AssetMint { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, to: "t", amount: "2.5" })"},
            {"asset-send --key k --asset 1 --to @a --amount 2", false,
             R"(AssetSend { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, to: "@a", amount: "2" })"},
            {"asset-burn --key k --asset 1 --amount 2", false,
             R"(AssetBurn { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, amount: "2" })"},
            {"asset-freeze --key k --asset 1 --account a", false,
             R"(AssetFreeze { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, account: "a", unfreeze: false })"},
            {"asset-freeze --key k --asset 1 --account a --unfreeze", false, R"(AssetFreeze { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, account: "a", unfreeze: true })"},
            {"asset-clawback --key k --asset 1 --account a --amount 1", false,
             R"(AssetClawback { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, account: "a", amount: "1" })"},
            {"asset-update --key k --asset 1 --url u", false,
             R"(AssetUpdate { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, url: "u", renounce_freeze: false, renounce_clawback: false, mint_allowance: None })"},
            {"asset-update --key k --asset 1 --url= --renounce-freeze --mint-allowance 0", false,
             R"(AssetUpdate { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", asset: 1, url: "", renounce_freeze: true, renounce_clawback: false, mint_allowance: 0 })"},
            {"delegate --key k --validator v --amount 1", false,
             R"(Delegate { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", validator: "v", amount: "1" })"},
            {"undelegate --key k --validator v --amount 1", false,
             R"(Undelegate { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", validator: "v", amount: "1" })"},
            {"claim-rewards --key k --validator v", false,
             R"(ClaimRewards { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", validator: "v" })"},
            {"set-commission --key k --percent 7.5", false,
             R"(SetCommission { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", percent: "7.5" })"},
            {"htlc-lock --key k --recipient r --amount 1 --hash h --timeout-unix-ms 5", false,
             R"(HtlcLock { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", recipient: "r", amount: "1", hash: "h", timeout_unix_ms: 5 })"},
            {"htlc-claim --key k --id 1 --preimage p", false,
             R"(HtlcClaim { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", id: 1, preimage: "p" })"},
            {"htlc-refund --key k --id 1", false,
             R"(HtlcRefund { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", id: 1 })"},
            {"name-register --key k --name alice", false,
             R"(NameRegister { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545", name: "alice" })"},
            {"name-release --key k", false,
             R"(NameRelease { key: "k", from: None, sponsor_key: None, tip: "0", rpc: "http://127.0.0.1:8545" })"},
            {"name @alice", false, R"(Name { name: "@alice", rpc: "http://127.0.0.1:8545" })"},
            {"htlc 0", false, R"(Htlc { id: 0, rpc: "http://127.0.0.1:8545" })"},
            {"swap", false, R"(Swap { args: [] })"},
            {"swap offer --amount 5 --help", false, R"(Swap { args: ["offer", "--amount", "5", "--help"] })"},
            {"--allow-hex swap --help", true, R"(Swap { args: ["--help"] })"},
            {"swap --allow-hex", true, R"(Swap { args: [] })"},
};

// Runs the whole table through the parser. A changed default, a renamed field or a reordered field
// shows up here as a difference in text, so such a change has to be made in the matching rows too.
TEST(Grammar, GoldenCommandLines) {
  for (const GoldenCase& c : kGolden) {
    // The result is a variant: a Cli for a command to run, or a ParseExit with a status and texts
    // for the two output streams.
    auto r = parse_command_line(words_of(c.line));
    // The streamed part is evaluated only when the assertion fails, so std::get<ParseExit> does
    // not throw on a good line. A failure ends the test at that row, which is what lets the next
    // line take the Cli without checking.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << c.line << ": " << std::get<ParseExit>(r).err;
    const Cli& cli = std::get<Cli>(r);
    // These two checks do not stop the loop, so one run reports every row whose flag or text
    // differs.
    EXPECT_EQ(cli.allow_hex, c.allow_hex) << c.line;
    EXPECT_EQ(cli.cmd.debug(), c.parsed) << c.line;
  }
}

// The one output file whose default the golden lines above leave unseen.
TEST(Grammar, GenesisMainnetWritesGenesisMainnetJsonByDefault) {
  // The same options as the first genesis-mainnet row of the table, but without --out, so that the
  // default has to come from the grammar.
  auto r = parse_command_line(words_of(
      "genesis-mainnet --airdrop a --rules r --operators o --foundation f --foundation-validator-key k"));
  ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<ParseExit>(r).err;
  // Reads one field by name, so this test does not depend on the rest of the debug text.
  EXPECT_EQ(std::get<Cli>(r).cmd.text("out"), "genesis-mainnet.json");
}

// Ties the table to the list of commands: a command added to the grammar without a row in kGolden
// fails here, even though every existing row still passes.
TEST(Grammar, EveryCommandHasAGoldenLine) {
  // One slot per command, all false at first and indexed by the numeric value of the command's id.
  // The ids therefore have to run from 0 to kCommandCount - 1.
  std::vector<bool> seen(kCommandCount);
  for (const GoldenCase& c : kGolden) {
    auto r = parse_command_line(words_of(c.line));
    // get_if yields null for a line that does not parse, so that line just marks nothing.
    // GoldenCommandLines is the test that reports the parse error itself.
    if (auto* cli = std::get_if<Cli>(&r)) seen[static_cast<size_t>(cli->cmd.id)] = true;
  }
  // The name in the message is right only while commands() is ordered by id, since i indexes both
  // lists.
  for (size_t i = 0; i < kCommandCount; ++i) EXPECT_TRUE(seen[i]) << commands()[i].name;
}

// Every line breaks a rule of the grammar: a number out of range or badly formed, a missing or
// surplus argument, an option without its value, or an unknown word. All of them must end the same
// way, with status 2 and a usage line.
TEST(Grammar, UsageErrorsExitWithTwoOnStderr) {
  // The range cases sit one past a limit: 256 for the 8-bit decimals, 4294967296 for the 32-bit
  // threshold and 18446744073709551616 for the 64-bit validators. "--allow-hex" alone is an error
  // because it names no subcommand, and "--version" is refused after one.
  const char* const lines[] = {
      "asset-issue --key k --name N --symbol S --decimals 256",
      "cancel --key k --account a --id -1",
      "cancel --key k --account a --id 1e3",
      "htlc 1.5",
      "htlc -1",
      "htlc",
      "balance a b",
      "genesis --chain-id c --out g",
      "init-node --genesis g",
      "keygen --out k --version",
      "send --to x --amount 1",
      "keygen --out k --bogus",
      "keygen --out",
      "frobnicate",
      "--allow-hex",
      "protect --key k --threshold 4294967296",
      "init-local --validators 18446744073709551616",
      "help frobnicate",
  };
  for (const char* line : lines) {
    auto r = parse_command_line(words_of(line));
    // Stops here if a line parses after all, because the std::get below would throw on a Cli.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << line;
    const ParseExit& e = std::get<ParseExit>(r);
    // Status 2 marks a command line that could not be understood. A command that parsed but then
    // failed ends with 1, as the key command tests expect.
    EXPECT_EQ(e.status, 2) << line;
    // Nothing may go to standard output on an error, so a script that captures it does not take
    // the message for a result.
    EXPECT_TRUE(e.out.empty()) << line;
    // Looks for the usage line and not for the message before it, so the wording of single errors
    // can change without touching this test.
    EXPECT_NE(e.err.find("Usage: quorveler-node"), std::string::npos) << line << ": " << e.err;
  }
}

// The byte 0xff cannot occur in valid UTF-8, so one such byte is enough to tell the two kinds of
// argument apart. POSIX file names are plain bytes, which is why --out has to accept what --to
// refuses.
TEST(Grammar, TextArgumentsMustBeUtf8ButPathsNeedNot) {
  auto r = parse_command_line({"q", "send", "--key", "k", "--to", std::string("a\xff"), "--amount", "1"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  // Bad encoding counts as a usage error like the others, not as a failure of the send command.
  EXPECT_EQ(std::get<ParseExit>(r).status, 2);
  // The hex escape ends at the dot because a dot is no hex digit. A letter from a to f in that
  // place would be read as part of the escape.
  auto p = parse_command_line({"q", "keygen", "--out", std::string("k\xff.json")});
  ASSERT_TRUE(std::holds_alternative<Cli>(p));
  // The path must come back byte for byte. A replacement character in place of 0xff would name a
  // different file.
  EXPECT_EQ(std::get<Cli>(p).cmd.text("out"), std::string("k\xff.json"));
}

// With the program name alone there is nothing to run, so the root help is shown as an error. The
// usage line must have "quorveler-node" straight after "Usage: ", so the directory part of the
// path may not appear there.
TEST(Grammar, NoArgumentsShowsRootHelpOnStderr) {
  auto r = parse_command_line({"/usr/local/bin/quorveler-node"});
  // There is no check for the variant first: if a Cli came back, std::get would throw and the test
  // would fail with that exception.
  const ParseExit& e = std::get<ParseExit>(r);
  EXPECT_EQ(e.status, 2);
  // This is the difference from --help, which puts the same kind of text on standard output and
  // exits with 0.
  EXPECT_TRUE(e.out.empty());
  EXPECT_NE(e.err.find("Usage: quorveler-node"), std::string::npos);
  // Compares with the constant itself, so rewording the description needs no change here.
  EXPECT_NE(e.err.find(std::string(kRootAbout)), std::string::npos);
}

// The first argument is the path the program was started by, and it must not leak into the version
// line. The long and the short flag have to give the same answer.
TEST(Grammar, VersionNamesTheProductWhateverTheFileIsCalled) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = parse_command_line({"/tmp/renamed-binary", flag});
    const ParseExit& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.status, 0);
    // An exact match including the newline, so a new version number has to be entered here as
    // well.
    EXPECT_EQ(e.out, "quorveler 0.1.0\n");
  }
}

// Walks commands() and the help text side by side, moving a search position forward only. A
// command that is missing or printed too early is not found from that position on.
TEST(Grammar, HelpListsTheSubcommandsInDeclarationOrder) {
  auto r = parse_command_line({"quorveler-node", "--help"});
  const ParseExit& e = std::get<ParseExit>(r);
  EXPECT_EQ(e.status, 0);
  // Keeps the list and the constant in step. EveryCommandHasAGoldenLine sizes its slots by the
  // constant and takes names from the list.
  ASSERT_EQ(commands().size(), kCommandCount);
  // The search starts at the heading, so a command name in the text above it does not count as an
  // entry.
  size_t at = e.out.find("Subcommands:");
  ASSERT_NE(at, std::string::npos);
  for (const CmdDecl& c : commands()) {
    // The newline and two spaces pin the match to the start of an entry. The space after the name
    // keeps "genesis" from matching "genesis-hash", and "name" from matching "name-register".
    const size_t next = e.out.find("\n  " + std::string(c.name) + " ", at);
    ASSERT_NE(next, std::string::npos) << c.name;
    // Steps past the newline that was just matched. Without the step, a repeated name would match
    // the same entry again.
    at = next + 1;
  }
  // The help subcommand prints the same root help.
  EXPECT_EQ(std::get<ParseExit>(parse_command_line({"quorveler-node", "help"})).out, e.out);
}

// The signing options shared by many commands come before the command's own options, in the same
// order as in the debug text: key first, rpc last of the group, then guardians.
TEST(Grammar, SubcommandHelpShowsSignerFirstAndDefaults) {
  auto r = parse_command_line({"quorveler-node", "protect", "--help"});
  const ParseExit& e = std::get<ParseExit>(r);
  EXPECT_EQ(e.status, 0);
  // The placeholder is the option name in capitals with underscores for dashes, and a default
  // follows an equals sign, as in RECOVERY_DELAY_HOURS=48 further down.
  const size_t key = e.out.find("--key KEY");
  const size_t rpc = e.out.find("--rpc RPC=http://127.0.0.1:8545");
  const size_t guardians = e.out.find("--guardians GUARDIANS");
  // The three positions must be real before they are compared. npos is the largest size_t, so with
  // guardians missing the check that rpc comes before it would still pass.
  ASSERT_NE(key, std::string::npos) << e.out;
  ASSERT_NE(rpc, std::string::npos) << e.out;
  ASSERT_NE(guardians, std::string::npos) << e.out;
  EXPECT_LT(key, rpc);
  EXPECT_LT(rpc, guardians);
  EXPECT_NE(e.out.find("--recovery-delay-hours RECOVERY_DELAY_HOURS=48"), std::string::npos);
}

// "swap --help" is no help request to this parser: the table shows it handed on as an argument of
// swap. "help swap" is the form answered here, so it must give a ParseExit and not a Cli.
TEST(Grammar, HelpSwapDescribesSwapWithoutRunningIt) {
  auto r = parse_command_line({"quorveler-node", "help", "swap"});
  const ParseExit& e = std::get<ParseExit>(r);
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.out.find("Runs the separate `quorveler-swap` program"), std::string::npos);
  EXPECT_NE(e.out.find("Usage: quorveler-node swap"), std::string::npos);
}

// Only plain digits count: a sign, a blank, a point, a 0x prefix and an empty text are all
// refused. The type sets the upper limit, so the same reader accepts 256 for a wide type and
// refuses it for u8.
TEST(Grammar, DecimalReadingIsStrict) {
  struct Case {
    const char* text;
    ArgType type;
    // No value means refused, which keeps a refusal apart from the valid number 0. The value is
    // held in 64 bits even for the narrow types.
    std::optional<uint64_t> want;
  } const cases[] = {
      {"0", ArgType::u64, 0},
      {"18446744073709551615", ArgType::u64, UINT64_MAX},
      {"18446744073709551616", ArgType::u64, std::nullopt},
      {"255", ArgType::u8, 255},
      {"256", ArgType::u8, std::nullopt},
      {"4294967295", ArgType::u32, 4294967295u},
      {"4294967296", ArgType::u32, std::nullopt},
      {"", ArgType::u64, std::nullopt},
      {"-1", ArgType::u64, std::nullopt},
      {" 1", ArgType::u64, std::nullopt},
      {"1.0", ArgType::count, std::nullopt},
      {"0x10", ArgType::u64, std::nullopt},
  };
  // The texts go in directly and not through words_of, which would drop the leading blank of " 1"
  // and could not produce the empty text.
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.type), c.want) << c.text;
}

}  // namespace
}  // namespace qvl::cli
