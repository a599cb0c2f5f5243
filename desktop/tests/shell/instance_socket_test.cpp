// Single-instance hand-over over real Unix sockets: a second start reaches
// the running app on its data directory and nothing else; no app, or a file
// left by one that crashed, lets the start go on; a deep folder works; a
// client that stalls or floods does not keep the next start out.
#include "desktop/src/shell/instance_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/temp_dir.h"

namespace qvl::shell {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// The starts a server received, waited for from the test's thread.
class Received {
 public:
  // The value returned is the answer the server's callback gives about this start. The start is
  // recorded whether it is taken or not, so a refused one still shows up in starts().
  bool add(SecondStart start) {
    std::lock_guard lock(mu_);
    starts_.push_back(std::move(start));
    cv_.notify_all();
    return take_;
  }
  // Returns a copy made under the lock, so a test can compare it while the server goes on adding.
  std::vector<SecondStart> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  void refuse() { take_ = false; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecondStart> starts_;
  // Atomic because refuse() writes it without taking mu_, while add() may be reading it on another
  // thread.
  std::atomic<bool> take_{true};
};

// The callback keeps a reference to `received`, so that object must outlive the server: the tests
// declare it first, and locals are destroyed in reverse order. A failed start marks the test as
// failed and gives nullptr.
std::unique_ptr<InstanceServer> serve(const fs::path& socket, Received& received) {
  auto server = InstanceServer::start(socket, [&](SecondStart s) { return received.add(std::move(s)); });
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

// A listening socket file whose owner is gone, as a crash leaves it.
void leave_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and one byte is held back, so the path stays terminated. A path longer
  // than that would be cut short, so this helper suits short temporary folders.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind() creates the file and close() does not remove it, which leaves a name that refuses
  // connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
}

TEST(InstanceSocket, HandOverReachesTheAppOfItsOwnDataDirectoryOnly) {
  TempDir a, b;
  Received got_a, got_b;
  auto server_a = serve(instance_socket_path(a.path("")), got_a);
  auto server_b = serve(instance_socket_path(b.path("")), got_b);
  // The empty string, the space and the two-byte letter would show a hand-over that joins, splits
  // or trims arguments on the way.
  const SecondStart start{{"--background", "", "two words", "é"}, "/home/someone/some folder"};
  // A true answer means the callback has already run, so got_a can be read on the next line
  // without waiting.
  EXPECT_TRUE(hand_over(instance_socket_path(a.path("")), start));
  EXPECT_EQ(got_a.starts(), std::vector<SecondStart>{start})
      << "every argument whole, the empty one included";
  EXPECT_TRUE(got_b.starts().empty()) << "another data directory's app is not disturbed";
  EXPECT_TRUE(hand_over(instance_socket_path(b.path("")), SecondStart{{}, "/"}));
  EXPECT_EQ(got_b.starts(), (std::vector<SecondStart>{{{}, "/"}}));
}

TEST(InstanceSocket, NoRunningAppMeansTheStartGoesOn) {
  TempDir dir;
  const fs::path socket = instance_socket_path(dir.path(""));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(hand_over(socket, SecondStart{{}, "/"})) << "no file";
  EXPECT_FALSE(hand_over(dir.path("missing-folder/instance.sock"), SecondStart{{}, "/"})) << "no folder";
  EXPECT_EQ(dir.names(), std::set<std::string>{}) << "asking creates nothing";
  leave_stale_socket(socket);
  EXPECT_FALSE(hand_over(socket, SecondStart{{}, "/"})) << "a file nobody listens on";
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "refusals come at once";

  // The start that goes on, holding the lock, replaces the stale file.
  Received got;
  // bind() fails on a name that exists, so this start succeeds only if the server clears the stale
  // file first.
  auto server = serve(socket, got);
  EXPECT_TRUE(hand_over(socket, SecondStart{{"x"}, "/"}));
  EXPECT_EQ(got.starts().size(), 1u);
}

TEST(InstanceSocket, AStartTheAppDoesNotTakeIsNotToldItWasHandedOver) {
  TempDir dir;
  Received got;
  auto server = serve(instance_socket_path(dir.path("")), got);
  // The server is up and listening, so the false below comes from the callback's answer and not
  // from a failed connection.
  got.refuse();
  EXPECT_FALSE(hand_over(instance_socket_path(dir.path("")), SecondStart{{}, "/"}));
}

TEST(InstanceSocket, ADeepDataDirectoryIsReachedThroughItsFolder) {
  TempDir dir;
  fs::path deep = dir.path("");
  while (deep.string().size() < 200) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  const fs::path socket = instance_socket_path(deep);
  // A socket address holds 108 bytes of path on Linux, and the loop above stops at 200 or more, so
  // bind() and connect() cannot be given this path whole.
  ASSERT_GT(socket.string().size(), sizeof(sockaddr_un::sun_path));
  Received got;
  auto server = serve(socket, got);
  EXPECT_TRUE(fs::is_socket(socket)) << "the file is where it belongs";
  EXPECT_TRUE(hand_over(socket, SecondStart{{"--background"}, "/"}));
  EXPECT_EQ(got.starts().size(), 1u);
}

TEST(InstanceSocket, AStallingOrFloodingClientDoesNotKeepTheNextStartOut) {
  TempDir dir;
  const fs::path socket = instance_socket_path(dir.path(""));
  Received got;
  auto server = serve(socket, got);
  auto connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Both clients connect before the hand-over and stay open until the end of the test, so the
  // server meets them first and cannot count on their leaving.
  const int silent = connect();
  const int flood = connect();
  // Ten bytes over the limit. The send must not block the test when the socket's buffer is full,
  // nor raise SIGPIPE if the server has already hung up.
  const std::string big(kMaxHandOverBytes + 10, 'x');
  (void)::send(flood, big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  EXPECT_TRUE(hand_over(socket, SecondStart{{"late"}, "/"}));
  EXPECT_EQ(got.starts(), (std::vector<SecondStart>{{{"late"}, "/"}}))
      << "neither the silent nor the flood arrived";
  ::close(silent);
  ::close(flood);
}

TEST(InstanceSocket, TheServerRemovesItsOwnFileOnly) {
  TempDir dir;
  const fs::path socket = instance_socket_path(dir.path(""));
  Received got;
  // The temporary server is destroyed on this line, which is what should take the file away.
  serve(socket, got).reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

  auto server = serve(socket, got);
  // The name now leads to a different file, so a server that removed whatever stands at its path
  // would take the later app's socket with it.
  fs::remove(socket);
  leave_stale_socket(socket);  // a later app's file
  server.reset();
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
}

TEST(InstanceSocket, SomethingElseAtTheSocketsNameIsNotRemoved) {
  TempDir dir;
  const fs::path socket = instance_socket_path(dir.path(""));
  std::ofstream(socket) << "not a socket";
  // Called directly and not through serve(), which would count the expected failure as an error of
  // the test.
  auto server = InstanceServer::start(socket, [](SecondStart) { return true; });
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().message().find("something else has that name"), std::string::npos)
      << server.error().message();
  EXPECT_TRUE(fs::is_regular_file(socket));
}

}  // namespace
}  // namespace qvl::shell
