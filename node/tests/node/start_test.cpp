// node::start with the real store, ledger, network and tasks, in this
// process: a lone validator decides blocks at the block time, stops, and
// starts again where it stopped; what start-up refuses; the view right after
// start-up.
#include <gtest/gtest.h>

#include <atomic>

#include "chain_dir.h"
#include "node/start.h"
#include "support/temp_dir.h"
#include "types/key_file.h"

namespace qvl::nodetest {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kStartBlockMs = 200;

// Options for a node under test: its log lines kept, exits recorded.
struct Watch {
  LogLines logs;
  std::atomic<int> exit_code{-1};
  std::mutex mu;
  std::vector<Block> finals;

  StartOptions options() {
    StartOptions o;
    o.log = logs.sink();
    o.exit = [this](int code) { exit_code = code; };
    o.on_final = [this](const Block& b, const Commit&) {
      std::lock_guard lock(mu);
      finals.push_back(b);
    };
    return o;
  }
  std::vector<Block> blocks() {
    std::lock_guard lock(mu);
    return finals;
  }
};

uint64_t view_height(const Started& n) { return n.handle().view->read().height; }

TEST(Start, ALoneValidatorDecidesAtTheBlockTimeAndRestartsWhereItStopped) {
  testkit::TempDir tmp;
  ChainDir chain(tmp.path("."), 1, kStartBlockMs, kStartBlockMs);
  const Config cfg = chain.config(0);

  uint64_t stopped_at = 0;
  Hash last_hash{};
  {
    Watch w;
    auto n = start(cfg, w.options());
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_TRUE(eventually([&] { return view_height(*n) >= 6; }, 10s)) << "height " << view_height(*n);

    // A second node on the same folder is refused and leaves the first
    // running.
    Watch w2;
    auto second = start(cfg, w2.options());
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("is in use by another quorveler process"), std::string::npos)
        << second.error().message();
    const uint64_t h = view_height(*n);
    EXPECT_TRUE(eventually([&] { return view_height(*n) > h; }, 5s)) << "the first node stopped deciding";

    n->stop();
    EXPECT_EQ(n->wait(), LoopEnd::stopped);
    EXPECT_EQ(w.exit_code.load(), -1);
    const View v = n->handle().view->read();
    stopped_at = v.height;
    last_hash = v.state->last_block_hash;
    EXPECT_EQ(v.state->height, stopped_at);

    // An empty chain makes a block at every heartbeat, which is the block
    // time here: blocks follow each other no sooner than the block time,
    // and not much later.
    const std::vector<Block> blocks = w.blocks();
    ASSERT_GE(blocks.size(), 6u);
    for (size_t i = 1; i < blocks.size(); ++i) {
      const uint64_t gap = blocks[i].header.timestamp_ms - blocks[i - 1].header.timestamp_ms;
      EXPECT_GE(gap, kStartBlockMs) << "block " << blocks[i].header.height;
      EXPECT_LE(gap, kStartBlockMs + 2000) << "block " << blocks[i].header.height;
    }
    EXPECT_TRUE(w.logs.has("running as ACTIVE validator"));
    EXPECT_TRUE(w.logs.has("chain qvl-sim loaded at height 0"));
  }

  // Started again: the same height and hash, then the next block on top.
  Watch w;
  auto n = start(cfg, w.options());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_TRUE(w.logs.has(fmt::format("chain qvl-sim loaded at height {}", stopped_at))) << stopped_at;
  ASSERT_TRUE(eventually([&] { return !w.blocks().empty(); }, 10s));
  const Block next = w.blocks().front();
  EXPECT_EQ(next.header.height, stopped_at + 1);
  EXPECT_EQ(next.header.parent_hash, last_hash);
  n->stop();
}

// Right after start-up, before the loop has done anything, the view shows
// the rebuilt state at round 0, step propose, no peers, an empty pool, and
// the addresses of the configured keys.
TEST(Start, TheViewRightAfterStartUp) {
  testkit::TempDir tmp;
  ChainDir chain(tmp.path("."), 2, kStartBlockMs, kStartBlockMs);
  struct Row {
    const char* name;
    bool validator;
    bool faucet;
  };
  const Row rows[] = {
      {"neither key", false, false}, {"validator key", true, false}, {"faucet key", false, true}};
  size_t i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Validator 1 of 2 cannot decide alone, so the view stays put.
    Config cfg = chain.config(i++, {}, false, row.faucet);
    if (row.validator) cfg.validator_key = chain.key_path(1);
    Watch w;
    auto n = start(cfg, w.options());
    ASSERT_TRUE(n.ok()) << n.error().message();
    const View v = n->handle().view->read();
    EXPECT_EQ(v.chain_id, "qvl-sim");
    EXPECT_EQ(v.genesis_hash, hex::encode(chain.genesis.hash()));
    ASSERT_TRUE(v.state);
    EXPECT_EQ(v.state->height, 0u);
    EXPECT_EQ(v.height, 0u);
    EXPECT_EQ(v.round, 0u);
    EXPECT_EQ(v.step, Step::Propose);
    EXPECT_TRUE(v.peers.empty());
    EXPECT_EQ(v.mempool, 0u);
    EXPECT_EQ(v.validator.has_value(), row.validator);
    if (row.validator) {
      EXPECT_EQ(*v.validator, chain.keys[1].address());
    }
    EXPECT_EQ(v.faucet.has_value(), row.faucet);
    if (row.faucet) {
      EXPECT_EQ(*v.faucet, chain.faucet.address());
    }
    EXPECT_NE(n->p2p_port(), 0);
    n->stop();
  }
}

TEST(Start, RefusesWhatItCannotTrustOrUse) {
  testkit::TempDir tmp;
  ChainDir chain(tmp.path("."), 1, kStartBlockMs, kStartBlockMs);
  struct Row {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;  // a fragment of the message
  };
  const std::vector<Row> rows = {
      {"missing genesis", [&](Config& c) { c.genesis = chain.path("none.json"); }, "cannot read"},
      {"missing key file", [&](Config& c) { c.validator_key = chain.path("none.key"); }, "none.key"},
      {"faucet payout beyond 64 bits", [](Config& c) { c.faucet_coins = 184'467'440'738ULL; },
       "faucet_coins"},
      {"retention beyond 64 bits",
       [](Config& c) {
         c.retain_blocks.reset();
         c.retain_days = 1ULL << 60;
       },
       "retain_days"},
      {"listen address in use", [](Config&) {}, "cannot listen on"},
  };
  // Something listening, for the last row.
  Watch wl;
  auto listener = start(chain.config(9, {}, false), wl.options());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  size_t i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config cfg = chain.config(++i, {}, false);
    row.change(cfg);
    if (row.error == "cannot listen on") cfg.listen = "127.0.0.1:" + std::to_string(listener->p2p_port());
    Watch w;
    auto n = start(cfg, w.options());
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().message().find(row.error), std::string::npos) << n.error().message();
    // The data directory is free again afterwards.
    auto lock = store::lock_data_dir(cfg.data_dir);
    EXPECT_TRUE(lock.ok()) << lock.error().message();
  }
}

// What start-up derives and reports: the raised retention of a validator,
// the stale-sync switch, a validator key outside the active set.
TEST(Start, ReportsWhatItDerivesFromTheConfiguration) {
  testkit::TempDir tmp;
  ChainDir chain(tmp.path("."), 2, kStartBlockMs, kStartBlockMs);
  const KeyPair outsider = key_of(77);
  ASSERT_TRUE(save_key_file(outsider, chain.path("outsider.key")).ok());
  struct Row {
    const char* name;
    std::function<void(Config&)> change;
    const char* env;  // QUORVELER_ALLOW_STALE_SYNC, nullptr: unset
    LogLevel level;
    std::string line;
    bool present;
  };
  const std::vector<Row> rows = {
      {"a validator keeping 5 days",
       [](Config& c) {
         c.retain_blocks.reset();
         c.retain_days = 5;
       },
       nullptr, LogLevel::warn,
       "validators keep at least 22 days of blocks for evidence; raising retain_days from 5", true},
      {"a node keeping 5 days without a key",
       [](Config& c) {
         c.validator_key.reset();
         c.retain_blocks.reset();
         c.retain_days = 5;
       },
       nullptr, LogLevel::warn, "raising retain_days", false},
      {"a validator keeping every block",
       [](Config& c) {
         c.retain_blocks.reset();
         c.retain_days = 0;
       },
       nullptr, LogLevel::warn, "raising retain_days", false},
      {"the stale switch on", [](Config&) {}, "1", LogLevel::warn,
       "QUORVELER_ALLOW_STALE_SYNC=1: long-range attack protection is OFF (devnets only)", true},
      {"the stale switch not quite on", [](Config&) {}, "true", LogLevel::warn, "QUORVELER_ALLOW_STALE_SYNC",
       false},
      {"a key outside the active set", [&](Config& c) { c.validator_key = chain.path("outsider.key"); },
       nullptr, LogLevel::info,
       fmt::format("validator key {} is not in the active set (bond stake to join at the next epoch)",
                   outsider.address().display_for("qvl-sim")),
       true},
  };
  size_t i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config cfg = chain.config(i++, {}, false);
    cfg.validator_key = chain.key_path(0);
    row.change(cfg);
    if (row.env)
      ::setenv("QUORVELER_ALLOW_STALE_SYNC", row.env, 1);
    else
      ::unsetenv("QUORVELER_ALLOW_STALE_SYNC");
    Watch w;
    auto n = start(cfg, w.options());
    ::unsetenv("QUORVELER_ALLOW_STALE_SYNC");
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(w.logs.has(row.line), row.present);
    if (row.present) {
      EXPECT_EQ(w.logs.level_of(row.line), row.level);
    }
    n->stop();
  }
}

// Start-up trusts nothing on disk: a damaged local snapshot or a stored
// block that no longer verifies stops it with a message naming the fault.
TEST(Start, RefusesADamagedDataDirectory) {
  testkit::TempDir tmp;
  ChainDir chain(tmp.path("."), 1, kStartBlockMs, kStartBlockMs);
  Config cfg = chain.config(0);
  cfg.snapshot_interval = 2;
  uint64_t top = 0;
  {
    Watch w;
    auto n = start(cfg, w.options());
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_TRUE(eventually([&] { return view_height(*n) >= 5; }, 10s));
    n->stop();
    top = view_height(*n);
  }
  const uint64_t snap_at = top - top % 2;
  const Address funded = chain.faucet.address();
  struct Row {
    const char* name;
    std::function<void(store::Store&)> damage;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"an edited balance in the snapshot",
       [&](store::Store& st) {
         store::Snapshot snap = **st.load_snapshot(snap_at);
         types::Account acc = *snap.state.content.accounts.find(funded);
         acc.balance += 1;
         snap.state.content.accounts.insert(funded, acc);
         ASSERT_TRUE(st.save_snapshot(snap).ok());
       },
       fmt::format("local snapshot at height {} is damaged: snapshot contents do not match the state root",
                   snap_at)},
      {"a snapshot of another genesis time",
       [&](store::Store& st) {
         store::Snapshot snap = **st.load_snapshot(snap_at);
         snap.state.genesis_time_ms += 1;
         ASSERT_TRUE(st.save_snapshot(snap).ok());
       },
       "local snapshot does not match the genesis file: state genesis time does not match the genesis file"},
      {"a snapshot of another chain",
       [&](store::Store& st) {
         store::Snapshot snap = **st.load_snapshot(snap_at);
         snap.state.chain_id = "another";
         ASSERT_TRUE(st.save_snapshot(snap).ok());
       },
       "snapshot is for a different chain"},
      {"a stored block without its certificate",
       [&](store::Store& st) {
         // Without the newest snapshot, the replay reaches the top block
         // whether or not a snapshot was taken at it.
         std::filesystem::remove(st.snap_path(snap_at));
         store::StoredBlock sb = **st.load(top);
         sb.commit.sigs.clear();
         ASSERT_TRUE(st.save(sb.block, sb.commit).ok());
       },
       fmt::format(
           "stored block {} is invalid; the data directory is corrupt: commit lacks +2/3 of voting weight",
           top)},
  };
  size_t i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config copy = cfg;
    copy.data_dir = tmp.path("damaged" + std::to_string(i++));
    std::filesystem::copy(cfg.data_dir, copy.data_dir, std::filesystem::copy_options::recursive);
    auto st = store::Store::open(copy.data_dir, copy.snapshot_interval);
    ASSERT_TRUE(st.ok());
    row.damage(*st);
    Watch w;
    auto n = start(copy, w.options());
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), row.error);
  }
  // The undamaged folder still starts, from its snapshot.
  Watch w;
  auto n = start(cfg, w.options());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_TRUE(w.logs.has(fmt::format("starting from local snapshot at height {}", snap_at)));
  EXPECT_TRUE(w.logs.has(fmt::format("chain qvl-sim loaded at height {}", top)));
}

}  // namespace
}  // namespace qvl::nodetest
