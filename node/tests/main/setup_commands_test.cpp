// The checkpoint, release and set-up subcommands through their handlers:
// parsed command lines, the files they read and write, what they print.
#include "main/setup_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "crypto/keypair.h"
#include "node/config.h"
#include "release/release.h"
#include "support/temp_dir.h"
#include "tools/files.h"
#include "tools/http_stub.h"
#include "types/header.h"
#include "types/key_file.h"
#include "util/hex.h"

namespace qvl::cli {
namespace {

namespace fs = std::filesystem;
using testkit::StubNode;

// These tests run the subcommand handlers inside the test process from command-line words, then
// check the outcome, the exact text and the files left behind. run_setup_cmd parses, dispatches
// and captures output; slurp_cmd reads files back as raw bytes so that they can be compared before
// and after. Commands are chained through files: what a sign command prints is saved, given to
// merge, and the merged file goes to verify, so the order of steps within a test matters. Where a
// node is needed, StubNode serves canned answers, built by header_answer for the checkpoint tests,
// and Operators supplies the signing keys with the operator set that goes with them.
std::string slurp_cmd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// out is filled whether or not the handler succeeded, so a test can check that a refusal printed
// nothing, or what was printed before it. failure is set only from a handler's error. A command
// line that does not parse yields a default CmdRun: not ok, nothing in out.
struct CmdRun {
  bool ok = false;
  std::string out;
  Failure failure;
};

// Parses the words after the program's name and runs the handler, with
// standard output captured.
CmdRun run_setup_cmd(std::vector<std::string> words) {
  // words is taken by value, so this insertion does not reach the caller's vector. The
  // unreachable-node test relies on that: it still reads words[0] as the subcommand after the
  // call.
  words.insert(words.begin(), "quorveler-node");
  auto parsed = parse_command_line(words);
  const Cli* cli = std::get_if<Cli>(&parsed);
  // ASSERT_NE cannot be used in a function that returns a value, hence the expectation followed by
  // an early return. The streamed text is evaluated only on failure; otherwise std::get<ParseExit>
  // would throw, because the variant holds a Cli.
  EXPECT_NE(cli, nullptr) << "usage error: " << std::get<ParseExit>(parsed).err;
  if (!cli) return {};
  std::ostringstream captured;
  // From here until the buffer is put back, anything sent to std::cout lands in captured. The old
  // buffer has to be restored before captured is destroyed, or std::cout would keep a dangling
  // pointer.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  // The cases return from this lambda and not from run_setup_cmd, so whichever one is taken,
  // control comes back to the line that restores std::cout. A new set-up command needs a case
  // here, or its tests get the default failure.
  Outcome o = [&]() -> Outcome {
    switch (cli->cmd.id) {
      case CmdId::CheckpointSign: return checkpoint_sign(cli->cmd);
      case CmdId::CheckpointMerge: return checkpoint_merge(cli->cmd);
      case CmdId::CheckpointVerify: return checkpoint_verify(cli->cmd);
      case CmdId::ReleaseSign: return release_sign(cli->cmd);
      case CmdId::ReleaseMerge: return release_merge(cli->cmd);
      case CmdId::ReleaseVerify: return release_verify(cli->cmd);
      case CmdId::InitValidator: return init_validator(cli->cmd);
      case CmdId::InitNode: return init_node(cli->cmd);
      case CmdId::Audit: return audit(cli->cmd);
      case CmdId::AirdropRules: return airdrop_rules(cli->cmd);
      case CmdId::Airdrop: return airdrop(cli->cmd);
      case CmdId::GenesisMainnet: return genesis_mainnet(cli->cmd);
      default: return Failure("not a set-up command");
    }
  }();
  std::cout.rdbuf(old);
  CmdRun r;
  r.ok = o.ok();
  r.out = captured.str();
  if (!o.ok()) r.failure = o.error();
  return r;
}

// A node's /header answer for a header at `height` of block `variant`.
std::string header_answer(uint64_t height, uint8_t variant, bool upper_hash = false,
                          uint64_t served_height = 0) {
  types::BlockHeader h;
  h.chain_id = "qvl-local";
  // Operators::set_file uses the same chain id and the same genesis fill. Change them together, so
  // that the signed headers and the operator set keep naming one chain.
  h.genesis_hash.fill(0x6E);
  // Zero means the height that was asked for. With height 6 and served_height 60 the header says
  // 60, and the hash below is computed over that header, so hash and header agree and the height
  // is the only thing wrong.
  h.height = served_height ? served_height : height;
  h.proposer.bytes.fill(0x42);
  h.proposer.bytes[0] = 1;
  h.timestamp_ms = 1'765'000'000'000 + height;
  // The variant goes into the state root alone. Two answers for one height with variants 1 and 2
  // therefore differ in their hash and stand for two competing blocks.
  h.state_root.fill(variant);
  h.next_validators_hash.fill(0x5A);
  // Hashed after the last field is set; a field changed below this line would make the answer
  // contradict itself.
  std::string hash = hex::encode(h.hash());
  if (upper_hash) {
    // Upper case leaves the hash's value alone and changes only its spelling, which SignRefusals
    // expects to be refused. The cast to unsigned char is needed because std::toupper is undefined
    // for negative values.
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return "{\"height\":" + std::to_string(h.height) + ",\"hash\":\"" + hash +
         "\",\"header\":" + json::to_text(h) + ",\"commit\":null}";
}

// keys[i] is the file that holds pairs[i], so one index names one operator in both. Tests also
// keep their own files in dir.
struct Operators {
  testkit::TempDir dir;
  std::vector<std::string> keys;
  std::vector<KeyPair> pairs;
  explicit Operators(int n) {
    for (int i = 0; i < n; ++i) {
      pairs.push_back(KeyPair::generate(Alg::MlDsa44).value());
      keys.push_back(dir.path("op" + std::to_string(i) + ".key.json"));
      // An expectation and not an assertion: ASSERT_TRUE returns from the function, which gtest
      // does not allow in a constructor.
      EXPECT_TRUE(save_key_file(pairs.back(), keys.back()).ok());
    }
  }
  // The path is the same on each call, so a later call replaces the earlier threshold. Use the
  // file before asking for another one.
  std::string set_file(uint64_t threshold) const {
    checkpoint::OperatorSet set{"qvl-local", {}, {}, threshold};
    set.genesis_hash.fill(0x6E);
    for (const KeyPair& k : pairs) set.operators.push_back(k.address());
    const std::string path = dir.path("operators.json");
    EXPECT_TRUE(tools::write_json(path, set).ok());
    return path;
  }
};

// Height 7 collects three signatures and height 9 two, so the threshold alone decides which of
// them is the newest valid checkpoint.
TEST(CheckpointCommands, ThreeOperatorsSignMergeAndVerify) {
  Operators ops(3);
  StubNode node({{"/header/7", {200, header_answer(7, 1)}}, {"/header/9", {200, header_answer(9, 1)}}});
  std::vector<std::string> signed_files;
  for (int i = 0; i < 3; ++i) {
    for (uint64_t h : {7, 9}) {
      if (h == 9 && i == 2) continue;  // height 9 gets two of three
      CmdRun r = run_setup_cmd(
          {"checkpoint-sign", "--rpc", node.base(), "--key", ops.keys[i], "--height", std::to_string(h)});
      ASSERT_TRUE(r.ok) << r.failure.message;
      ASSERT_EQ(r.out.back(), '\n');
      const auto sc = json::from_text<checkpoint::SignedCheckpoint>(r.out).value();
      EXPECT_EQ(sc.statement.height, h);
      EXPECT_EQ(sc.sigs.size(), 1u);
      // Writing the parsed value out again must give the same bytes: standard output holds the
      // indented JSON, one newline and nothing else, and can be redirected into a file as it is.
      EXPECT_EQ(r.out, json::to_pretty(sc) + "\n");
      // The order is operator 0 at heights 7 and 9, operator 1 at 7 and 9, then operator 2 at 7.
      // So signed_files[0] is a height 7 file and signed_files[1] a height 9 file, which the steps
      // below depend on.
      signed_files.push_back(ops.dir.path("signed-" + std::to_string(i) + "-" + std::to_string(h) + ".json"));
      ASSERT_TRUE(tools::write_plain(signed_files.back(), r.out).ok());
    }
  }
  const std::string list = ops.dir.path("pub/checkpoints.json");
  std::vector<std::string> words = {"checkpoint-merge", "--into", list};
  words.insert(words.end(), signed_files.begin(), signed_files.end());
  words.push_back(signed_files[0]);  // merged twice: nothing new
  CmdRun merged = run_setup_cmd(words);
  ASSERT_TRUE(merged.ok) << merged.failure.message;
  // The count is of checkpoints and not of signatures or inputs: six files, five of them distinct,
  // make two entries with 3 + 2 signatures.
  EXPECT_EQ(merged.out, "2 checkpoints in " + list + "\n");
  const std::string text = slurp_cmd(list);
  // The list file ends without a newline, unlike what checkpoint-sign prints.
  EXPECT_NE(text.back(), '\n');
  const auto entries = json::from_text<std::vector<checkpoint::SignedCheckpoint>>(text).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sigs.size(), 3u);
  EXPECT_EQ(entries[1].sigs.size(), 2u);

  // Threshold 2 of 3: both verify, the newer wins.
  CmdRun v2 = run_setup_cmd({"checkpoint-verify", "--operators", ops.set_file(2), "--file", list});
  ASSERT_TRUE(v2.ok) << v2.failure.message;
  EXPECT_EQ(v2.out,
            "height 7: 3 of 3 operators: OK\nheight 9: 2 of 3 operators: OK\nnewest valid: height 9 hash " +
                hex::encode(entries[1].statement.block_hash) + "\n");
  // Threshold 3 of 3: only height 7.
  CmdRun v3 = run_setup_cmd({"checkpoint-verify", "--operators", ops.set_file(3), "--file", list});
  // An entry below the threshold gets a line of its own and does not fail the command as long as
  // another entry reaches it. When none does, the command fails, as EmptyListsAndReadFailures
  // shows.
  ASSERT_TRUE(v3.ok) << v3.failure.message;
  EXPECT_EQ(v3.out,
            "height 7: 3 of 3 operators: OK\nheight 9: only 2 of the required 3 operators signed this "
            "checkpoint\nnewest valid: height 7 hash " +
                hex::encode(entries[0].statement.block_hash) + "\n");

  // A different block at height 7 signed against another node: refused,
  // and the list keeps its bytes.
  StubNode other({{"/header/7", {200, header_answer(7, 2)}}});
  CmdRun conflicting =
      run_setup_cmd({"checkpoint-sign", "--rpc", other.base(), "--key", ops.keys[0], "--height", "7"});
  // Signing succeeds although operator 0 has already signed another block at height 7. The
  // conflict comes to light only when the two statements meet in a merge.
  ASSERT_TRUE(conflicting.ok);
  const std::string conflict_file = ops.dir.path("conflict.json");
  ASSERT_TRUE(tools::write_plain(conflict_file, conflicting.out).ok());
  // The first input is sound and already in the list; the second conflicts. One conflicting input
  // refuses the whole merge.
  CmdRun refused = run_setup_cmd({"checkpoint-merge", "--into", list, signed_files[1], conflict_file});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.failure.message,
            "CONFLICT: a different block was already signed at height 7; investigate before publishing");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(slurp_cmd(list), text);
}

// Each stub answer is wrong in one way, and out must stay empty, so that no signature is printed
// for a header that was refused.
TEST(CheckpointCommands, SignRefusals) {
  Operators ops(1);
  StubNode node({
      {"/header/5", {200, header_answer(5, 1, /*upper_hash=*/true)}},
      {"/header/6", {200, header_answer(6, 1, false, /*served_height=*/60)}},
      {"/header/8", {200, "{\"hash\":\"00\"}"}},
      {"/header/10", {404, "{\"error\":\"no block at height 10\"}"}},
  });
  struct Case {
    const char* height;
    std::string expected;
  };
  // The answer for height 8 has a hash but no header, and the absent member is reported as null.
  // For height 10 the error text in the node's 404 body is carried into the message.
  const Case cases[] = {
      {"5", "the node's hash does not match its header"},
      {"6", "the node answered with the header of height 60 for height 6; refusing to sign it"},
      {"8", "invalid type: null, expected struct BlockHeader"},
      {"10", "the node answered /header/10 with an error: no block at height 10"},
  };
  for (const Case& c : cases) {
    CmdRun r =
        run_setup_cmd({"checkpoint-sign", "--rpc", node.base(), "--key", ops.keys[0], "--height", c.height});
    ASSERT_FALSE(r.ok) << c.height;
    EXPECT_EQ(r.failure.message, c.expected) << c.height;
    EXPECT_EQ(r.out, "") << c.height;
  }
  CmdRun no_key = run_setup_cmd(
      {"checkpoint-sign", "--rpc", node.base(), "--key", ops.dir.path("none"), "--height", "5"});
  ASSERT_FALSE(no_key.ok);
  // Four is one request for each case in the loop above. The run without a key asks for height 5
  // and must not add a fifth.
  EXPECT_EQ(node.paths().size(), 4u) << "a key that does not load stops before the node is asked";
}

TEST(CheckpointCommands, EmptyListsAndReadFailures) {
  Operators ops(1);
  const std::string list = ops.dir.path("checkpoints.json");
  // With no inputs and no list yet, checkpoint-merge still succeeds and writes an empty array.
  // release-merge refuses the same situation.
  CmdRun empty = run_setup_cmd({"checkpoint-merge", "--into", list});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.out, "0 checkpoints in " + list + "\n");
  EXPECT_EQ(slurp_cmd(list), "[]");
  CmdRun none = run_setup_cmd({"checkpoint-verify", "--operators", ops.set_file(1), "--file", list});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.failure.message, "no checkpoint reaches the threshold");
  EXPECT_EQ(none.out, "");

  ASSERT_TRUE(tools::write_plain(ops.dir.path("bad.json"), "{").ok());
  CmdRun bad = run_setup_cmd({"checkpoint-merge", "--into", list, ops.dir.path("bad.json")});
  ASSERT_FALSE(bad.ok);
  // Each failure names the file (decision 470).
  EXPECT_EQ(bad.failure.message, ops.dir.path("bad.json") + " is not a signed checkpoint");
  // The input is a single brace, so the parser runs out one past it, at column 2. The parser's
  // reason is a cause under the message, whereas for a file that cannot be opened the system's
  // reason is part of the message itself.
  EXPECT_EQ(bad.failure.causes, std::vector<std::string>{"unexpected end of input at line 1 column 2"});
  CmdRun missing = run_setup_cmd({"checkpoint-merge", "--into", list, ops.dir.path("missing.json")});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.failure.message,
            "cannot read " + ops.dir.path("missing.json") + ": No such file or directory");
  EXPECT_EQ(slurp_cmd(list), "[]");
}

TEST(ReleaseCommands, SignMergeVerifyWithMlDsaKeys) {
  testkit::TempDir dir;
  std::vector<std::string> keys;
  release::Signers set{{}, 2};
  for (int i = 0; i < 3; ++i) {
    // The third signer gets ML-DSA-65 and the others ML-DSA-44. Signers 0 and 2 sign below, so the
    // merged release carries signatures of both kinds.
    const KeyPair k = KeyPair::generate(i == 2 ? Alg::MlDsa65 : Alg::MlDsa44).value();
    keys.push_back(dir.path("signer" + std::to_string(i) + ".json"));
    ASSERT_TRUE(save_key_file(k, keys.back()).ok());
    set.signers.push_back(k.address());
  }
  const std::string signers = dir.path("signers.json");
  ASSERT_TRUE(tools::write_json(signers, set).ok());
  ASSERT_TRUE(tools::write_plain(dir.path("dist/node.tar.gz"), "node bytes").ok());
  ASSERT_TRUE(tools::write_plain(dir.path("dist/app.dmg"), "app bytes").ok());

  std::vector<std::string> signed_files;
  for (int i : {0, 2}) {
    CmdRun r = run_setup_cmd({"release-sign", "--key", keys[i], "--product", "quorveler", "--version",
                              "1.2.0", dir.path("dist/node.tar.gz"), dir.path("dist/app.dmg")});
    ASSERT_TRUE(r.ok) << r.failure.message;
    const auto sr = json::from_text<release::SignedRelease>(r.out).value();
    ASSERT_EQ(sr.release.files.size(), 2u);
    // The release records the last component of the path, without its directory. That lets a
    // download be checked from wherever it was saved.
    EXPECT_EQ(sr.release.files[0].name, "node.tar.gz");
    EXPECT_EQ(sr.release.files[0].sha256, release::sha256_hex(as_bytes("node bytes")));
    signed_files.push_back(dir.path("signed" + std::to_string(i) + ".json"));
    ASSERT_TRUE(tools::write_plain(signed_files.back(), r.out).ok());
  }
  const std::string merged = dir.path("release.json");
  // signed_files has two entries, and the second belongs to signer 2. Giving the first one twice
  // adds nothing, so the count is 2 and not 3.
  CmdRun m =
      run_setup_cmd({"release-merge", "--into", merged, signed_files[0], signed_files[1], signed_files[0]});
  ASSERT_TRUE(m.ok) << m.failure.message;
  EXPECT_EQ(m.out, "2 signatures in " + merged + "\n");

  // The files are named in the opposite order from signing. They are looked up by name, and the
  // result lines follow the order of this command line.
  CmdRun v = run_setup_cmd({"release-verify", "--signers", signers, "--release", merged,
                            dir.path("dist/app.dmg"), dir.path("dist/node.tar.gz")});
  ASSERT_TRUE(v.ok) << v.failure.message;
  EXPECT_EQ(v.out,
            "quorveler 1.2.0: signed by 2 of 3 release signers: OK\napp.dmg: matches the signed release\n"
            "node.tar.gz: matches the signed release\n");

  // A tampered download and a file the release does not list stop the loop.
  ASSERT_TRUE(tools::write_plain(dir.path("dl/app.dmg"), "other bytes").ok());
  CmdRun t = run_setup_cmd({"release-verify", "--signers", signers, "--release", merged,
                            dir.path("dl/app.dmg"), dir.path("dist/node.tar.gz")});
  ASSERT_FALSE(t.ok);
  EXPECT_EQ(t.failure.message,
            "app.dmg does not match the signed release: the download is corrupt or has been tampered with");
  // The signature line is printed before the files are checked and stays in the output. The intact
  // node.tar.gz comes after the bad file and gets no line, since the first mismatch ends the run.
  EXPECT_EQ(t.out, "quorveler 1.2.0: signed by 2 of 3 release signers: OK\n");
  // This release has one signature where two are required. The path has no usable file name
  // either, yet the threshold is what gets reported: signatures are checked before file names.
  CmdRun u =
      run_setup_cmd({"release-verify", "--signers", signers, "--release", signed_files[0], dir.path("x/..")});
  ASSERT_FALSE(u.ok);
  EXPECT_EQ(u.failure.message, "only 1 of the required 2 release signers signed this release");

  // Another release into the merged file: refused, the file unchanged.
  CmdRun other =
      run_setup_cmd({"release-sign", "--key", keys[1], "--product", "quorveler", "--version", "1.2.1"});
  ASSERT_TRUE(other.ok);
  // Signing with no files is allowed and gives an empty list. This release differs from the merged
  // one in version and files, so its signature cannot join the others.
  EXPECT_NE(other.out.find("\"files\": []"), std::string::npos);
  ASSERT_TRUE(tools::write_plain(dir.path("other.json"), other.out).ok());
  const std::string before = slurp_cmd(merged);
  CmdRun refused = run_setup_cmd({"release-merge", "--into", merged, dir.path("other.json")});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.failure.message, "these signatures are for different releases");
  EXPECT_EQ(slurp_cmd(merged), before);
}

TEST(ReleaseCommands, NamesAndNothingToMerge) {
  testkit::TempDir dir;
  const KeyPair k = KeyPair::generate(Alg::MlDsa44).value();
  const std::string key = dir.path("k.json");
  ASSERT_TRUE(save_key_file(k, key).ok());
  ASSERT_TRUE(tools::write_plain(dir.path("a/app.dmg"), "one").ok());
  ASSERT_TRUE(tools::write_plain(dir.path("b/app.dmg"), "two").ok());

  // None of these paths ends in a plain file name. The complaint is about the name and not about
  // reading, even for a/, which is an existing directory.
  for (const char* bad : {"x/..", "a/", ".", ".."}) {
    CmdRun r =
        run_setup_cmd({"release-sign", "--key", key, "--product", "p", "--version", "1", dir.path(bad)});
    ASSERT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.failure.message, "bad file name") << bad;
  }
  // The bytes ff fe are not valid UTF-8, so there is no name to record; c3 a4 on the next line is
  // a valid two-byte character and is kept. A hex escape takes in every hex digit that follows it,
  // so the text after one must not begin with 0-9 or a-f.
  EXPECT_EQ(release_file_name("dir/\xff\xfe"), std::nullopt);
  EXPECT_EQ(release_file_name("dir/n\xc3\xa4me"), "n\xc3\xa4me");

  // The two files have different contents, but both would be recorded as app.dmg, and
  // release-verify could not tell which hash belongs to a download of that name.
  CmdRun twice = run_setup_cmd({"release-sign", "--key", key, "--product", "p", "--version", "1",
                                dir.path("a/app.dmg"), dir.path("b/app.dmg")});
  ASSERT_FALSE(twice.ok);
  EXPECT_EQ(twice.failure.message,
            "app.dmg is named twice in the release; each file needs a name of its own");
  EXPECT_EQ(twice.out, "");

  const std::string into = dir.path("out/release.json");
  CmdRun nothing = run_setup_cmd({"release-merge", "--into", into});
  ASSERT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.failure.message, "nothing to merge");
  // The refusal must come before the output is opened; no empty release file may be left behind.
  EXPECT_FALSE(fs::exists(into));

  // One input and no INTO: that input, re-indented.
  CmdRun one = run_setup_cmd(
      {"release-sign", "--key", key, "--product", "p", "--version", "1", dir.path("a/app.dmg")});
  ASSERT_TRUE(one.ok);
  const auto sr = json::from_text<release::SignedRelease>(one.out).value();
  ASSERT_TRUE(tools::write_plain(dir.path("compact.json"), json::to_text(sr)).ok());
  CmdRun m = run_setup_cmd({"release-merge", "--into", into, dir.path("compact.json")});
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.out, "1 signatures in " + into + "\n");
  // The input was written compact and comes out indented, with no newline at the end, so the merge
  // formats the release anew and does not copy the file.
  EXPECT_EQ(slurp_cmd(into), json::to_pretty(sr));
}

TEST(SetupCommands, InitNodeCheckpointPair) {
  testkit::TempDir dir;
  // Each round gives one half of the pair. The genesis file g.json is never created, so getting
  // this message also shows that the pair is checked before genesis is read.
  for (const std::vector<std::string>& half :
       std::vector<std::vector<std::string>>{{"--checkpoint-height", "5"}, {"--checkpoint-hash", "abc"}}) {
    std::vector<std::string> words = {"init-node",        "--dir",  dir.path("n"), "--genesis",
                                      dir.path("g.json"), "--peer", "a:1"};
    words.insert(words.end(), half.begin(), half.end());
    CmdRun r = run_setup_cmd(words);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.failure.message, "give both --checkpoint-height and --checkpoint-hash");
    EXPECT_TRUE(r.failure.causes.empty());
    // A refused command leaves no node directory, so it can be repeated with both options.
    EXPECT_FALSE(fs::exists(dir.path("n")));
  }
}

TEST(SetupCommands, InitValidatorThenInitNodeThroughTheCommands) {
  testkit::TempDir dir;
  const std::string net = dir.path("net");
  CmdRun v = run_setup_cmd({"init-validator", "--dir", net, "--faucet-coins", "0"});
  ASSERT_TRUE(v.ok) << v.failure.message;
  // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
  // the output is left open.
  EXPECT_EQ(v.out.rfind("New network 'quorveler-testnet-1' created in " + net + "\n", 0), 0u);
  CmdRun again = run_setup_cmd({"init-validator", "--dir", net});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.failure.message, net + " already has a validator key; refusing to overwrite");

  const std::string joiner = dir.path("joiner");
  // The genesis file comes from the init-validator run above, so that step has to succeed first.
  CmdRun n = run_setup_cmd({"init-node", "--dir", joiner, "--genesis", net + "/genesis.json", "--peer", "a:1",
                            "--peer", "b:2", "--checkpoint-height", "3", "--checkpoint-hash", "not hex"});
  ASSERT_TRUE(n.ok) << n.failure.message;
  const ::qvl::node::Config c = ::qvl::node::Config::load(joiner + "/node.json").value();
  EXPECT_EQ(c.peers, (std::vector<std::string>{"a:1", "b:2"}));
  // The hash text is stored as given: init-node and Config::load both accept "not hex" here. Peers
  // likewise keep the order of the command line.
  EXPECT_EQ(c.trusted_checkpoint, (::qvl::node::Checkpoint{3, "not hex"}));
}

TEST(SetupCommands, UnreachableNodeCarriesTheClientsReasonAsCause) {
  const std::string base = StubNode::closed_base();
  testkit::TempDir dir;
  // airdrop gets well-formed rules and operators files so that the closed port is the only thing
  // left to fail.
  ASSERT_TRUE(
      tools::write_plain(dir.path("r.json"),
                         R"({"pool_coins":1,"cap_coins":1,"min_signed_blocks":1,"points_per_coin_block":1})")
          .ok());
  ASSERT_TRUE(tools::write_plain(dir.path("o.json"), R"({"operators":{}})").ok());
  const std::vector<std::vector<std::string>> lines = {
      {"audit", "--rpc", base},
      {"airdrop", "--rpc", base, "--rules", dir.path("r.json"), "--operators", dir.path("o.json"), "--out",
       dir.path("a.json")},
  };
  for (const auto& words : lines) {
    CmdRun r = run_setup_cmd(words);
    ASSERT_FALSE(r.ok) << words[0];
    EXPECT_EQ(r.failure.message, "cannot reach node at " + base) << words[0];
    ASSERT_EQ(r.failure.causes.size(), 1u) << words[0];
    // The cause has to be there and say something, but its wording is not fixed.
    EXPECT_FALSE(r.failure.causes[0].empty());
  }
}

TEST(SetupCommands, AirdropRulesDefaultOut) {
  testkit::TempDir dir;
  const fs::path before = fs::current_path();
  // The default output is a relative path, so the test moves into the temporary directory to keep
  // the file out of the directory it was started from.
  fs::current_path(dir.path(""));
  CmdRun r = run_setup_cmd({"airdrop-rules"});
  // Looked up before moving back, because the relative name means another place afterwards. The
  // directory is restored before the first assertion: a failing ASSERT_TRUE returns at once and
  // would leave the whole process, later tests included, in the temporary directory.
  const bool written = fs::exists("airdrop-rules.json");
  fs::current_path(before);
  ASSERT_TRUE(r.ok) << r.failure.message;
  EXPECT_TRUE(written);
  EXPECT_EQ(
      r.out,
      "rules template written to airdrop-rules.json. Publish it BEFORE the measurement period starts.\n");
}

}  // namespace
}  // namespace qvl::cli
