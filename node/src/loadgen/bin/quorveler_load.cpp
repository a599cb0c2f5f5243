// quorveler-load: the load generator (docs/loadgen.md).
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "json/json.h"
#include "loadgen/loadgen.h"
#include "tools/coins.h"

// Converts the command line into a Config, hands it to run() and prints the summary on stdout.
// Seconds and coins are parsed into locals first, because Config holds milliseconds and units.
// After parsing, the exit code is 2 for a funding amount that overflows, 1 when run() or the JSON
// file fails, else 0.
int main(int argc, char** argv) {
  qvl::loadgen::Config cfg;
  CLI::App app{
      "Load generator: funds fresh accounts from a funded key, then submits signed transfers "
      "from them to one or more node APIs and reports what became final"};
  app.set_version_flag("--version", "0.1.0");
  std::vector<std::string> rpcs;
  uint64_t fund_coins = 10;
  uint64_t duration_s = 30, settle_s = 60, progress_s = 5, lost_after_s = 30, wait_s = 120;
  unsigned loopback_sources = 0;
  std::string summary_json;
  app.add_option("--rpc", rpcs, "Node API base URL; repeat (or separate by commas) to spread the load")
      ->delimiter(',')
      ->default_str("http://127.0.0.1:8545");
  app.add_option("--key", cfg.key_path, "Key file of a funded account (init-local's faucet key)")->required();
  app.add_option("--accounts", cfg.accounts, "Fresh accounts to fund and send from")->default_val(100);
  app.add_option("--rate", cfg.rate, "Transfers a second in all; 0 = as fast as the nodes take them")
      ->default_val(0);
  app.add_option("--duration", duration_s, "Seconds of load")->default_val(30);
  // Half the hardware threads, held between 1 and 8: 12 gives 6, 32 gives 8.
  // hardware_concurrency() may return 0, which the outer max turns into 1.
  app.add_option("--threads", cfg.threads, "Signing and submitting threads")
      ->default_val(std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2)));
  app.add_option("--window", cfg.window, "Transfers per account submitted and not yet final, at most")
      ->default_val(16)
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--fund", fund_coins, "Coins each account receives for its transfers' fees")
      ->default_val(10);
  app.add_option("--amount", cfg.amount, "Units each transfer moves")->default_val(1);
  app.add_option("--fee-multiplier", cfg.fee_multiplier, "Fee cap per byte as a multiple of the base fee")
      ->default_val(2)
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--settle", settle_s, "Seconds to wait after the load for accepted transfers to be final")
      ->default_val(60);
  // Zero is excluded because stuck() would then give up an account's transfers as soon as one was
  // in flight.
  app.add_option(
         "--lost-after", lost_after_s,
         "Seconds after which an accepted transfer the chain has not taken is given up and its account "
         "goes on from its nonce on chain")
      ->default_val(30)
      ->check(CLI::Range(uint64_t{1}, uint64_t{86'400}));
  app.add_option("--wait", wait_s, "Seconds to wait at the start for a node that does not answer yet")
      ->default_val(120)
      ->check(CLI::Range(uint64_t{0}, uint64_t{86'400}));
  app.add_option("--progress", progress_s, "Seconds between progress lines; 0 = none")->default_val(5);
  // Time to final is taken when the watcher reads the block, so a longer interval also raises the
  // reported latencies.
  app.add_option("--poll-ms", cfg.poll_ms, "Milliseconds between looks for a new final block")
      ->default_val(50);
  app.add_option("--source", cfg.sources, "Local address to connect from; repeat to spread over several")
      ->delimiter(',');
  app.add_option("--loopback-sources", loopback_sources,
                 "Connect from 127.0.0.2 .. 127.0.0.(N+1) (a node on loopback limits requests per address)")
      ->check(CLI::Range(0u, 250u));
  app.add_option("--summary-json", summary_json, "Also write the summary as JSON to this file");
  CLI11_PARSE(app, argc, argv);

  // default_str only changes the help text, so without --rpc the list is still empty here, and
  // run() refuses an empty list.
  cfg.rpcs = rpcs.empty() ? std::vector<std::string>{"http://127.0.0.1:8545"} : rpcs;
  // Dividing the limit tests the product before it is formed; once multiplied, an overflow would
  // have wrapped to a smaller amount unnoticed.
  if (fund_coins > UINT64_MAX / qvl::tools::kUnitsPerCoin) {
    std::fprintf(stderr, "error: --fund %llu coins does not fit in 64 bits of units\n",
                 static_cast<unsigned long long>(fund_coins));
    return 2;
  }
  cfg.fund_units = fund_coins * qvl::tools::kUnitsPerCoin;
  cfg.duration_ms = duration_s * 1000;
  cfg.settle_ms = settle_s * 1000;
  cfg.progress_ms = progress_s * 1000;
  cfg.lost_after_ms = lost_after_s * 1000;
  cfg.start_wait_ms = wait_s * 1000;
  for (unsigned i = 0; i < loopback_sources; ++i) cfg.sources.push_back("127.0.0." + std::to_string(i + 2));

  // Blocks through funding, load and settling. An error met while watching blocks also lands here,
  // so no summary is printed even if the load ran.
  auto s = qvl::loadgen::run(cfg);
  if (!s.ok()) {
    std::fprintf(stderr, "error: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("%s", qvl::loadgen::summary_text(*s).c_str());
  if (!summary_json.empty()) {
    std::ofstream out(summary_json, std::ios::trunc);
    out << qvl::json::write(qvl::loadgen::summary_json(*s)) << "\n";
    // A failed open is caught here too, as the stream stays in its failed state through the write.
    if (!out) {
      std::fprintf(stderr, "error: cannot write %s\n", summary_json.c_str());
      return 1;
    }
  }
  return 0;
}
