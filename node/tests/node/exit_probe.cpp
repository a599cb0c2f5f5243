// A node in a process of its own whose consensus loop ends badly, for the
// test of the supervisor's exit codes (supervisor_test.cpp):
//
//   node_exit_probe halt DIR   a final block faults while it is executed:
//                              the node halts, exit 3
//   node_exit_probe fault DIR  a vote check faults inside the loop, where
//                              nothing catches it: exit 101
//
// A lone validator on a fresh chain in DIR; height 1 is decided normally,
// the fault is planted from height 2 on. The log goes to standard error as
// "{level} {text}".
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "chain_dir.h"
#include "node/adapters.h"
#include "node/start.h"

namespace {

using namespace qvl;

class PlantedLedger final : public node::Ledger {
 public:
  explicit PlantedLedger(bool halt) : halt_(halt) {}

  Status apply_block(State& s, const types::Block& b, bool check_clock) override {
    // Only finalisation asks for the clock check; the proposal check on a
    // copy does not, and a fault there would only make the proposal invalid.
    if (halt_ && check_clock && b.header.height >= 2) fault("execution fault planted by the probe");
    return real_.apply_block(s, b, check_clock);
  }
  Result<types::Block> build_block(const State& s, const Address& p, uint64_t t, std::vector<types::Tx> c,
                                   const std::optional<types::Commit>& lc, std::vector<types::Evidence> e,
                                   std::vector<types::Commit> late) override {
    return real_.build_block(s, p, t, std::move(c), lc, std::move(e), std::move(late));
  }
  bool has_due_actions(const State& s, uint64_t now) override { return real_.has_due_actions(s, now); }
  Status check_vote(const State& s, std::span<const ActiveValidator> set, const types::Vote& v) override {
    if (!halt_ && v.height >= 2) fault("vote check fault planted by the probe");
    return real_.check_vote(s, set, v);
  }

 private:
  bool halt_;
  node::ExecLedger real_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "halt") != 0 && std::strcmp(argv[1], "fault") != 0)) {
    std::cerr << "usage: node_exit_probe halt|fault DIR\n";
    return 2;
  }
  auto logger = spdlog::stderr_logger_mt("probe");
  logger->set_pattern("%l %v");
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);

  nodetest::ChainDir chain(argv[2], 1, 100, 100);
  node::StartOptions opts;
  opts.ledger = std::make_shared<PlantedLedger>(std::strcmp(argv[1], "halt") == 0);
  auto n = node::start(chain.config(0), std::move(opts));
  if (!n.ok()) {
    std::cerr << "start failed: " << n.error().message() << "\n";
    return 1;
  }
  // The supervisor ends the process; still here after this long is a failure.
  n->wait_for(std::chrono::seconds(20));
  std::cerr << "the node did not end the process\n";
  return 99;
}
