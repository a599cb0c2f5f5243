// The set-up subcommands as a user runs them: the program's exit status,
// its standard output and its failure report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "genesis/genesis.h"
#include "support/temp_dir.h"
#include "tools/http_stub.h"
#include "tools/mainnet_fixture.h"
#include "util/hex.h"

namespace qvl::cli {
namespace {

namespace fs = std::filesystem;

// Runs the real program through the shell, one command at a time, and checks what a script calling
// it would see. Each run sends both output streams to files in the test's temporary directory,
// then reads them back together with the decoded exit status. Since every run in a directory
// reuses the same two files, runs in one directory must not overlap. The tests chain commands
// through the files they write, or point them at a stub node or a closed port to bring about
// failures.
std::string slurp_program(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A status of -1 means that the program did not exit by itself, for instance because a signal
// ended it.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps a word in single quotes so the shell takes it literally. A quote inside closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ProgramRun run_setup_program(const testkit::TempDir& dir, const std::vector<std::string>& words) {
  std::string line = shell_quoted(QVL_NODE_BIN);
  for (const std::string& w : words) line += " " + shell_quoted(w);
  // Input comes from /dev/null, so a command that tried to read it would get end of file and not
  // block the test.
  line += " >" + shell_quoted(dir.path("stdout")) + " 2>" + shell_quoted(dir.path("stderr")) + " </dev/null";
  const int raw = std::system(line.c_str());
  ProgramRun r;
  // The value from system is a wait status, so the exit code must be extracted from it; exit code
  // 1 would not compare equal to 1 in raw form.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp_program(dir.path("stdout"));
  r.err = slurp_program(dir.path("stderr"));
  return r;
}

// Uses the system clock because the result is compared with a time computed in another process.
uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TEST(SetupProgram, MainnetGenesisPassesGenesisHash) {
  testkit::TempDir dir;
  testkit::MainnetFixture f;
  const auto p = f.write(dir);
  ProgramRun g =
      run_setup_program(dir, {"genesis-mainnet", "--airdrop", p.airdrop, "--rules", p.rules, "--operators",
                              p.operators, "--foundation", f.foundation, "--foundation-validator-key", p.key,
                              "--genesis-time-ms", "1800000000000", "--out", p.out});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.err, "");
  ProgramRun h = run_setup_program(dir, {"genesis-hash", "--genesis", p.out});
  ASSERT_EQ(h.status, 0) << h.err;
  // 64 hex digits for 32 bytes, plus the newline.
  ASSERT_EQ(h.out.size(), 65u);
  // h.out still carries its newline, so the hash must also end the line in the first command's
  // output.
  EXPECT_NE(g.out.find("  genesis hash " + h.out), std::string::npos) << g.out;
  EXPECT_EQ(Genesis::load(p.out).value().genesis_time_ms, 1'800'000'000'000u);

  // Without --genesis-time-ms: 24 hours from now.
  const uint64_t before = wall_ms();
  ProgramRun later = run_setup_program(
      dir, {"genesis-mainnet", "--airdrop", p.airdrop, "--rules", p.rules, "--operators", p.operators,
            "--foundation", f.foundation, "--foundation-validator-key", p.key, "--out", p.out});
  const uint64_t after = wall_ms();
  ASSERT_EQ(later.status, 0) << later.err;
  const uint64_t t = Genesis::load(p.out).value().genesis_time_ms;
  // 86,400,000 ms is 24 * 60 * 60 * 1000. The program read its clock somewhere between the two
  // readings here, so the genesis time must lie between both readings plus one day.
  EXPECT_GE(t, before + 86'400'000);
  EXPECT_LE(t, after + 86'400'000);

  // A foundation address in bech32m is refused by the tool.
  ProgramRun bech = run_setup_program(
      dir, {"--allow-hex", "genesis-mainnet", "--airdrop", p.airdrop, "--rules", p.rules, "--operators",
            p.operators, "--foundation", Address::from_hex(f.foundation).value().to_bech32("qvlr"),
            "--foundation-validator-key", p.key, "--out", dir.path("other.json")});
  // The same address passes above as hex, so only its bech32m form differs here; --allow-hex does
  // not change the refusal, and no output file may be left.
  EXPECT_EQ(bech.status, 1);
  EXPECT_EQ(bech.err.rfind("Error: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir.path("other.json")));
}

TEST(SetupProgram, FailureReports) {
  testkit::TempDir dir;
  ProgramRun half = run_setup_program(dir, {"init-node", "--dir", dir.path("n"), "--genesis",
                                            dir.path("g.json"), "--peer", "a:1", "--checkpoint-height", "5"});
  EXPECT_EQ(half.status, 1);
  EXPECT_EQ(half.err, "Error: give both --checkpoint-height and --checkpoint-hash\n");
  // The half-given pair has to be noticed before anything is written.
  EXPECT_FALSE(fs::exists(dir.path("n")));

  const std::string base = testkit::StubNode::closed_base();
  ProgramRun unreachable = run_setup_program(dir, {"audit", "--rpc", base});
  EXPECT_EQ(unreachable.status, 1);
  // Only the start is compared, because the cause that follows is worded by the system.
  EXPECT_EQ(unreachable.err.rfind("Error: cannot reach node at " + base + "\n\nCaused by:\n    ", 0), 0u)
      << unreachable.err;

  testkit::StubNode broken({{"/supply", {200, R"({"height":1,"parts":{},"invariant_holds":false})"}}});
  ProgramRun audit = run_setup_program(dir, {"audit", "--rpc", broken.base()});
  EXPECT_EQ(audit.status, 1);
  EXPECT_EQ(audit.err, "Error: SUPPLY INVARIANT BROKEN\n");
  // The report still goes to standard output before the broken invariant ends the command with an
  // error.
  EXPECT_EQ(audit.out.rfind("Supply audit at height 1\n", 0), 0u);

  ProgramRun no_peer = run_setup_program(dir, {"init-node", "--genesis", dir.path("g.json")});
  // A command line that cannot be accepted ends with 2, while the failures above end with 1.
  EXPECT_EQ(no_peer.status, 2);
}

}  // namespace
}  // namespace qvl::cli
