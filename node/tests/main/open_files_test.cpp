// The sharing of the open files between the node, its peers and the API.
#include "main/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace qvl::cli {
namespace {

TEST(OpenFiles, TheNodeKeepsItsReserveWhateverTheLimit) {
  struct Case {
    uint64_t limit;
    size_t peers;
    size_t peer_inbound;
    size_t api;
  };
  const Case cases[] = {
      {1024, 3, 112, 1024 - 256 - 112 - 3},  // the common soft limit, three peers
      {1024, 0, 64, 1024 - 256 - 64},
      {20000, 3, 112, 4096},  // the API's own cap
      {400, 3, 112, 29},
      {300, 3, 112, 16},  // below the reserve and the peers' share: the API's least
      {0, 1, 80, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const OpenFiles s = share_open_files(c.limit, c.peers);
    EXPECT_EQ(s.peer_inbound, c.peer_inbound);
    EXPECT_EQ(s.api_connections, c.api);
    EXPECT_EQ(s.api_short, c.api < kApiConnectionsMax);
    if (c.limit >= kReserved + c.peer_inbound + c.peers + kApiConnectionsMin) {
      EXPECT_LE(s.peer_inbound + c.peers + s.api_connections + kReserved, c.limit);
    }
  }
}

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const OpenFiles s = raise_open_files(2);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(s.limit, static_cast<uint64_t>(before.rlim_max));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace qvl::cli
