// The app's own JSON files: the sorted writer, the atomic write, the
// settings file and the network profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/src/main/settings.h"
#include "desktop/src/node/json_files.h"
#include "desktop/src/node/profile.h"
#include "desktop_support.h"

namespace qvl::desktop {
namespace {

using testing::write_file;
using testkit::read_text;
using testkit::TempDir;

// Unwraps the result without a check, so it is meant for literals that are known to be valid JSON;
// text from a test's own files goes through the functions under test instead.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(SortedWriter, SortsEveryLevelAndKeepsNumbersAsWritten) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a writer that went through floating
  // point would give ...992. In the same way 5.0 must not become 5, nor -0.5e3 become -500.
  const json::Value v = parsed(
      R"({"zeta": 5.0, "alpha": {"b": 9007199254740993, "a": [{"y": 1, "x": -0.5e3}]}, "mid": "caf\u00e9 \"q\"\n"})");
  EXPECT_EQ(sorted_pretty(v), R"({
  "alpha": {
    "a": [
      {
        "x": -0.5e3,
        "y": 1
      }
    ],
    "b": 9007199254740993
  },
  "mid": "café \"q\"\n",
  "zeta": 5.0
})");
}

TEST(WriteJsonAtomic, ReplacesTheFileThroughItsTemporaryName) {
  TempDir dir;
  const std::string path = dir.path("sub/deeper/node.json");
  // Neither sub nor sub/deeper exists yet, so the writer has to create the missing folders before
  // it can open its temporary file.
  ASSERT_TRUE(write_json_atomic(path, parsed(R"({"b": 1, "a": 2})")).ok());
  EXPECT_EQ(read_text(path), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  // The second text is shorter than the first: writing over the old bytes in place would leave a
  // tail after "[]".
  ASSERT_TRUE(write_json_atomic(path, parsed("[]")).ok());
  EXPECT_EQ(read_text(path), "[]");
  // The suffix goes after the whole path, so the temporary file lies in the target's own folder
  // and the rename stays within one file system.
  EXPECT_EQ(temporary_path(path), dir.path("sub/deeper/node.json.tmp"));
  EXPECT_EQ(temporary_path("settings.json"), "settings.json.tmp");
  EXPECT_FALSE(std::filesystem::exists(temporary_path(path)));
}

TEST(WriteJsonAtomic, FailuresAreTheSystemsTextAndKeepTheOldFile) {
  TempDir dir;
  write_file(dir.path("blocker"), "x");
  // A regular file stands where the path needs a folder, so the write fails before there is
  // anything to rename.
  const auto under_file = write_json_atomic(dir.path("blocker/node.json"), json::Value::object());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(), "Not a directory");

  // The target is a folder: the rename fails and the temporary file stays.
  std::filesystem::create_directories(dir.path("node.json/inside"));
  const auto onto_dir = write_json_atomic(dir.path("node.json"), json::Value::object());
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error().message(), "Is a directory");
  // The temporary file holds the complete new text, which shows that the content is written out
  // before the rename is tried.
  EXPECT_EQ(read_text(dir.path("node.json.tmp")), "{}");
}

TEST(ReadJsonFile, AnythingButOneJsonValueIsNone) {
  TempDir dir;
  // A file holding null is a value, so the optional is set and contains JSON null; callers must
  // not take that for a missing file. Space around the value is fine, but more text after it, a
  // cut-off object or a byte that is not UTF-8 gives none.
  const std::vector<std::pair<std::string, bool>> cases = {
      {" {\"a\": 1}\n", true}, {"[1, 2]", true}, {"null", true}, {"", false}, {"{\"a\": 1} x", false},
      {"{\"a\":", false},     {"\"\xff\"", false}};
  for (const auto& [text, ok] : cases) {
    write_file(dir.path("f.json"), text);
    EXPECT_EQ(read_json_file(dir.path("f.json")).has_value(), ok) << text;
  }
  EXPECT_FALSE(read_json_file(dir.path("missing.json")));
  // An ordinary open of a FIFO for reading waits for a writer, and this one never gets any, so the
  // kind of file has to be checked first.
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_json_file(dir.path("fifo")));  // refused unread, never blocks
}

TEST(SettingsFile, TheTableOfFiles) {
  // The order is keep_running_bg, prevent_sleep, validator_enabled. Members left out take these
  // values: prevent_sleep alone gives {true, true, false}, and the array [false, true] leaves the
  // third at false. A repeated member counts as bad even when both values agree, and 0 does not
  // pass for false.
  const Settings defaults{true, false, false};
  const std::vector<std::pair<std::string, Settings>> cases = {
      {"", defaults},
      {"not json", defaults},
      {"5", defaults},
      {"\"text\"", defaults},
      {"true", defaults},
      {"null", defaults},
      {R"({"prevent_sleep": true})", {true, true, false}},
      {R"({"keep_running_bg": false, "validator_enabled": true, "other": [1, {"x": null}]})", {false, false, true}},
      // One bad member voids the whole file, the valid ones included.
      {R"({"prevent_sleep": "yes", "validator_enabled": true})", defaults},
      {R"({"validator_enabled": true, "validator_enabled": true})", defaults},
      {R"({"keep_running_bg": null})", defaults},
      {R"({"keep_running_bg": 0})", defaults},
      // The array form: up to three booleans in order.
      {"[false, true]", {false, true, false}},
      {"[false, true, true]", {false, true, true}},
      {"[false, true, true, true]", defaults},
      {"[false, 1]", defaults},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(settings_from_text(text), want) << text;
  TempDir dir;
  EXPECT_EQ(read_settings(dir.path("missing.json")), defaults);
}

// Extra members follow genesis and must bring their own leading comma. The default text is 107
// characters long, and the columns in the error messages below are counted from it, so changing a
// member here shifts them.
std::string profile_text(const std::string& extra_members, const std::string& genesis = "{\"chain_id\": \"c\"}") {
  return R"({"name": "Net", "chain_id": "c", "genesis_hash": "ab", "seed_peers": ["h:1"], "genesis": )" + genesis +
         extra_members + "}";
}

TEST(Profile, RequiredAndOptionalMembers) {
  auto p = read_profile(profile_text(""));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->profile_version, 0u);
  EXPECT_EQ(p->default_p2p_port, 36666);
  EXPECT_EQ(p->default_rpc_port, 9555);
  EXPECT_FALSE(p->faucet_api);
  EXPECT_FALSE(p->reference_api);
  EXPECT_FALSE(p->trusted_checkpoint);
  EXPECT_EQ(p->seed_peers, std::vector<std::string>{"h:1"});

  auto full = read_profile(profile_text(
      R"(, "profile_version": 7, "faucet_api": "https://f", "reference_api": null, "default_p2p_port": 1000,
         "default_rpc_port": 2000, "trusted_checkpoint": {"height": 5, "hash": "aa"}, "unknown": {"any": [1]})"));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->profile_version, 7u);
  EXPECT_EQ(full->faucet_api, "https://f");
  EXPECT_FALSE(full->reference_api);  // null is absent
  EXPECT_EQ(full->default_rpc_port, 2000);
  // The checkpoint is kept as a JSON value and not taken apart; the compact writer leaves its
  // members in the order read, unlike sorted_pretty.
  EXPECT_EQ(json::write(*full->trusted_checkpoint), R"({"height":5,"hash":"aa"})");
}

TEST(Profile, UnusableFilesAndTheirMessages) {
  // Columns count from 1. A wrong number is reported at its last digit: 70000 fills columns 129 to
  // 133. A repeated name is reported just after its closing quote, before its value is looked at,
  // so a null there does not excuse it. A missing member is noticed at the closing brace, column
  // 69.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name": "Net", "chain_id": "c", "genesis_hash": "ab", "genesis": {}})",
       "missing field `seed_peers` at line 1 column 69"},
      {profile_text("", "null"), "invalid type: null, expected any value but null at line 1 column 93"},
      {profile_text(R"(, "name": "again")"), "duplicate field `name` at line 1 column 115"},
      {profile_text(R"(, "default_rpc_port": 70000)"),
       "invalid value: integer `70000`, expected u16 at line 1 column 133"},
      {profile_text(R"(, "profile_version": -1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 129"},
      {profile_text(R"(, "seed_peers": null)"), "duplicate field `seed_peers` at line 1 column 121"},
      {profile_text("") + " []", "trailing characters after the JSON value at line 1 column 109"},
  };
  for (const auto& [text, message] : cases) {
    auto p = read_profile(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().message(), message) << text;
  }
  // Null stands for absence in optional members only; a required text such as the name does not
  // accept it.
  EXPECT_FALSE(read_profile(R"({"name": null, "chain_id": "c", "genesis_hash": "ab", "seed_peers": [], "genesis": 1})").ok());
}

}  // namespace
}  // namespace qvl::desktop
