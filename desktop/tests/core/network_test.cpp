// The network profile the app ships, and the known chains made from the
// same source.
#include <gtest/gtest.h>

#include "desktop/src/node/profile.h"
#include "genesis/genesis.h"
#include "support/temp_dir.h"
#include "util/hex.h"

namespace qvl::desktop {
namespace {

using testkit::read_text;

TEST(ShippedProfile, ReadsAndNamesItsOwnGenesis) {
  // Reads the real file from the share folder with the app's own reader, so a mistake in the
  // shipped profile fails here.
  auto profile = read_profile(read_text(std::string(QVL_DESKTOP_SHARE_DIR) + "/network/testnet.json"));
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->chain_id, "quorveler-testnet-2");
  EXPECT_GE(profile->profile_version, 1u);
  EXPECT_FALSE(profile->seed_peers.empty());
  // The embedded genesis goes back to text and through the chain's own parser, and its hash is
  // computed afresh below. Editing a genesis value without renewing genesis_hash therefore fails.
  auto genesis = Genesis::parse(json::write(profile->genesis));
  ASSERT_TRUE(genesis.ok()) << genesis.error().message();
  EXPECT_TRUE(genesis->validate().ok());
  EXPECT_EQ(genesis->chain_id, profile->chain_id);
  EXPECT_EQ(hex::encode(genesis->hash()), profile->genesis_hash);

  const json::Value known = json::parse(read_text(QVL_KNOWN_CHAINS_JSON)).value();
  // Exactly the current and the retired chain: adding a third means changing this count.
  ASSERT_EQ(known.as_object().size(), 2u);
  const json::Value* current = known.find("quorveler-testnet-2");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->find("genesis_hash")->as_string(), profile->genesis_hash);
  EXPECT_EQ(current->find("unbonding_ms")->as_u64(), genesis->params.unbonding_ms);
  // The anchor the wallet's first pin starts from (issue 48).
  EXPECT_EQ(current->find("genesis_time_ms")->as_u64(), genesis->genesis_time_ms);
  // 64 hex characters are 32 bytes; only the length is checked here.
  EXPECT_EQ(current->find("genesis_validators_hash")->as_string().size(), 64u);
  const json::Value* retired = known.find("quorveler-testnet-1");
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->find("genesis_hash")->as_string().size(), 64u);
  // The app must not ship the retired chain's genesis under the current name.
  EXPECT_NE(retired->find("genesis_hash")->as_string(), profile->genesis_hash);
}

}  // namespace
}  // namespace qvl::desktop
