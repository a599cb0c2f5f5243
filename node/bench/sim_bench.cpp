// The consensus node in the deterministic simulation, four validators on
// the real ledger and pools, every block filled to the 1,000,000-byte limit
// with signed ML-DSA-44 transfers (the pools are kept topped up from 200
// funded actors). Network delay, loss and duplication are zero, with no
// partitions, crashes or byzantine validator, and every node's CPU time is
// charged to simulated time, so a node is busy while it works and what it
// sends leaves when it is sent.
//
// - cpu_ms_per_height: the thread CPU time of one node's loop per height,
//   averaged over the four nodes and over the heights after the first two
//   (whose blocks are not yet full): admitting the transfers (each is
//   checked, its signature too), checking the proposed block, voting,
//   applying the final block, and building the block one height in four.
// - proposal_to_commit_ms: from the start of the leader's proposing (block
//   building included) to a node's commit, the median over those heights
//   of the first and of the last honest node.
// - block_kb: transaction bytes per final block over those heights.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "../tests/node/sim/sim.h"

namespace {

using namespace qvl;

void BM_FullBlocksFourValidators(benchmark::State& state) {
  const uint64_t heights = static_cast<uint64_t>(state.range(0));
  const uint64_t skip = 2;
  double cpu_ms = 0, first_ms = 0, last_ms = 0, kb = 0;
  for (auto _ : state) {
    sim::Options o;
    o.real_ledger = true;
    o.fill_senders = 200;
    o.charge_cpu = true;
    o.partitions = o.crashes = o.byzantine = false;
    o.max_delay_ms = o.loss_pct = o.dup_pct = 0;
    o.chaos_ms = 0;
    o.tx_every_ms = 100;
    o.target_height = heights;
    sim::Simulation sim(1, o);
    const sim::Outcome r = sim.run();
    if (!r.ok()) {
      state.SkipWithError(r.failure.c_str());
      return;
    }
    uint64_t cpu_ns = 0, counted = 0;
    for (const auto& per_node : r.cpu_at_final) {
      auto a = per_node.find(skip), b = per_node.find(heights);
      if (a == per_node.end() || b == per_node.end()) continue;
      cpu_ns += b->second - a->second;
      counted += heights - skip;
    }
    cpu_ms = counted ? static_cast<double>(cpu_ns) / 1e6 / static_cast<double>(counted) : 0;
    std::vector<uint64_t> first, last;
    for (const auto& [h, fl] : r.proposal_to_commit_us)
      if (h > skip && h <= heights) {
        first.push_back(fl.first);
        last.push_back(fl.second);
      }
    auto median_ms = [](std::vector<uint64_t> v) {
      if (v.empty()) return 0.0;
      std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
      return static_cast<double>(v[v.size() / 2]) / 1e3;
    };
    first_ms = median_ms(first);
    last_ms = median_ms(last);
    uint64_t bytes = 0;
    for (uint64_t h = skip + 1; h <= heights; ++h) bytes += r.block_bytes.count(h) ? r.block_bytes.at(h) : 0;
    kb = static_cast<double>(bytes) / 1e3 / static_cast<double>(heights - skip);
  }
  state.counters["cpu_ms_per_height"] = cpu_ms;
  state.counters["proposal_to_commit_first_ms"] = first_ms;
  state.counters["proposal_to_commit_last_ms"] = last_ms;
  state.counters["block_kb_avg"] = kb;
}
BENCHMARK(BM_FullBlocksFourValidators)->Arg(12)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
