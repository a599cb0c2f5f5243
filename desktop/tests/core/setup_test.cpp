// The set-up steps: folders, the node program, the instance lock, a node
// left over from an earlier run, the log rotation, the profile's install
// rules, the retirement of another network's node folder, init-node, and
// the whole sequence with a fake node program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/src/main/prepare_node.h"
#include "desktop/src/main/setup.h"
#include "desktop/src/main/validator_lock.h"
#include "desktop_support.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using testing::StepClock;
using testing::TestPlatform;
using testing::write_file;
using testkit::read_text;
using testkit::TempDir;

// The variables set on p stay set, so the order of the steps matters: a later check sees the sum
// of the earlier ones. The platform starts with neither HOME nor XDG_DATA_HOME, which is why the
// first call can fail.
TEST(Folders, DataDirectoryMachineDirectoryAndResources) {
  TestPlatform p;
  EXPECT_EQ(choose_data_dir(p).error().message(), "app data dir: neither XDG_DATA_HOME nor HOME names a folder");
  // Without HOME the data folder is an error, but the machine folder falls back to the current
  // directory, so its caller gets a path either way.
  EXPECT_EQ(machine_dir(p), "./.local/share/Quorveler");
  p.set_env("HOME", "/home/u");
  EXPECT_EQ(*choose_data_dir(p), "/home/u/.local/share/org.quorveler.desktop");
  EXPECT_EQ(machine_dir(p), "/home/u/.local/share/Quorveler");
  p.set_env("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(*choose_data_dir(p), "/home/u/.local/share/org.quorveler.desktop");
  p.set_env("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(*choose_data_dir(p), "/xdg/org.quorveler.desktop");
  EXPECT_EQ(machine_dir(p), "/xdg/Quorveler");
  EXPECT_EQ(machine_lock_path(p), "/xdg/Quorveler/validator.lock");
  // The app's own variable is taken as written, so a relative folder passes here although
  // XDG_DATA_HOME had to be absolute to count.
  p.set_env("QUORVELER_DATA_DIR", "rel/dir");
  EXPECT_EQ(*choose_data_dir(p), "rel/dir");  // unchanged
  // A variable that is set but empty still wins: the result is the empty path, not /xdg/Quorveler
  // from the XDG variable that is still set.
  p.set_env("QUORVELER_MACHINE_DIR", "");
  EXPECT_EQ(machine_dir(p), "");

  // The node program: the variable, else beside the executable, else the
  // bare name.
  EXPECT_EQ(choose_node_program(p), "quorveler-node");
  p.set_executable("/opt/q/bin/quorveler-desktop");
  // Only the last part of the executable's path is replaced, so /opt/q/bin/quorveler-desktop leads
  // to quorveler-node in the same bin folder.
  EXPECT_EQ(choose_node_program(p), "/opt/q/bin/quorveler-node");
  p.set_env("QUORVELER_NODE_BIN", "/x/node");
  EXPECT_EQ(choose_node_program(p), "/x/node");

  // Resources: share/quorveler-desktop beside bin/.
  TempDir dir;
  // The resource folder is found by going up from bin/ to its parent and down into
  // share/quorveler-desktop. It must exist, so the same call fails before the folder is created
  // and succeeds after it.
  p.set_executable(dir.path("bin/quorveler-desktop"));
  EXPECT_EQ(resource_dir(p).error().message(),
            "the app's resource folder " + dir.path("share/quorveler-desktop") + " is missing");
  std::filesystem::create_directories(dir.path("share/quorveler-desktop"));
  EXPECT_EQ(*resource_dir(p), dir.path("share/quorveler-desktop"));
  // With no known executable there is nothing to start from, and resource_dir reports an error
  // instead of trying a default.
  p.set_executable(std::nullopt);
  EXPECT_FALSE(resource_dir(p).ok());
  // The build tree is laid out the same way.
  p.set_executable(std::string(QVL_DESKTOP_SHARE_DIR) + "/../../bin/quorveler-desktop");
  ASSERT_TRUE(resource_dir(p).ok());
  EXPECT_TRUE(std::filesystem::exists(*resource_dir(p) + "/network/testnet.json"));
}

// The lock lives as long as the object that holds it. The first result is therefore kept in a
// variable while the second attempt is made, and closing it is what lets the last attempt succeed.
TEST(InstanceLock, OneAppPerDataDirectory) {
  TempDir dir;
  auto first = take_instance_lock(dir.path(""));
  ASSERT_TRUE(first.ok());
  auto second = take_instance_lock(dir.path(""));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), ErrorCode::exists);
  EXPECT_EQ(second.error().message(), kAlreadyRunning);
  // Any other refusal is the system's, not "already running".
  std::filesystem::create_directories(dir.path("sub/instance.lock"));
  // A directory stands where the lock file should be, so opening it fails with the system's own
  // text. The code has to be io, since exists is what tells a caller that another app holds the
  // folder.
  auto odd = take_instance_lock(dir.path("sub"));
  EXPECT_EQ(odd.error().code(), ErrorCode::io);
  EXPECT_EQ(odd.error().message(), "Is a directory");
  (void)first->close();
  EXPECT_TRUE(take_instance_lock(dir.path("")).ok());
}

TEST(LeftoverNode, ThePidFile) {
  // Surrounding white space and one leading plus are accepted, then decimal digits only. The value
  // has to fit 32 bits: 4294967295 is the largest that does, and 4294967296 is refused instead of
  // wrapping to 0. A space between digits spoils the whole text.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {" 4242\n", 4242}, {"+7", 7},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},       {"12 34", std::nullopt},
      {"0x10", std::nullopt}};
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_pid(text), pid) << text;
}

// Fixture for nodes that outlive their app. Real processes are started, and the pids a test adds
// to pids_ are killed at the end, whatever the test found. Waiting inside stop_leftover_node runs
// on the step clock, so a long wait costs no real time.
class LeftoverNodes : public ::testing::Test {
 protected:
  // Starts `program` as a child reaped by a thread of its own, as the init
  // process reaps a node whose app is gone.
  pid_t start_reaped(const std::string& program, const std::vector<std::string>& args) {
    auto child = spawn({program, args, "", -1, -1, {}});
    EXPECT_TRUE(child.ok());
    const pid_t pid = child->pid();
    // The thread takes over the child and waits for it. Without that an ended child would stay a
    // zombie of this test, and alive() would go on reporting it as there.
    reapers_.emplace_back([c = std::move(*child)]() mutable { (void)c.wait(); });
    return pid;
  }
  void TearDown() override {
    // The kill has to come before the joins: a reaper returns only when its child has ended, so
    // joining first would wait for a program such as the 600 second sleep. A pid that is already
    // gone just makes kill fail.
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (auto& t : reapers_) t.join();
  }
  // Signal 0 delivers nothing and only checks that the pid exists and may be signalled. It also
  // succeeds for a zombie, so the answer depends on the reaper thread having collected the child.
  bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  TempDir data_;
  StepClock clock_;
  // Declared after clock_ because it is built from it, and members are initialised in the order of
  // their declaration.
  TestPlatform platform_{clock_};
  std::vector<std::thread> reapers_;
  std::vector<pid_t> pids_;
};

TEST_F(LeftoverNodes, OnlyAProcessNamedLikeTheNodeIsStopped) {
  // A quorveler-node that ends on SIGTERM.
  write_file(data_.path("quorveler-node"),
             "#!/bin/sh\ntrap 'kill $!; exit 0' TERM\nsleep 600 &\n: > \"$(dirname \"$0\")/ready\"\nwait\n");
  ::chmod(data_.path("quorveler-node").c_str(), 0755);
  // The script writes its ready file after the trap is installed. Its sleep runs in the background
  // with wait after it, so the shell can act on the signal at once and end that sleep too.
  const pid_t node = start_reaped(data_.path("quorveler-node"), {});
  pids_.push_back(node);
  // Signalling before the trap is set would end the shell by the default action and would not show
  // an orderly stop, so the test waits for the ready file first.
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(data_.path("ready")); }, 5s));
  // The process goes by the name of the script, not of the shell that runs it. The rest of the
  // test rests on this, because the name decides whether a pid is taken for a node.
  EXPECT_EQ(platform_.process_name(node), "quorveler-node");
  // The space and the line end around the number check that the file's text is trimmed before it
  // is read as a pid.
  write_file(data_.path("node.pid"), fmt::format(" {}\n", node));
  stop_leftover_node(data_.path(""), platform_);
  EXPECT_FALSE(std::filesystem::exists(data_.path("node.pid")));
  // The pid disappears only once the reaper thread has collected the process, which may be a
  // moment after the stop returns, so the check is repeated for up to 5 seconds.
  EXPECT_TRUE(testkit::eventually([&] { return !alive(node); }, 5s));

  // Another program is left alone; the pid file still goes.
  const pid_t other = start_reaped("/bin/sleep", {"600"});
  pids_.push_back(other);
  write_file(data_.path("node.pid"), std::to_string(other));
  stop_leftover_node(data_.path(""), platform_);
  EXPECT_FALSE(std::filesystem::exists(data_.path("node.pid")));
  // A signal sent by mistake would need a moment to take effect. Without this pause the next check
  // could pass although the process was about to end.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(alive(other));

  // A text that is not a pid stays in its file; 0 and the app itself are
  // never signalled (this test would end).
  write_file(data_.path("node.pid"), "-1");
  stop_leftover_node(data_.path(""), platform_);
  EXPECT_EQ(read_text(data_.path("node.pid")), "-1");
  // To kill(), 0 means the caller's whole process group, and the second text is the test's own
  // pid. Both parse as numbers, so unlike "-1" they are used up: the file goes, but no signal is
  // sent.
  for (const std::string& text : std::vector<std::string>{"0", std::to_string(::getpid())}) {
    write_file(data_.path("node.pid"), text);
    stop_leftover_node(data_.path(""), platform_);
    EXPECT_FALSE(std::filesystem::exists(data_.path("node.pid")));
  }
}

// The script ignores SIGTERM and loops over short sleeps, so it outlasts the whole wait. This
// covers the path where the polling runs out without the process ending.
TEST_F(LeftoverNodes, ANodeThatIgnoresTermIsWaitedForAboutTenSeconds) {
  write_file(data_.path("quorveler-node"),
             "#!/bin/sh\ntrap '' TERM\n: > \"$(dirname \"$0\")/ready\"\nwhile :; do sleep 0.05; done\n");
  ::chmod(data_.path("quorveler-node").c_str(), 0755);
  const pid_t node = start_reaped(data_.path("quorveler-node"), {});
  pids_.push_back(node);
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(data_.path("ready")); }, 5s));
  write_file(data_.path("node.pid"), std::to_string(node));
  // Time is read from the step clock, the one the platform waits on. That makes the wait exact,
  // 100 polls of kLeftoverPoll, where a real clock would give only a rough figure.
  const Instant began = clock_.now();
  stop_leftover_node(data_.path(""), platform_);
  EXPECT_EQ(clock_.now() - began, 100 * kLeftoverPoll);
  EXPECT_TRUE(alive(node));  // no stronger signal
}

// The limit is 20 x 1,048,576 = 20,971,520 bytes, and a log of exactly that size stays. One byte
// more is moved to the name ending in .1.
TEST(NodeLog, RotatedOnlyAbove20MiB) {
  TempDir dir;
  const DataPaths paths = derive_paths(dir.path(""), "quorveler-node");
  std::filesystem::create_directories(dir.path("logs"));
  write_file(paths.node_log + ".1", "older");
  // The order of the two sizes matters: the unrotated one comes first, while the .1 file still
  // holds "older", whose 5 bytes are the size expected below. The rotation in the second case then
  // replaces that file.
  for (auto [size, rotated] : {std::pair{uint64_t{20'971'520}, false}, std::pair{uint64_t{20'971'521}, true}}) {
    write_file(paths.node_log, "");
    // Sets the length without writing 20 MiB of text; the rotation looks at the size, not at what
    // is inside.
    std::filesystem::resize_file(paths.node_log, size);
    rotate_node_log(paths);
    // Rotation renames the log and does not create a fresh one, so the log's own name is free
    // afterwards. The call after the loop relies on that to test a missing log.
    EXPECT_EQ(std::filesystem::exists(paths.node_log), !rotated) << size;
    EXPECT_EQ(std::filesystem::file_size(paths.node_log + ".1"), rotated ? size : 5) << size;
  }
  rotate_node_log(paths);  // no log at all: nothing
}

// A profile source file with `version` and the hash `hash`.
std::string profile_json(uint32_t version, const std::string& hash = "h1", const std::string& extra = "") {
  // The doubled braces are fmt's way to write one. The genesis holds 18446744073709551615, the
  // largest unsigned 64-bit value, and 1.50 with its closing zero, so that a reader passing
  // numbers through a double would visibly change them.
  return fmt::format(R"({{"profile_version": {}, "name": "Net", "chain_id": "c", "genesis_hash": "{}",
    "seed_peers": ["a:1", "b:2"], "genesis": {{"chain_id": "c", "big": 18446744073709551615, "f": 1.50}}{}}})",
                     version, hash, extra);
}

// Fixture for the single preparation steps, called directly on paths below a temporary folder. It
// creates data/network but no node folder, so a test begins as a first run unless it calls
// install() or node_with_hash().
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = derive_paths(dir_.path("data"), node_.program());
    std::filesystem::create_directories(dir_.path("data/network"));
  }
  std::string source(const std::string& text) {
    // Every call writes the same file, so a later source replaces the earlier one and the returned
    // path stays the same.
    write_file(dir_.path("source.json"), text);
    return dir_.path("source.json");
  }
  void install(const std::string& text) { write_file(paths_.network_profile, text); }
  void node_with_hash(const std::optional<std::string>& hash) {
    std::filesystem::create_directories(paths_.node_dir);
    write_file(paths_.node_dir + "/node.json", "{}");
    // No value leaves the hash file out, while an empty string writes an empty file. Both count as
    // "network not known", and the retirement test needs to tell them apart.
    if (hash) write_file(paths_.node_dir + "/.network-genesis-hash", *hash);
  }

  TempDir dir_;
  FakeNode node_;
  DataPaths paths_;
};

// A source given by the environment is used even when it is older, while one from the resources
// must be newer than what is installed. An unusable source leaves the installed profile in force;
// with neither there is an error.
TEST_F(Prepare, ProfileVersionRules) {
  struct Case {
    std::optional<uint32_t> installed, src;
    bool from_env;
    std::optional<uint32_t> used;  // none: "network profile missing"
    bool copied;
  };
  // For example, installed 3 with source 2 stays at 3, but becomes 2 when the source comes from
  // the environment. Equal versions, 2 and 2, are not copied.
  const std::vector<Case> cases = {
      {3, 2, false, 3, false}, {3, 2, true, 2, true},   {2, 3, false, 3, true}, {2, 2, false, 2, false},
      {std::nullopt, 1, false, 1, true}, {4, std::nullopt, false, 4, false}, {4, std::nullopt, true, 4, false},
      {std::nullopt, std::nullopt, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Removing the profile keeps one case's copy from acting as the installed profile of the next.
    std::filesystem::remove(paths_.network_profile);
    // The hashes "installed" and "source" differ so that the two texts differ even at equal
    // versions. Otherwise the comparison at the end could not tell a copy from a file left alone.
    if (c.installed) install(profile_json(*c.installed, "installed"));
    // An unusable source lacks seed_peers.
    const std::string src = source(c.src ? profile_json(*c.src, "source")
                                         : R"({"name": "Net", "chain_id": "c", "genesis_hash": "x", "genesis": 1})");
    const std::string before = read_text(paths_.network_profile);
    auto p = install_profile(paths_, src, c.from_env);
    if (!c.used) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), "network profile missing: " + src);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->profile_version, *c.used);
    // A copy has to match the source byte for byte, and a kept profile has to match what was there
    // before the call; the version number alone would show neither.
    EXPECT_EQ(read_text(paths_.network_profile), c.copied ? read_text(src) : before);
  }
}

// A folder whose recorded hash is not the profile's is renamed, not deleted. The new name takes
// the first 12 bytes of the recorded hash where they make a usable name, and is node-old
// otherwise.
TEST_F(Prepare, RetiringAnotherNetworksNodeFolder) {
  const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string> recorded;
    std::string moved_to;  // empty: stays
  };
  // In the first row 0123456789ab is cut from the 64 characters. With eleven letters before it the
  // two-byte é fills bytes 12 and 13 and would be split; with ten it ends exactly at byte 12 and
  // is kept. "../../../etc" is 12 bytes long, so its slashes decide, not its length.
  const std::vector<Case> cases = {
      {other, "node-0123456789ab"},
      {"abc", "node-old"},
      {"h1\n", ""},  // the right hash, trimmed
      {"  h1  ", ""},
      {std::nullopt, ""},  // node.json without a hash file
      {"", ""},             // an empty hash file
      {"H1", "node-old"},   // case matters; too short for a prefix
      {"aaaaaaaaaaa\xc3\xa9zzz", "node-old"},  // 12 bytes would cut the é
      {"aaaaaaaaaa\xc3\xa9zzz", "node-aaaaaaaaaa\xc3\xa9"},
      {"../../../etc", "node-old"},  // a '/' makes no name
  };
  for (const Case& c : cases) {
    // The whole data folder goes, not just the node folder: a node-old left by an earlier case
    // would otherwise push the next one to a numbered name.
    std::filesystem::remove_all(paths_.data_dir);
    node_with_hash(c.recorded);
    ASSERT_TRUE(retire_other_network(paths_, "h1").ok());
    EXPECT_EQ(std::filesystem::exists(paths_.node_dir), c.moved_to.empty()) << c.moved_to;
    if (!c.moved_to.empty()) {
      EXPECT_TRUE(std::filesystem::exists(paths_.data_dir + "/" + c.moved_to + "/node.json")) << c.moved_to;
    }
  }
  // A retired name already taken: the next free number.
  std::filesystem::remove_all(paths_.data_dir);
  // The plain name and the one ending in -2 are both in use, so the search has to reach -3. The
  // folders inside them show afterwards that an older retired node was neither replaced nor
  // merged.
  for (const std::string taken : {"node-0123456789ab", "node-0123456789ab-2"}) {
    std::filesystem::create_directories(paths_.data_dir + "/" + taken + "/kept");
  }
  node_with_hash(other);
  ASSERT_TRUE(retire_other_network(paths_, "h1").ok());
  EXPECT_TRUE(std::filesystem::exists(paths_.data_dir + "/node-0123456789ab-3/node.json"));
  EXPECT_TRUE(std::filesystem::exists(paths_.data_dir + "/node-0123456789ab/kept"));
}

TEST_F(Prepare, FirstInitialisationRunsInitNode) {
  TestPlatform p;
  // One call runs the chain: install the profile, write its genesis to a file, run init-node on
  // that file, record the hash and put the chosen ports into node.json.
  auto prepared = prepare_node(paths_, source(profile_json(1)), p);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(read_text(paths_.node_dir + "/.network-genesis-hash"), "h1");
  // The members come out sorted by name and the numbers as they were written. A double would have
  // turned the big one into 18446744073709551616 and 1.50 into 1.5.
  EXPECT_EQ(read_text(paths_.genesis_file), R"({
  "big": 18446744073709551615,
  "chain_id": "c",
  "f": 1.50
})");
  const json::Value cfg = json::parse(read_text(paths_.node_dir + "/node.json")).value();
  // The fake node program stores the arguments it was given in the node.json it writes, which is
  // how the command line can be checked here. The seeds become one --peer each, in the profile's
  // order.
  EXPECT_EQ(cfg.find("args")->as_string(),
            fmt::format("init-node --dir {} --genesis {} --peer a:1 --peer b:2", paths_.node_dir, paths_.genesis_file));
  EXPECT_EQ(json::write(*cfg.find("peers")), R"(["a:1","b:2"])");
  EXPECT_EQ(cfg.find("rpc")->as_string(), fmt::format("127.0.0.1:{}", prepared->ports.api));

  // node.json there: init-node is not run again and the hash stays.
  write_file(paths_.node_dir + "/.network-genesis-hash", "h1\n");
  // With init-node set to fail, a second run of it would make the next call fail too, so success
  // proves that it was skipped. The line end in the hash file shows likewise that the file was not
  // rewritten.
  node_.set_init("fail");
  ASSERT_TRUE(prepare_node(paths_, source(profile_json(1)), p).ok());
  EXPECT_EQ(read_text(paths_.node_dir + "/.network-genesis-hash"), "h1\n");
}

// A node.json that does not hold one whole JSON object is moved aside and init-node writes a new
// one. The literal null is treated as an object without members, so nothing is set aside for it.
TEST_F(Prepare, ADamagedNodeJsonIsSetAsideAndWrittenAgain) {
  TestPlatform p;
  const std::string config = paths_.node_dir + "/node.json";
  struct Case {
    std::string before;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {R"({"listen": "0.0.0.0:36666", "rpc": "127.0.0.1:95)", true},  // cut short
      {"", true},
      {"[1, 2]", true},
      {"{\"a\": 1} {", true},
      {"null", false},  // turned into an object
      {R"({"listen": "0.0.0.0:36666", "retain_days": 30})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // Clears the .damaged copy of the previous case as well; otherwise this case's copy would get
    // a numbered name and the checks below would look at the wrong file.
    std::filesystem::remove_all(paths_.node_dir);
    node_with_hash("h1");
    write_file(config, c.before);
    auto prepared = prepare_node(paths_, source(profile_json(1)), p);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    const json::Value cfg = json::parse(read_text(config)).value();
    // The args member comes from the fake init-node, so its presence means the file was created
    // anew and its absence that the old one was edited in place.
    EXPECT_EQ(cfg.find("args") != nullptr, c.damaged);  // written again by init-node
    EXPECT_EQ(cfg.find("rpc")->as_string(), fmt::format("127.0.0.1:{}", prepared->ports.api));
    if (!c.damaged) {
      EXPECT_EQ(prepared->repaired, std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(config + ".damaged"));
      continue;
    }
    EXPECT_EQ(read_text(config + ".damaged"), c.before);
    EXPECT_EQ(prepared->repaired, config + " was damaged (not a JSON object); it is kept as " + config +
                                      ".damaged and a new one was written (copy back any change you had made to "
                                      "it by hand)");
  }
  // An earlier damaged copy is never replaced.
  write_file(config + ".damaged", "earlier");
  write_file(config, "{");
  auto again = prepare_node(paths_, source(profile_json(1)), p);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(read_text(config + ".damaged"), "earlier");
  EXPECT_EQ(read_text(config + ".damaged-2"), "{");
  // The space after the 2 makes the search match the whole file name and not just the start of a
  // longer number.
  EXPECT_NE(again->repaired->find("kept as " + config + ".damaged-2 "), std::string::npos);
}

TEST_F(Prepare, FailuresAndTheirTexts) {
  TestPlatform p;
  node_.set_init("fail");
  auto failed = prepare_node(paths_, source(profile_json(1)), p);
  EXPECT_EQ(failed.error().message(), "init-node failed: init-node: bad genesis\n");  // untrimmed
  // The hash is recorded only after init-node has succeeded, so a failed first run leaves no claim
  // about which network the folder belongs to.
  EXPECT_FALSE(std::filesystem::exists(paths_.node_dir + "/.network-genesis-hash"));

  // The failed run left no node.json, so init-node is still needed and the missing program is
  // noticed.
  paths_.node_program = dir_.path("absent");
  EXPECT_EQ(prepare_node(paths_, source(profile_json(1)), p).error().message(),
            "cannot run the node program (" + paths_.node_program + "): No such file or directory");

  // The calls above installed a profile, and an installed one would stand in for the missing
  // source. It has to go for the error to appear. The node program is still absent here, so the
  // profile is evidently dealt with first.
  std::filesystem::remove(paths_.network_profile);
  EXPECT_EQ(prepare_node(paths_, dir_.path("no-profile.json"), p).error().message(),
            "network profile missing: " + dir_.path("no-profile.json"));

  // A plain file where a parent folder is needed makes creating the data folder fail, for root as
  // well, unlike a permission bit.
  write_file(dir_.path("file"), "x");
  DataPaths blocked = derive_paths(dir_.path("file/data"), node_.program());
  EXPECT_EQ(prepare_node(blocked, source(profile_json(1)), p).error().message(),
            "cannot create " + dir_.path("file/data") + ": Not a directory");

  // A node directory of another network that cannot be moved aside stops
  // the set-up rather than run the old chain.
  paths_.node_program = node_.program();
  node_with_hash("0123456789abcdef0123");
  ::chmod(paths_.data_dir.c_str(), 0500);
  // Renaming the node folder needs write permission on the data folder, which was just taken away.
  // Root is not held back by that, so the check is skipped for it.
  if (::geteuid() != 0) {
    auto stuck = prepare_node(paths_, source(profile_json(1)), p);
    // rfind from position 0 tests for a prefix; the system's reason that follows is left open.
    EXPECT_EQ(stuck.error().message().rfind("cannot move " + paths_.node_dir + " aside", 0), 0u);
  }
  ::chmod(paths_.data_dir.c_str(), 0700);
}

// Fixture for the whole sequence through setup_core. All folders come from variables on the test
// platform, the machine folder included, so no lock or setting of the real user is touched.
// QUORVELER_PROFILE is left to the tests, since its absence is a case of its own.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.set_env("QUORVELER_DATA_DIR", dir_.path("data"));
    platform_.set_env("QUORVELER_NODE_BIN", node_.program());
    platform_.set_env("QUORVELER_MACHINE_DIR", dir_.path("machine"));
    // Points into the build tree so that the real resource folder is found when no profile
    // variable is set.
    platform_.set_executable(std::string(QVL_DESKTOP_SHARE_DIR) + "/../../bin/quorveler-desktop");
    write_file(dir_.path("profile.json"), profile_json(1));
  }
  std::string data(const std::string& rel) const { return dir_.path("data/" + rel); }

  TempDir dir_;
  FakeNode node_;
  StepClock clock_;
  TestPlatform platform_{clock_};
};

TEST_F(Setup, SettingsAreRewrittenWithAllThreeMembers) {
  platform_.set_env("QUORVELER_PROFILE", dir_.path("profile.json"));
  // Missing members get their defaults. A member of the wrong type discards the whole file: in the
  // last row validator_enabled is true but comes out false, because prevent_sleep is a text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"({"keep_running_bg":true,"prevent_sleep":false,"validator_enabled":false})"},
      {R"({"prevent_sleep": true})", R"({"keep_running_bg":true,"prevent_sleep":true,"validator_enabled":false})"},
      {R"({"prevent_sleep": "yes", "validator_enabled": true})",
       R"({"keep_running_bg":true,"prevent_sleep":false,"validator_enabled":false})"},
  };
  for (const auto& [before, after] : cases) {
    std::filesystem::create_directories(dir_.path("data"));
    if (before.empty()) {
      std::filesystem::remove(data("settings.json"));
    } else {
      write_file(data("settings.json"), before);
    }
    // The core belongs to one turn of the loop. It is destroyed before the next turn, which frees
    // the instance lock that the next setup on the same folder needs.
    auto core = setup_core(platform_);
    ASSERT_TRUE(core.ok()) << core.error().message;
    // Parsing and writing again removes the layout, so this compares the members alone; the next
    // check covers the indentation.
    EXPECT_EQ(json::write(json::parse(read_text(data("settings.json"))).value()), after);
    EXPECT_NE(read_text(data("settings.json")).find("\n  \"keep_running_bg\""), std::string::npos);
  }
}

TEST_F(Setup, StartsTheNodeWithTheProfile) {
  platform_.set_env("QUORVELER_PROFILE", dir_.path("profile.json"));
  auto core = setup_core(platform_);
  ASSERT_TRUE(core.ok()) << core.error().message;
  Core& c = **core;
  EXPECT_EQ(c.status().setup_error, std::nullopt);
  EXPECT_EQ(c.supervisor().run_state().phase, NodePhase::running);
  ASSERT_TRUE(c.profile());
  EXPECT_EQ(c.profile()->genesis_hash, "h1");
  const json::Value cfg = json::parse(read_text(data("node/node.json"))).value();
  EXPECT_EQ(cfg.find("rpc")->as_string(), fmt::format("127.0.0.1:{}", c.api_port()));
  // The ports the core reports and those written for the node have to agree, since the app reaches
  // the node through them.
  EXPECT_EQ(cfg.find("listen")->as_string(), fmt::format("0.0.0.0:{}", c.status().p2p_port));
  EXPECT_TRUE(cfg.find("validator_key")->is_null());
  struct stat st {};
  ::stat(data("").c_str(), &st);
  // Only the owner may enter the data folder, which can hold a validator key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(platform_.warnings.empty());

  // A second app on the same data directory leaves everything as it was.
  const std::string settings = read_text(data("settings.json"));
  const std::string node_json = read_text(data("node/node.json"));
  TestPlatform second{clock_};
  for (auto name : {"QUORVELER_DATA_DIR", "QUORVELER_NODE_BIN", "QUORVELER_PROFILE"}) {
    second.set_env(name, *platform_.env(name));
  }
  auto again = setup_core(second);
  ASSERT_FALSE(again.ok());
  // The caller uses this flag to tell a second start, which ends without an error shown, from a
  // real failure.
  EXPECT_TRUE(again.error().exit_quietly);
  EXPECT_EQ(again.error().message, kAlreadyRunning);
  EXPECT_EQ(read_text(data("settings.json")), settings);
  EXPECT_EQ(read_text(data("node/node.json")), node_json);
  // The node is a process of its own and records its run in its own time, hence the repeated
  // check. The count stays at 1 if the refused setup started nothing.
  EXPECT_TRUE(testkit::eventually([&] { return node_.runs() == 1; }, 5s));
}

TEST_F(Setup, ADamagedNodeJsonIsRepairedOutLoudAndTheNodeStarts) {
  platform_.set_env("QUORVELER_PROFILE", dir_.path("profile.json"));
  std::filesystem::create_directories(data("node"));
  // The hash equals the profile's, so the folder counts as this network's and is repaired where it
  // is, not retired.
  write_file(data("node/.network-genesis-hash"), "h1");
  write_file(data("node/node.json"), R"({"listen": "0.0.0.0:366)");
  auto core = setup_core(platform_);
  ASSERT_TRUE(core.ok()) << core.error().message;
  Core& c = **core;
  EXPECT_EQ(c.status().setup_error, std::nullopt);
  EXPECT_EQ(c.supervisor().run_state().phase, NodePhase::running);
  EXPECT_EQ(read_text(data("node/node.json.damaged")), R"({"listen": "0.0.0.0:366)");
  ASSERT_TRUE(c.status().repaired);
  EXPECT_NE(c.status().repaired->find("kept as " + data("node/node.json.damaged")), std::string::npos);
  // The repair text goes out as a warning exactly once and is the same text that the status keeps
  // for the window.
  EXPECT_EQ(platform_.warnings, std::vector<std::string>{*c.status().repaired});
}

TEST_F(Setup, AFailedPreparationIsRecordedAndTheNodeNotStarted) {
  platform_.set_env("QUORVELER_PROFILE", dir_.path("nowhere.json"));
  auto core = setup_core(platform_);
  // A failed preparation is not a failed setup: the core is still returned, with the reason in its
  // status, so the app can open and show it.
  ASSERT_TRUE(core.ok());
  EXPECT_EQ((*core)->status().setup_error, "network profile missing: " + dir_.path("nowhere.json"));
  // No ports were chosen, so the core still has its default.
  EXPECT_EQ((*core)->api_port(), 9555);
  EXPECT_FALSE((*core)->profile());
  EXPECT_EQ((*core)->supervisor().run_state().phase, NodePhase::stopped);
  EXPECT_EQ(node_.runs(), 0);
}

TEST_F(Setup, FatalFailures) {
  // Without QUORVELER_PROFILE the resource folder must be there.
  platform_.set_executable(dir_.path("bin/quorveler-desktop"));
  auto no_resources = setup_core(platform_);
  ASSERT_FALSE(no_resources.ok());
  // Unlike a second start, these failures have to be shown to the user.
  EXPECT_FALSE(no_resources.error().exit_quietly);
  EXPECT_EQ(no_resources.error().message,
            "the app's resource folder " + dir_.path("share/quorveler-desktop") + " is missing");

  write_file(dir_.path("file"), "x");
  // The resource folder is still missing at this point, yet the data folder's error is the one
  // reported, so the data folder is dealt with first.
  platform_.set_env("QUORVELER_DATA_DIR", dir_.path("file/data"));
  EXPECT_EQ(setup_core(platform_).error().message, "Not a directory");
  platform_.unset_env("QUORVELER_DATA_DIR");
  EXPECT_EQ(setup_core(platform_).error().message, "app data dir: neither XDG_DATA_HOME nor HOME names a folder");
}

TEST_F(Setup, TheDefaultProfileFromTheResources) {
  auto core = setup_core(platform_);
  ASSERT_TRUE(core.ok()) << core.error().message;
  ASSERT_TRUE((*core)->profile());
  // The chain id ties the test to the shipped profile; a new test network in the resources has to
  // be followed here.
  EXPECT_EQ((*core)->profile()->chain_id, "quorveler-testnet-2");
  EXPECT_EQ(read_text(data("network/network.json")),
            read_text(std::string(QVL_DESKTOP_SHARE_DIR) + "/network/testnet.json"));
}

TEST_F(Setup, TheValidatorKeyIsUsedOnlyWithTheMachineLock) {
  platform_.set_env("QUORVELER_PROFILE", dir_.path("profile.json"));
  std::filesystem::create_directories(data("node"));
  // A value of 2 is below what a validator setup accepts: it reads 22 after the setup.
  write_file(data("node/node.json"), R"({"retain_days": 2})");
  write_file(data("node/validator.key.json"), "{}");
  write_file(data("settings.json"), R"({"validator_enabled": true})");
  {
    // This core lives until the inner block ends. It holds both the instance lock and the machine
    // lock, and the setup after the block needs both to be free again.
    auto core = setup_core(platform_);
    ASSERT_TRUE(core.ok());
    EXPECT_TRUE((*core)->holds_validator_lock());
    EXPECT_EQ((*core)->status().lock_problem, std::nullopt);
    const json::Value cfg = json::parse(read_text(data("node/node.json"))).value();
    EXPECT_EQ(cfg.find("validator_key")->as_string(), "validator.key.json");
    EXPECT_EQ(json::write(*cfg.find("retain_days")), "22");
    // The lock file names the validator's address, which the fake node program supplies; the key
    // file here is an empty object.
    EXPECT_NE(read_text(dir_.path("machine/validator.lock")).find("tqvlr1fakeaddress"), std::string::npos);

    // Meanwhile another app's setup finds the lock taken.
    TempDir other_dir;
    TestPlatform other{clock_};
    // The other app has a data folder of its own, so the instance lock does not stop it. It shares
    // the machine folder, and there the two collide.
    testing::point_app_at(other, other_dir.path("data"), node_.program(), dir_.path("machine"),
                          dir_.path("profile.json"));
    std::filesystem::create_directories(other_dir.path("data/node"));
    write_file(other_dir.path("data/node/node.json"), "{}");
    write_file(other_dir.path("data/node/validator.key.json"), "{}");
    write_file(other_dir.path("data/settings.json"), R"({"validator_enabled": true})");
    auto second = setup_core(other);
    ASSERT_TRUE(second.ok());
    // Losing the machine lock is no setup error. The node runs, but without the key, so two nodes
    // on one machine do not sign with it at the same time.
    EXPECT_EQ((*second)->status().lock_problem, kLockHeld);
    EXPECT_FALSE((*second)->holds_validator_lock());
    EXPECT_TRUE(json::parse(read_text(other_dir.path("data/node/node.json"))).value().find("validator_key")->is_null());
    EXPECT_TRUE((*second)->settings().validator_enabled);  // kept, for the next start
    EXPECT_EQ((*second)->supervisor().run_state().phase, NodePhase::running);
  }
  // Validating off: no lock, the key switched off, lock_problem untouched.
  write_file(data("settings.json"), "{}");
  auto core = setup_core(platform_);
  ASSERT_TRUE(core.ok());
  EXPECT_FALSE((*core)->holds_validator_lock());
  // The earlier setup had written the key's name into this file, so null here means it was
  // actively taken out, not merely left unset.
  EXPECT_TRUE(json::parse(read_text(data("node/node.json"))).value().find("validator_key")->is_null());
}

}  // namespace
}  // namespace qvl::desktop
