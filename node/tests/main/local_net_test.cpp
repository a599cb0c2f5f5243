// init-local against golden files: every file of the network it writes,
// with the parts that are new on every run (keys, the faucet address and
// the genesis time) replaced by named placeholders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "crypto/keypair.h"
#include "genesis/genesis.h"
#include "types/key_file.h"
#include "wallet_fixture.h"

namespace qvl::cli {
namespace {

using testing::CommandRun;
using testing::WalletFixture;

using InitLocal = WalletFixture;

// A missing golden file reads as empty, so the comparison fails and shows the whole text.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Points into the source tree, so an update run rewrites the golden files themselves.
std::filesystem::path golden_dir(const std::string& name) {
  return std::filesystem::path(QVL_SOURCE_DIR) / "node/tests/main/golden" / name;
}

// The network in `dir` as one text: each file's path, then its normalised
// content; key files are checked for what they are, not their bytes.
std::string network_text(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), dir));
  }
  // Directory iteration has no fixed order, and the text must be the same on every run.
  std::sort(files.begin(), files.end());
  // Filled before any file is printed, because a file early in the order may mention a key that
  // belongs to a later folder.
  std::map<std::string, std::string> names;  // hex -> placeholder
  const std::string faucet_path = (dir / "faucet.key.json").string();
  // A key file that fails to load adds no name. Its hex then stays in the text and the golden
  // comparison fails.
  if (auto f = load_key_file(faucet_path); f.ok()) names[f->address().to_hex()] = "<faucet address>";
  for (const auto& rel : files) {
    if (rel.filename() != "validator.key.json") continue;
    if (auto k = load_key_file((dir / rel).string()); k.ok()) {
      // Named after the folder, so node0/validator.key.json would give "<node0 key>".
      names[hex::encode(k->public_key)] = "<" + rel.parent_path().string() + " key>";
    }
  }
  std::string out;
  for (const auto& rel : files) {
    const std::string p = (dir / rel).string();
    out += "== " + rel.string() + "\n";
    if (rel.filename() == "faucet.key.json" || rel.filename() == "validator.key.json") {
      auto k = load_key_file(p);
      struct stat st {};
      ::stat(p.c_str(), &st);
      // Only the algorithm and the permissions are stable for a new key. The mode prints in octal,
      // so 0600 appears as 600.
      out += k.ok() ? fmt::format("key {} mode {:o}\n", k->alg.debug_name(), st.st_mode & 0777) : "bad key\n";
      continue;
    }
    std::string text = read_all(dir / rel);
    text = std::regex_replace(text, std::regex("\"genesis_time_ms\": [0-9]+"), "\"genesis_time_ms\": <now>");
    for (const auto& [hex, name] : names) {
      // Each pass removes one occurrence, and the loop ends because the placeholder does not
      // contain the hex it replaces.
      for (size_t at = text.find(hex); at != std::string::npos; at = text.find(hex))
        text.replace(at, hex.size(), name);
    }
    out += text + "\n";
  }
  return out;
}

TEST_F(InitLocal, WritesTheGoldenNetworks) {
  for (const char* n : {"0", "1", "4"}) {
    const std::string name = std::string("init_local_") + n;
    const CommandRun r = run(std::string("init-local --validators ") + n + " --dir {D}/" + name);
    ASSERT_EQ(r.status, 0) << r.error;
    const std::string got = "== stdout\n" + r.out + network_text(dir() / name);
    const std::string want = read_all(golden_dir(name + ".txt"));
    std::string shown = got;
    // The printed paths hold the test's own folder, which would otherwise differ from the golden
    // text.
    for (size_t at = shown.find(dir().string()); at != std::string::npos; at = shown.find(dir().string())) {
      shown.replace(at, dir().string().size(), "DIR");
    }
    // The wanted text was read before this write, so an update run still fails where the text
    // changed. The next run compares with the new file.
    if (std::getenv("QVL_UPDATE_GOLDEN")) std::ofstream(golden_dir(name + ".txt")) << shown;
    EXPECT_EQ(shown, want) << name;
  }
}

// Loads the file through Genesis::load and checks that the options arrive: 5 seconds become 5000
// ms, and the interval lands in the config of the last node.
TEST_F(InitLocal, TheWrittenGenesisIsTheOneNodesLoad) {
  ASSERT_EQ(run("init-local --validators 4 --dir {D}/net --heartbeat-secs 5 --snapshot-interval 7").status,
            0);
  auto g = Genesis::load(path("net/genesis.json"));
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->params.heartbeat_ms, 5000u);
  EXPECT_NE(read_all(dir() / "net/node3/node.json").find("\"snapshot_interval\": 7"), std::string::npos);
}

// API ports start at 8545 and peer ports at 26656, so 26656 - 8545 = 18111 nodes fit. The API port
// of node 18112 would be 26656, the first peer port.
TEST_F(InitLocal, RefusesBeforeWritingAnything) {
  // The heartbeat row overflows 64 bits once turned into milliseconds: 18446744073709552 * 1000 is
  // 18,446,744,073,709,552,000, just past 18,446,744,073,709,551,615.
  struct Case {
    std::string options;
    std::string error;
  } const cases[] = {
      {"--validators 18112",
       "--validators 18112 is too many for one machine: API ports run from 8545 and peer ports from 26656, "
       "so at "
       "most 18111 nodes fit without their ports overlapping"},
      {"--validators 18446744073709551615",
       "--validators 18446744073709551615 is too many for one machine: API ports run from 8545 and peer "
       "ports from "
       "26656, so at most 18111 nodes fit without their ports overlapping"},
      {"--heartbeat-secs 18446744073709552", "--heartbeat-secs 18446744073709552 is too large"},
  };
  for (const Case& c : cases) {
    const CommandRun r = run("init-local --dir {D}/net " + c.options);
    EXPECT_EQ(r.status, 1) << c.options;
    EXPECT_EQ(r.error, c.error);
    // Not even an empty folder may remain, since a second try with corrected options would then be
    // refused because the folder exists.
    EXPECT_FALSE(std::filesystem::exists(dir() / "net")) << c.options;
  }
  ASSERT_EQ(run("init-local --validators 1 --dir {D}/net").status, 0);
  const std::string before = network_text(dir() / "net");
  // Asks for 2 validators where 1 exists, so a partial write would change the list of files and
  // not just their content.
  const CommandRun again = run("init-local --validators 2 --dir {D}/net");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.error, path("net") + " already exists; remove it or choose another --dir");
  EXPECT_EQ(network_text(dir() / "net"), before);
}

}  // namespace
}  // namespace qvl::cli
