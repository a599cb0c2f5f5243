// The asset generator as the build runs it: a wallet module that is not
// built fails the build, with how to build it, instead of being left out of
// the table (the app's wallet page would never load); its depfile names
// what the build must watch to run it again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvl {
namespace {

struct Generated {
  int status = -1;
  std::string err;
};

Generated generate(const testkit::TempDir& dir, const std::string& module, const std::string& more = "") {
  const std::string cmd = std::string(QVL_ASSET_GEN) + " --out " + dir.path("table.cpp") + " --known-chains " +
                          dir.path("chains.json") + " --root " + dir.path("web") +
                          " --file /wallet/pkg/wallet_wasm.js=" + module + more + " 2>" + dir.path("err.txt") +
                          " >/dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testkit::read_text(dir.path("err.txt"))};
}

void write_chains(const testkit::TempDir& dir) {
  std::ofstream(dir.path("chains.json"))
      << R"({"quorveler-localnet":{"genesis_hash":")" << std::string(64, 'a') << R"(","unbonding_ms":1800000}})";
}

TEST(AssetGenerator, RefusesAMissingWalletModule) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path("web"));
  std::ofstream(dir.path("web/index.html")) << "<!doctype html><title>x</title>";
  write_chains(dir);

  const std::string module = dir.path("pkg/wallet_wasm.js");
  const Generated missing = generate(dir, module);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qvl_asset_gen: cannot serve /wallet/pkg/wallet_wasm.js: " + module +
                             " does not exist. It is the wallet module's, which the WebAssembly tree builds: run "
                             "`make wasm` (or `make build`, which runs it), then build this tree again\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path("table.cpp")));

  std::filesystem::create_directories(dir.path("pkg"));
  std::ofstream(module) << "export default function init() {}\n";
  const Generated built = generate(dir, module);
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_NE(testkit::read_text(dir.path("table.cpp")).find("\"/wallet/pkg/wallet_wasm.js\""), std::string::npos);
}

TEST(AssetGenerator, ItsDepfileNamesEveryFileReadAndEveryFolderListed) {
  // A folder's time changes when a file is added to it: listed, it makes
  // the build pick up a new page. A skipped folder is not watched.
  testkit::TempDir dir;
  for (const char* d : {"web/assets", "web/test", "pkg"}) std::filesystem::create_directories(dir.path(d));
  for (const char* f : {"web/index.html", "web/assets/site.js", "web/test/page.test.mjs", "pkg/wallet_wasm.js"})
    std::ofstream(dir.path(f)) << "x\n";
  write_chains(dir);
  const std::string more = " --skip test --depfile " + dir.path("table.d");
  for (const char* run : {"first", "unchanged"}) {
    SCOPED_TRACE(run);
    std::filesystem::remove(dir.path("table.d"));
    const Generated g = generate(dir, dir.path("pkg/wallet_wasm.js"), more);
    ASSERT_EQ(g.status, 0) << g.err;
    std::vector<std::string> named;
    std::istringstream rule(testkit::read_text(dir.path("table.d")));
    for (std::string word; rule >> word;)
      if (word != "\\") named.push_back(word);
    std::sort(named.begin() + 1, named.end());
    EXPECT_EQ(named, (std::vector<std::string>{dir.path("table.cpp") + ":", dir.path("chains.json"),
                                               dir.path("pkg/wallet_wasm.js"), dir.path("web"),
                                               dir.path("web/assets"), dir.path("web/assets/site.js"),
                                               dir.path("web/index.html")}));
  }
}

}  // namespace
}  // namespace qvl
