// The port choice and the changes of node.json.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/src/node/json_files.h"
#include "desktop/src/node/node_config.h"
#include "desktop/src/node/ports.h"
#include "desktop_support.h"

namespace qvl::desktop {
namespace {

using testing::write_file;
using testkit::read_text;
using testkit::TempDir;

// A TCP listener on 127.0.0.1 holding `port` (0: one the system picks).
class Listener {
 public:
  explicit Listener(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A port taken by someone else makes bind fail, and the object then still exists with ok_
    // false, so callers that name a port must ask ok().
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    // The same structure is filled again with the bound address: for port 0 this is the only way
    // to learn which port the system picked.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  // A copy would close the same descriptor twice, which is why ranges are held through unique_ptr.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
uint16_t free_port() { return Listener().port(); }

// `count` consecutive ports from `from` on, all held; empty when one of them
// is taken by someone else.
std::vector<std::unique_ptr<Listener>> hold_range(uint16_t from, int count) {
  std::vector<std::unique_ptr<Listener>> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(std::make_unique<Listener>(static_cast<uint16_t>(from + i)));
    // Returning an empty list destroys the listeners gathered so far, so a failed attempt leaves
    // no ports held.
    if (!held.back()->ok()) return {};
  }
  return held;
}

TEST(AddrPort, TheTextAfterTheLastColon) {
  // Taking the last colon makes bracketed IPv6 addresses work, and a text without a colon is read
  // whole. One plus sign and leading zeros are accepted, but a sign alone, a minus, spaces or a
  // number above 65535 gives none. Port 0 parses here; patch_node_config is what declines to keep
  // it.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<uint16_t>>> cases = {
      {"0.0.0.0:26656", 26656}, {"127.0.0.1:+40000", 40000}, {"[::1]:40000", 40000}, {"[2001:db8::1]:9", 9},
      {"8545", 8545},           {"host:0", 0},               {"host:65535", 65535}, {"host:65536", std::nullopt},
      {"host:", std::nullopt},  {"host:+", std::nullopt},    {"host:-1", std::nullopt}, {"host: 80", std::nullopt},
      {"host:80 ", std::nullopt}, {"", std::nullopt},        {std::nullopt, std::nullopt},
      {"host:000000000000000080", 80}};
  for (const auto& [text, want] : cases) EXPECT_EQ(addr_port(text), want) << text.value_or("(none)");
}

TEST(PortSearch, SkipsReservedPortsTheOtherPortAndBusyOnes) {
  for (uint16_t p : kReservedPorts) EXPECT_TRUE(is_reserved_port(p)) << p;
  EXPECT_FALSE(is_reserved_port(36666));
  EXPECT_FALSE(is_reserved_port(9555));

  // The third argument is a port to pass over, with 0 for none. Starting at 8545, the first
  // candidate left is 8549, and the 200 ports of the search end at 8744.
  const uint16_t from_reserved = find_free_port("127.0.0.1", 8545, 0);
  EXPECT_GE(from_reserved, 8549);  // 8545 to 8548 are reserved
  EXPECT_LT(from_reserved, 8545 + 200);

  Listener busy;
  const uint16_t next = find_free_port("127.0.0.1", busy.port(), 0);
  EXPECT_NE(next, busy.port());
  EXPECT_GT(next, busy.port());
  const uint16_t p = free_port();
  // The start is free but named as the other port, so the search has to move on; this keeps the
  // node's two ports apart.
  EXPECT_NE(find_free_port("127.0.0.1", p, p), p);
  EXPECT_FALSE(port_is_free("127.0.0.1", busy.port()));
  // Names under .invalid never resolve, and a host that cannot be resolved counts as not free
  // instead of raising an error.
  EXPECT_FALSE(port_is_free("no-such-host.invalid", free_port()));
}

TEST(PortSearch, TriesAtMost200PortsThenGivesTheStart) {
  // 200 busy ports from a base, and a free one right after them: the search
  // stops before it and answers the busy base. The bases lie above the
  // system's range of ports for outgoing connections, which come and go.
  for (uint16_t base = 61000; base < 65000; base += 250) {
    auto held = hold_range(base, 200);
    // The port after the range must be free, or the answer below would not show that the limit
    // stopped the search. For base 61000 the ports 61000 to 61199 are held and 61200 is the free
    // one.
    if (held.empty() || !port_is_free("127.0.0.1", static_cast<uint16_t>(base + 200))) continue;
    // The answer is a port known to be busy: a returned port is no promise that it can be bound.
    EXPECT_EQ(find_free_port("127.0.0.1", base, 0), base);
    return;
  }
  GTEST_SKIP() << "no free range of 201 ports";
}

TEST(PortSearch, EndsBelowTheLastPort) {
  EXPECT_EQ(find_free_port("127.0.0.1", 65535, 0), 65535);  // empty range: the start, untested
  // Only 135 ports are left from here to 65534, fewer than the 200 tries, so it is the upper end
  // and not the count that stops this search.
  auto held = hold_range(65400, 135);                          // 65400 to 65534
  if (held.empty()) GTEST_SKIP() << "a port above 65400 is taken";
  // With 65535 free, getting the start back proves that the search leaves it out.
  ASSERT_TRUE(port_is_free("127.0.0.1", 65535));
  EXPECT_EQ(find_free_port("127.0.0.1", 65400, 0), 65400);  // 65535 is never tried
}

TEST(PortSearch, Ipv6Hosts) {
  const uint16_t p = free_port();
  if (!port_is_free("::1", p)) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(find_free_port("::1", p, 0), p);
}

class NodeConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_.seed_peers = {"seed-a:26656", "seed-b:26656"};
    // Fresh ports for each test, so that a search from the defaults does not depend on what else
    // runs on the machine.
    profile_.default_p2p_port = free_port();
    profile_.default_rpc_port = free_port();
  }
  std::string config() const { return dir_.path("node.json"); }
  void write_config(const std::string& text) { write_file(config(), text); }
  json::Value read_config() const { return json::parse(read_text(config())).value(); }
  // Gives the member as compact JSON, so a text keeps its quotes, and a member set to null
  // ("null") can be told from one that is not there ("(absent)").
  std::string member(std::string_view name) const {
    const json::Value v = read_config();
    const json::Value* m = v.find(name);
    return m ? json::write(*m) : "(absent)";
  }
  // A port from the search: from the profile's default on, not reserved.
  static void expect_searched(uint16_t got, uint16_t from) {
    // The exact port is not compared: another program may take the default between free_port() and
    // the search, which then goes on to a later one.
    EXPECT_GE(got, from);
    EXPECT_LT(got, from + 200);
    EXPECT_FALSE(is_reserved_port(got));
  }

  TempDir dir_;
  Profile profile_;
};

TEST_F(NodeConfig, KeepsFreePortsAndRewritesTheRest) {
  // Both listeners are closed again before the call, as a port still held would count as busy and
  // be replaced.
  const uint16_t p2p = free_port(), api = free_port();
  write_config(fmt::format(
      R"({{"rpc": "127.0.0.1:{}", "listen": "0.0.0.0:+{}", "genesis": "genesis.json", "peers": ["old:1"],
          "trusted_checkpoint": {{"height": 1, "hash": "aa"}}, "extra": {{"z": 1, "a": 5.0}}}})",
      api, p2p));
  auto ports = patch_node_config(dir_.path(""), profile_);
  ASSERT_TRUE(ports.ok()) << ports.error().message();
  // Both ports are kept, but listen is written anew from the parsed number, so the plus sign is
  // gone in the file below.
  EXPECT_EQ(*ports, (NodePorts{p2p, api}));
  // Peers come from the profile and replace the old list, and cors_origins is added. Members the
  // patch does not know, such as extra, stay with their numbers as written, and the checkpoint
  // stays because this profile has none.
  EXPECT_EQ(read_text(config()), fmt::format(R"({{
  "cors_origins": [
    "quorveler://localhost",
    "http://quorveler.localhost",
    "https://quorveler.localhost",
    "http://localhost",
    "http://127.0.0.1"
  ],
  "extra": {{
    "a": 5.0,
    "z": 1
  }},
  "genesis": "genesis.json",
  "listen": "0.0.0.0:{}",
  "peers": [
    "seed-a:26656",
    "seed-b:26656"
  ],
  "rpc": "127.0.0.1:{}",
  "trusted_checkpoint": {{
    "hash": "aa",
    "height": 1
  }}
}})",
                                             p2p, api));
  EXPECT_FALSE(std::filesystem::exists(config() + ".tmp"));
}

TEST_F(NodeConfig, PortsThatCannotBeKeptAreSearched) {
  const uint16_t shared = free_port();
  Listener busy;
  struct Case {
    std::string listen, rpc;
    bool keep_p2p;
  };
  const std::vector<Case> cases = {
      {R"("0.0.0.0:26656")", R"("127.0.0.1:8545")", false},         // both reserved
      {"26666", "null", false},                                     // not texts
      {R"("0.0.0.0:0")", R"("127.0.0.1:0")", false},                // 0: the system's choice, never kept
      {fmt::format(R"("0.0.0.0:{}")", shared), fmt::format(R"("127.0.0.1:{}")", shared), true},  // the same port
      {fmt::format(R"("x:{}")", busy.port()), fmt::format(R"("x:{}")", busy.port()), false},     // busy
  };
  for (const Case& c : cases) {
    write_config(fmt::format(R"({{"listen": {}, "rpc": {}}})", c.listen, c.rpc));
    auto ports = patch_node_config(dir_.path(""), profile_);
    ASSERT_TRUE(ports.ok()) << c.listen;
    if (c.keep_p2p) {
      EXPECT_EQ(ports->p2p, shared);
    } else {
      expect_searched(ports->p2p, profile_.default_p2p_port);
    }
    // None of the cases lets the rpc port stay, so it comes from the search even where listen is
    // kept.
    expect_searched(ports->api, profile_.default_rpc_port);
    EXPECT_NE(ports->api, ports->p2p);
    EXPECT_EQ(member("listen"), fmt::format(R"("0.0.0.0:{}")", ports->p2p)) << c.listen;
    EXPECT_EQ(member("rpc"), fmt::format(R"("127.0.0.1:{}")", ports->api)) << c.rpc;
  }
  write_config("{}");  // missing members: searched too
  auto ports = patch_node_config(dir_.path(""), profile_);
  ASSERT_TRUE(ports.ok());
  expect_searched(ports->p2p, profile_.default_p2p_port);
}

TEST_F(NodeConfig, TheCheckpointOnlyWhenTheProfileHasOne) {
  write_config(R"({"trusted_checkpoint": {"height": 9, "hash": "bb"}, "listen": 1, "rpc": 1})");
  ASSERT_TRUE(patch_node_config(dir_.path(""), profile_).ok());
  EXPECT_EQ(member("trusted_checkpoint"), R"({"hash":"bb","height":9})");
  // Once the profile has a checkpoint it replaces the file's as a whole, though the file's height
  // 9 and hash bb were kept by the call before.
  profile_.trusted_checkpoint = json::parse(R"({"height": 12, "hash": "cc"})").value();
  ASSERT_TRUE(patch_node_config(dir_.path(""), profile_).ok());
  EXPECT_EQ(member("trusted_checkpoint"), R"({"hash":"cc","height":12})");
}

TEST_F(NodeConfig, UnreadableFilesAndOddTopLevels) {
  auto missing = patch_node_config(dir_.path(""), profile_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "node.json is unreadable");
  // Broken JSON and valid JSON that is not an object get the same message, from both functions,
  // and neither may write before it has checked.
  for (const char* text : {"[1, 2]", "5", "\"x\"", "{", "{} {}"}) {
    write_config(text);
    EXPECT_EQ(patch_node_config(dir_.path(""), profile_).error().message(), "node.json is unreadable") << text;
    EXPECT_EQ(set_validator_key(dir_.path(""), true).error().message(), "node.json is unreadable") << text;
    EXPECT_EQ(read_text(config()), text);  // left as it was
  }
  // Null is the one top level besides an object that is accepted, and it is treated as an empty
  // object.
  write_config("null");
  ASSERT_TRUE(patch_node_config(dir_.path(""), profile_).ok());
  const json::Value v = read_config();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().size(), 4u);  // cors_origins, listen, peers and rpc alone
}

TEST_F(NodeConfig, ARepeatedMemberIsLeftOnce) {
  write_config(R"({"peers": ["a:1"], "listen": "x", "peers": ["b:2"], "validator_key": "k", "validator_key": null})");
  ASSERT_TRUE(patch_node_config(dir_.path(""), profile_).ok());
  ASSERT_TRUE(set_validator_key(dir_.path(""), true).ok());
  const json::Value v = read_config();
  int peers = 0, keys = 0;
  // Counts over the member list itself, as a lookup by name gives one member and would hide a
  // repeat.
  for (const auto& m : v.as_object()) {
    peers += m.name == "peers";
    keys += m.name == "validator_key";
  }
  EXPECT_EQ(peers, 1);
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(member("validator_key"), R"("validator.key.json")");
}

TEST_F(NodeConfig, ValidatorKeyAndRetainDays) {
  // Only plain integers from 1 to 21 are raised to 22. Zero, negative numbers, 22 and above, and
  // numbers written with a point or exponent stay as they are. The last one is 2^64 + 1: cut to 64
  // bits it would read as 1 and wrongly become 22.
  const std::vector<std::pair<std::string, std::string>> on_cases = {
      {"1", "22"},    {"2", "22"},        {"21", "22"},   {"22", "22"},     {"30", "30"}, {"0", "0"},
      {"5.0", "5.0"}, {"2e1", "2e1"},     {"-2", "-2"},   {"\"5\"", "\"5\""}, {"null", "null"},
      {"18446744073709551617", "18446744073709551617"}};
  for (const auto& [before, after] : on_cases) {
    write_config(R"({"retain_days": )" + before + R"(, "validator_key": null})");
    ASSERT_TRUE(set_validator_key(dir_.path(""), true).ok());
    EXPECT_EQ(member("retain_days"), after) << before;
    EXPECT_EQ(member("validator_key"), R"("validator.key.json")");
  }
  write_config(R"({"validator_key": "validator.key.json"})");
  ASSERT_TRUE(set_validator_key(dir_.path(""), true).ok());
  // The minimum applies to a value that is there; turning the key on does not add retain_days.
  EXPECT_EQ(member("retain_days"), "(absent)");

  write_config(R"({"retain_days": 2, "validator_key": "validator.key.json"})");
  // Turning the key off leaves retain_days alone, so the 2 that would become 22 when turning it on
  // stays 2.
  ASSERT_TRUE(set_validator_key(dir_.path(""), false).ok());
  EXPECT_EQ(member("validator_key"), "null");  // kept, as null
  EXPECT_EQ(member("retain_days"), "2");
}

}  // namespace
}  // namespace qvl::desktop
