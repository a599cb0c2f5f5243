#include "smt/batch_hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/hash.h"

namespace qvl::smt {
namespace {

// Every length around the one-block limit, in batches that leave every
// remainder of four, equals the one-at-a-time hash.
TEST(Sha3Batch, EqualsSha3OneByOne) {
  std::vector<Bytes> msgs;
  for (size_t len = 0; len <= 300; ++len) {
    Bytes m(len);
    for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(len * 31 + i * 7);
    msgs.push_back(m);
  }
  for (size_t count : {0, 1, 2, 3, 4, 5, 7, 9, 64, 301}) {
    std::vector<ByteView> in;
    for (size_t i = 0; i < count; ++i) in.push_back(msgs[(i * 37) % msgs.size()]);
    std::vector<Hash> out(in.size());
    sha3_batch(in, out);
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(out[i], crypto::sha3(in[i])) << "count " << count << " i " << i;
  }
}

}  // namespace
}  // namespace qvl::smt
