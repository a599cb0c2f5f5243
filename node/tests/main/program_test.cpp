// The program as a user runs it: exit statuses, what goes to which stream,
// and the swap launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process.h"

namespace qvl::cli {
namespace {

using testing::Finished;
using testing::run_program;

// Runs the node binary as a child process and checks its exit status, standard output and standard
// error. In the tables, status 2 marks a command line that could not be accepted, 1 a command that
// failed, and 0 success. The Swap fixture works on a copy of the binary in a scratch directory,
// with shell scripts placed beside it or on a PATH it controls, so the output shows which script
// was started. Messages are compared as literal text, so rewording one in the program means
// changing its row here.
const std::string kBin = QVL_NODE_BIN;

TEST(Program, StatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_has;  // in standard output ("" for nothing at all)
    const char* err_has;  // in standard error ("" for nothing at all)
  } const cases[] = {
      {{}, 2, "", "Usage: quorveler-node [OPTIONS] SUBCOMMAND"},
      {{"--allow-hex"}, 2, "", "subcommand is required"},
      {{"--version"}, 0, "quorveler 0.1.0\n", ""},
      {{"--help"}, 0, "swap", ""},
      {{"help", "send"}, 0, "--amount AMOUNT", ""},
      {{"help", "send"},
       0,
       "  --tip TIP=0                 Coins added for the block's proposer, on top of the fee, to be taken "
       "into a "
       "block sooner\n"
       "  --rpc RPC=http://127.0.0.1:8545\n"
       "                              The node's HTTP API to ask (the `rpc` address of its node.json)\n"
       "  --to TO REQUIRED            Recipient: an address (tqvlr1... or qvlr1...) or a registered @name\n",
       ""},
      {{"keygen", "--out", "k", "--version"}, 2, "", "--version"},
      {{"asset-issue", "--key", "k", "--name", "n", "--symbol", "s", "--decimals", "256"},
       2,
       "",
       "--decimals"},
      {{"keygen", "--alg", "x", "--out", "/tmp/never"},
       1,
       "",
       "Error: unknown algorithm 'x' (use ml-dsa-44, ml-dsa-65, slh-dsa-sha2-128s)\n"},
      {{"status", "--rpc", "http://127.0.0.1:1"},
       1,
       "",
       "Error: cannot reach node at http://127.0.0.1:1\n\nCaused by:\n    "},
  };
  for (const auto& c : cases) {
    // No time limit is passed, so the default of 30 seconds applies; a child still running then
    // yields -1, which matches no row.
    const Finished f = run_program(kBin, c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(f.status, c.status) << line << f.err;
    // A non-empty expectation may sit anywhere in the stream. The unreachable-node row uses this:
    // it stops after the indentation under "Caused by:" and leaves the cause itself open.
    if (*c.out_has) {
      EXPECT_NE(f.out.find(c.out_has), std::string::npos) << line << f.out;
    } else {
      EXPECT_EQ(f.out, "") << line;
    }
    if (*c.err_has) {
      EXPECT_NE(f.err.find(c.err_has), std::string::npos) << line << f.err;
    } else {
      EXPECT_EQ(f.err, "") << line;
    }
  }
}

// Mistakes a person makes at the command line, and what the program says:
// what is wrong, and where (the file, the word).
TEST(Program, MistakesAreNamed) {
  // The process id keeps test processes running at the same time apart; remove_all clears what an
  // earlier process with the same id may have left.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qvl-mistakes-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string text = (dir / "notes.txt").string();  // text, not JSON
  const std::string obj = (dir / "obj.json").string();    // JSON, but no key
  std::ofstream(text) << "hello\n";
  std::ofstream(obj) << "{}";
  const std::string key = (dir / "k.json").string();
  // The rows below are built from this key and the address derived from it, so the test stops here
  // if either is unavailable.
  ASSERT_EQ(run_program(kBin, {"keygen", "--out", key}).status, 0);
  const std::string to = run_program(kBin, {"address", "--key", key}).out;
  ASSERT_FALSE(to.empty());
  const std::string missing = (dir / "none.json").string();
  const std::string amount_help = "write an amount as digits with at most 8 decimal places, such as 12.5";
  const std::string keygen_help = "a key file is the JSON that `quorveler-node keygen --out FILE` writes\n";
  // Drops the newline that ends the printed address. The check above that the output is not empty
  // also keeps size() - 1 from wrapping around.
  const std::string address = to.substr(0, to.size() - 1);
  std::string mistyped = address;
  // Changes only the last character: a final q becomes p, and anything else becomes q. Both belong
  // to the bech32 alphabet and the length stays the same, so the checksum is the one thing left to
  // fail.
  mistyped.back() = mistyped.back() == 'q' ? 'p' : 'q';
  const std::string copy_help = "copy it again whole, as `quorveler-node address` or the wallet shows it\n";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  } const cases[] = {
      {{"sned", "--key", key}, 2, "Error: 'sned' is not a subcommand; `quorveler-node --help` lists them\n"},
      {{"--allow-hex", "sned"}, 2, "Error: 'sned' is not a subcommand; `quorveler-node --help` lists them\n"},
      {{"help", "sned"}, 2, "Error: 'sned' is not a subcommand; `quorveler-node --help` lists them\n"},
      {{"send", "--to", address}, 2, "Error: --key is required\n\nUsage: quorveler-node send [OPTIONS]\n"},
      // Each says what was typed, what is wrong, and what would be right;
      // no cause line repeats a reader's internals.
      {{"send", "--key", key, "--to", address, "--amount", "-1"},
       1,
       "Error: bad amount '-1': an amount cannot be negative; " + amount_help + "\n"},
      {{"bond", "--key", key, "--amount", "1,5"},
       1,
       "Error: bad amount '1,5': it is not a number; " + amount_help + "\n"},
      {{"send", "--key", key, "--to", address, "--amount", "0.123456789"},
       1,
       "Error: bad amount '0.123456789': it has 9 decimal places; " + amount_help + "\n"},
      {{"send", "--key", key, "--to", "tqvlr1abc", "--amount", "1"},
       1,
       "Error: 'tqvlr1abc' is not a valid address (it has 9 characters, and a tqvlr1... address has 65); " +
           copy_help},
      {{"send", "--key", key, "--to", mistyped, "--amount", "1"},
       1,
       "Error: '" + mistyped +
           "' is not a valid address (address checksum is wrong: the address is mistyped); " + copy_help},
      {{"balance", "hello"},
       1,
       "Error: 'hello' is not a checksummed address (tqvlr1... or qvlr1...); pass --allow-hex to use raw "
       "hex\n"},
      {{"address", "--key", text},
       1,
       "Error: " + text + " is not a key file (it is not JSON); " + keygen_help},
      {{"address", "--key", obj},
       1,
       "Error: " + obj + " is not a key file (it is JSON, but holds no key); " + keygen_help},
      {{"genesis-hash", "--genesis", text},
       1,
       "Error: " + text +
           " is not a valid genesis file\n\nCaused by:\n    expected a JSON value at line 1 column 1\n"},
      {{"checkpoint-merge", "--into", (dir / "c.json").string(), text},
       1,
       "Error: " + text +
           " is not a signed checkpoint\n\nCaused by:\n    expected a JSON value at line 1 column 1\n"},
      {{"checkpoint-verify", "--operators", missing, "--file", text},
       1,
       "Error: cannot read " + missing + ": No such file or directory\n"},
      {{"run", "--config", text},
       1,
       "Error: " + text +
           " is not a valid node configuration\n\nCaused by:\n    expected a JSON value at line 1 column "
           "1\n"},
  };
  for (const Case& c : cases) {
    const Finished f = run_program(kBin, c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(f.status, c.status) << line << f.err;
    // Compares just the start, as long as the expected text, so a row may stop early; the missing
    // --key row ends after the first usage line.
    EXPECT_EQ(f.err.substr(0, c.err.size()), c.err) << line;
    // Rows with status 1 and no "Caused by" must match to the last byte. The bad amount '-1' row,
    // for example, fails if anything follows its help sentence, whereas the 'sned' rows, with
    // status 2, are held to their beginning only.
    if (c.status == 1 && c.err.find("Caused by") == std::string::npos) {
      EXPECT_EQ(f.err, c.err) << line << "no cause line follows";
    }
  }
  std::filesystem::remove_all(dir);
}

// Gives each test two places for a quorveler-swap script: bin, beside the copied program, and
// path, the sole entry of the child's PATH. A copy installed on the machine is therefore not found
// through PATH.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name depends on the process id alone, so tests in one process reuse it; clearing it
    // first stops a script from one test from being found by the next.
    dir_ = std::filesystem::temp_directory_path() / ("qvl-swap-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "path");
    // The program under test, copied so that a swap program can stand
    // beside it.
    std::filesystem::copy_file(kBin, dir_ / "bin/quorveler-node");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Bodies should keep to shell builtins such as echo and kill, because swap() sets a PATH with no
  // system directories. The interpreter is named by its full path for the same reason.
  void script(const std::filesystem::path& p, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the text is written out and the
    // file is no longer open for writing when it is run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // Starts the copy and not kBin, so that "beside the program" means dir_/bin. The PATH entry
  // replaces the inherited one, since Child drops an inherited variable that has the same name.
  Finished swap(const std::vector<std::string>& words) {
    std::vector<std::string> args{"swap"};
    args.insert(args.end(), words.begin(), words.end());
    return run_program((dir_ / "bin/quorveler-node").string(), args, std::chrono::seconds(20),
                       {"PATH=" + (dir_ / "path").string()});
  }
  std::filesystem::path dir_;
};

TEST_F(Swap, PassesEveryWordAndEndsWithTheProgramsStatus) {
  // Brackets around each argument show where words begin and end, and status 3 is one the launcher
  // has to pass on.
  script(dir_ / "bin/quorveler-swap", R"(for a in "$@"; do echo "[$a]"; done; exit 3)");
  // A decoy: if PATH were preferred over the program's own directory, both the output and the
  // status would differ.
  script(dir_ / "path/quorveler-swap", "echo from-path; exit 0");
  const Finished f = swap({"offer", "--amount", "5", "--help", "-h"});
  EXPECT_EQ(f.status, 3);
  // --help and -h reach the script as ordinary words; the launcher does not answer them itself.
  EXPECT_EQ(f.out, "[offer]\n[--amount]\n[5]\n[--help]\n[-h]\n");
  EXPECT_EQ(f.err, "");
  // Without words the loop prints nothing, so empty output means the launcher added no word and no
  // text of its own.
  EXPECT_EQ(swap({}).out, "");
  EXPECT_EQ(swap({"--help"}).out, "[--help]\n");
}

TEST_F(Swap, FallsBackToThePathAndReportsAMissingProgram) {
  // The shell prints its line and then kills itself with SIGKILL, so it leaves no exit status to
  // pass on.
  script(dir_ / "path/quorveler-swap", "echo from-path \"$@\"; kill -9 $$");
  const Finished f = swap({"x"});
  EXPECT_EQ(f.out, "from-path x\n");
  // Had the launcher itself died by the signal, wait_for would report 137 (128 + 9); 1 shows that
  // it exited normally.
  EXPECT_EQ(f.status, 1) << "a program killed by a signal gives 1";
  // Neither place holds a script now, so starting one fails with the system's text for a missing
  // file.
  std::filesystem::remove(dir_ / "path/quorveler-swap");
  const Finished missing = swap({"x"});
  EXPECT_EQ(missing.status, 1);
  // rfind with position 0 tests for a prefix; whatever advice follows the semicolon is left open.
  EXPECT_EQ(missing.err.rfind("Error: cannot run quorveler-swap (No such file or directory); ", 0), 0u)
      << missing.err;
}

}  // namespace
}  // namespace qvl::cli
