// The tools' small helpers: coin text, the port of an address, and the
// in-place JSON write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "tools/coins.h"
#include "tools/files.h"
#include "tools/node_setup.h"

namespace qvl::tools {
namespace {

// Exact expected values pin down helpers that share no state: one table each for amount formatting
// and port parsing, then a single file written twice and read back. slurp_basics opens in binary
// and returns the raw bytes, so even a stray newline at the end fails the comparison.
std::string slurp_basics(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ToolsCoins, EightDecimalsAlways) {
  // One coin is 100,000,000 units. The last row needs all twenty digits of a 64-bit count, more
  // than a double can hold.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {99'999'999, "0.99999999"},
      {150'000'000, "1.50000000"},
      {10'000'000'000'000'000ULL, "100000000.00000000"},
      {UINT64_MAX, "184467440737.09551615"},
  };
  for (const auto& [units, text] : cases) EXPECT_EQ(coins(units), text) << units;
}

TEST(ToolsPortOf, OnlyTheTextAfterTheLastColon) {
  // Text that gives no valid port falls back to 8545. One leading plus passes, a blank or second
  // plus does not; 0 is a real result, and text without a colon is read whole.
  const std::pair<const char*, uint16_t> cases[] = {
      {"127.0.0.1:8545", 8545}, {"[::1]:7000", 7000},  {"host:+80", 80},
      {"0.0.0.0:0", 0},         {"host:65535", 65535}, {"9000", 9000},
      {"localhost", 8545},      {"host:", 8545},       {"host:-1", 8545},
      {"host:99999", 8545},     {"host: 80", 8545},    {"host:80 ", 8545},
      {"host:++80", 8545},      {"host:+", 8545},      {"host:99999999999999999999999", 8545},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(port_of(text), port) << text;
}

TEST(ToolsWriteJson, CreatesFoldersAndTruncatesWithoutFinalNewline) {
  testkit::TempDir dir;
  const std::string path = dir.path("a/b/list.json");
  ASSERT_TRUE(write_plain(path, std::string(100, 'x')).ok());
  ChainParams p = testnet_params();
  ASSERT_TRUE(write_json(path, p).ok());
  EXPECT_EQ(slurp_basics(path),
            "{\n  \"block_time_ms\": 2000,\n  \"epoch_ms\": 3600000,\n  \"unbonding_ms\": 1814400000,\n"
            "  \"heartbeat_ms\": 30000,\n  \"r_min\": 100000000000\n}");
  // A folder where the file should be: the operating system's reason alone.
  Status s = write_plain(dir.path("a"), "{}");
  // Depends on the first write above, which made folder a.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Is a directory");
}

}  // namespace
}  // namespace qvl::tools
