/*
 * Checks the signature algorithm type against one table of ids, key and signature sizes and names,
 * both ways: from a value to its properties, and from each id or name back to the value. Two
 * further tests pin the refusals, with the exact error texts, for other spellings and other id
 * bytes.
 */
#include "crypto/alg.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(Alg, TableOfSizesIdsAndNames) {
  struct Row {
    Alg alg;
    uint8_t id;
    size_t pk, sk, sig;
    const char *json, *cli, *debug;
  };
  const Row rows[] = {
      {Alg::MlDsa44, 0x01, 1312, 2560, 2420, "ml-dsa44", "ml-dsa-44", "MlDsa44"},
      {Alg::MlDsa65, 0x02, 1952, 4032, 3309, "ml-dsa65", "ml-dsa-65", "MlDsa65"},
      {Alg::SlhDsaSha2_128s, 0x10, 32, 64, 7856, "slh-dsa-sha2-128s", "slh-dsa-sha2-128s", "SlhDsaSha2_128s"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.alg.id(), r.id);
    EXPECT_EQ(r.alg.public_key_size(), r.pk);
    EXPECT_EQ(r.alg.secret_key_size(), r.sk);
    EXPECT_EQ(r.alg.signature_size(), r.sig);
    EXPECT_EQ(r.alg.json_name(), r.json);
    EXPECT_EQ(r.alg.cli_name(), r.cli);
    EXPECT_EQ(r.alg.debug_name(), r.debug);
    EXPECT_EQ(*Alg::parse(r.cli), r.alg);
    EXPECT_EQ(*Alg::from_id(r.id), r.alg);
    EXPECT_EQ(*Alg::from_json_name(r.json), r.alg);
  }
}

TEST(Alg, ParseAcceptsOnlyTheCommandLineNames) {
  for (const char* bad : {"ml-dsa44", "ML-DSA-44", " ml-dsa-44", ""}) {
    auto r = Alg::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format("unknown algorithm '{}' (use ml-dsa-44, ml-dsa-65, slh-dsa-sha2-128s)", bad));
  }
}

TEST(Alg, FromIdRefusesEveryOtherByte) {
  EXPECT_EQ(Alg::from_id(0).error().message(), "unknown or disabled algorithm id 0x00");
  EXPECT_EQ(Alg::from_id(17).error().message(), "unknown or disabled algorithm id 0x11");
  int valid = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // Each accepted byte adds 1, so 3 leaves room for the table's ids 0x01, 0x02 and 0x10 and no
  // more.
  for (int b = 0; b < 256; ++b) valid += Alg::from_id(static_cast<uint8_t>(b)).ok();
  EXPECT_EQ(valid, 3);
}

}  // namespace
}  // namespace qvl
