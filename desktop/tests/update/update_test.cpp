// The update check and the download against a loopback server that serves
// a signed release and its files, with signers of the test's own: the
// switched-off check of the built-in empty list (no request at all), the
// version comparison, what a release must be to count, and a download that
// is saved only whole and matching, up to the size bound and not a byte
// over it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/desktop_support.h"
#include "crypto/keypair.h"
#include "desktop/src/update/update.h"
#include "main/test_server.h"
#include "json/json.h"

namespace qvl::desktop {
namespace {

using testing::TestPlatform;
using testkit::read_text;
using testkit::TempDir;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// GET of a path answers its text, or a run of zero bytes of any length
// (streamed, so a 512 MiB body costs the server nothing), or 404 with a
// JSON error.
class DownloadServer {
 public:
  std::string url() const { return server_.url(); }
  int requests() { return static_cast<int>(server_.requests().size()); }
  void set_text(const std::string& path, std::string text) {
    std::lock_guard lock(mu_);
    files_[path] = cli::testing::reply(200, std::move(text));
  }
  void set_zeros(const std::string& path, size_t n) {
    std::lock_guard lock(mu_);
    files_[path].zeros = n;
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }

 private:
  std::mutex mu_;
  std::map<std::string, cli::testing::Reply> files_;
  cli::testing::TestServer server_{[this](const cli::testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    auto it = files_.find(r.target);
    return it == files_.end() ? cli::testing::reply(404, R"({"error": "not found"})") : it->second;
  }};
};

// Signers of the test's own, a release signed by some of them, served with
// its files from a loopback server; HOME with a Downloads folder.
struct Fixture {
  Fixture() {
    for (int i = 0; i < 3; ++i) keys.push_back(KeyPair::generate(Alg::MlDsa44).value());
    for (const KeyPair& k : keys) source.signers.push_back(k.address().to_bech32("tqvlr"));
    source.download_base = server.url() + "/downloads/";
    std::filesystem::create_directories(dir.path("home/Downloads"));
    platform.set_env("HOME", dir.path("home"));
  }
  // Serves `r` signed by the first `signers` keys.
  void publish(const release::Release& r, size_t signers = 2) {
    release::SignedRelease s{r, {}};
    for (size_t i = 0; i < signers; ++i) s.sigs.push_back(release::sign(keys[i], r).value());
    server.set_text("/downloads/release.json", json::to_pretty(s));
  }
  release::Release release_of(std::string version, std::vector<release::FileHash> files = {}) {
    return release::Release{std::string(kReleaseProduct), std::move(version), std::move(files)};
  }
  std::string downloads() const { return dir.path("home/Downloads"); }

  TempDir dir;
  TestPlatform platform;
  DownloadServer server;
  std::vector<KeyPair> keys;
  UpdateSource source;
};

std::string text(const json::Value& v) { return json::write(v); }

// What `xdg-user-dir DOWNLOAD` prints with this home and config folder.
std::string xdg_user_dir(const std::string& home, const std::string& config) {
  const std::string command =
      fmt::format("env -i HOME='{}' XDG_CONFIG_HOME='{}' PATH=/usr/bin:/bin xdg-user-dir DOWNLOAD", home, config);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "popen failed";
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  const int status = ::pclose(out);
  if (status != 0) return fmt::format("xdg-user-dir failed ({}): is xdg-user-dirs installed?", status);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(UpdateDownload, TheDownloadFolderIsTheOneTheUserDirsFileNames) {
  TempDir dir;
  const std::string home = dir.path("home");
  const std::string config = dir.path("config");
  const std::string elsewhere = dir.path("elsewhere with space");
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::create_directories(config);
  TestPlatform platform;
  platform.set_env("HOME", home);
  platform.set_env("XDG_CONFIG_HOME", config);
  struct Case {
    const char* what;
    std::string file;      // user-dirs.dirs
    std::string expected;  // downloads_dir's answer
    bool as_xdg_user_dir;  // xdg-user-dir prints the same
  };
  const std::vector<Case> cases = {
      {"under $HOME", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n",
       home + "/T\u00e9l\u00e9chargements", true},
      {"an absolute path", "XDG_DOWNLOAD_DIR=\"" + elsewhere + "\"\n", elsewhere, true},
      {"the last line counts", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOWNLOAD_DIR=\"$HOME/Later\"\n",
       home + "/Later", true},
      {"shell escapes", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n", home + "/a \"b\" $c", true},
      {"a commented line", "# XDG_DOWNLOAD_DIR=\"$HOME/Later\"\n", home + "/Downloads", false},
      {"a folder that is not there", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", home + "/Downloads", false},
      {"a relative path", "XDG_DOWNLOAD_DIR=\"Later\"\n", home + "/Downloads", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected != home + "/Downloads") std::filesystem::create_directories(c.expected);
    testing::write_file(config + "/user-dirs.dirs", c.file);
    EXPECT_EQ(downloads_dir(platform), c.expected);
    if (c.as_xdg_user_dir) {
      EXPECT_EQ(xdg_user_dir(home, config), c.expected);
    }
  }

  // Without XDG_CONFIG_HOME the file is looked for in $HOME/.config.
  platform.unset_env("XDG_CONFIG_HOME");
  std::filesystem::create_directories(home + "/.config");
  testing::write_file(home + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Later\"\n");
  EXPECT_EQ(downloads_dir(platform), home + "/Later");
  // No file: ~/Downloads, and nothing without it.
  std::filesystem::remove(home + "/.config/user-dirs.dirs");
  EXPECT_EQ(downloads_dir(platform), home + "/Downloads");
  std::filesystem::remove(home + "/Downloads");
  EXPECT_EQ(downloads_dir(platform), std::nullopt);
}

TEST(ParseVersion, Pieces) {
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"0.1.0", {0, 1, 0}},      {"1 . 2", {1, 2}},        {"1.2-beta", {1, 0}}, {"v1.0", {0, 0}},
      {"", {0}},                 {"+3.4", {3, 4}},         {"0.1.0 ", {0, 1, 0}}, {"0.01.0", {0, 1, 0}},
      {"1..2", {1, 0, 2}},       {"18446744073709551615", {UINT64_MAX}}, {"18446744073709551616", {0}},
      {"-1", {0}},               {"1.\t2\n", {1, 2}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_version(in), out) << in;
}

TEST(UpdateCheck, TheBuiltInEmptyListIsSwitchedOffWithoutAnyRequest) {
  const UpdateSource builtin = builtin_update_source();
  EXPECT_TRUE(builtin.signers.empty());
  EXPECT_EQ(builtin.current_version, "0.1.0");
  const std::string off =
      R"x({"status":"unavailable","current":"0.1.0","reason":"updates are not configured in this build yet (no release signers)"})x";
  EXPECT_EQ(text(check_update(builtin)), off);

  // The same with the base pointed at a server, and with entries that do
  // not read as addresses: not one request.
  Fixture f;
  f.source.signers = {"not an address", "", "tqvlr1qqqq"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(check_update(f.source)), off);
  EXPECT_EQ(download_update(f.source, f.platform, "quorveler-desktop.dmg").error().message(),
            "updates are not configured in this build yet (no release signers)");
  for (const std::string bad : {"", ".hidden", "a/b", "a\\b", "../x", "/etc/passwd"}) {
    EXPECT_EQ(download_update(f.source, f.platform, bad).error().message(), "bad file name") << bad;
    EXPECT_EQ(download_update(builtin, f.platform, bad).error().message(), "bad file name") << bad;
  }
  EXPECT_EQ(f.server.requests(), 0);
}

TEST(UpdateCheck, CurrentOrAvailableByVersion) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.1.0", "current"}, {"0.1.0 ", "current"}, {"0.01.0", "current"}, {"0.1", "current"},
      {"0.0.9", "current"}, {"0.1.0.1", "available"}, {"0.2", "available"}, {"1", "available"}};
  for (const auto& [version, status] : cases) {
    f.publish(f.release_of(version, {{"a.dmg", std::string(64, 'a')}, {"b.zip", std::string(64, 'b')}}));
    const json::Value v = check_update(f.source);
    if (status == "current") {
      EXPECT_EQ(text(v), R"({"status":"current","current":"0.1.0","latest":")" + version + "\"}");
    } else {
      EXPECT_EQ(text(v), R"({"status":"available","current":"0.1.0","version":")" + version +
                             R"(","files":[{"name":"a.dmg","sha256":")" + std::string(64, 'a') +
                             R"("},{"name":"b.zip","sha256":")" + std::string(64, 'b') + "\"}]}");
    }
  }
}

TEST(UpdateCheck, OnlyAReleaseOfThisAppSignedByTheThresholdCounts) {
  Fixture f;
  const auto reason = [&] {
    const json::Value v = check_update(f.source);
    EXPECT_EQ(v.find("status")->as_string(), "unavailable");
    return std::string(v.find("reason")->as_string());
  };
  // One signature where two are needed.
  f.publish(f.release_of("0.2.0"), 1);
  EXPECT_EQ(reason(), "only 1 of the required 2 release signers signed this release");
  // Another product's release.
  release::Release other = f.release_of("0.2.0");
  other.product = "quorveler-node";
  f.publish(other);
  EXPECT_EQ(reason(), "the signed release is for quorveler-node, not for quorveler-desktop");
  // A threshold below two is refused before any request.
  f.publish(f.release_of("0.2.0"));
  const int before = f.server.requests();
  f.source.threshold = 1;
  EXPECT_EQ(reason(), "the release signer threshold is 1; updates need at least 2 signers");
  EXPECT_EQ(f.server.requests(), before);
  f.source.threshold = 4;
  EXPECT_EQ(reason(), "bad signer set threshold");
  f.source.threshold = 2;
  // Signatures of keys not in the list do not count.
  const std::vector<std::string> mine = f.source.signers;
  f.source.signers = {mine[2], KeyPair::generate(Alg::MlDsa44).value().address().to_bech32("tqvlr")};
  EXPECT_EQ(reason(), "only 0 of the required 2 release signers signed this release");
  f.source.signers = mine;
  // A release changed after signing.
  release::SignedRelease s{f.release_of("0.2.0"), {}};
  for (int i = 0; i < 2; ++i) s.sigs.push_back(release::sign(f.keys[i], s.release).value());
  s.release.version = "9.9.9";
  f.server.set_text("/downloads/release.json", json::to_pretty(s));
  EXPECT_EQ(reason(), "only 0 of the required 2 release signers signed this release");
  // Not JSON; not there.
  f.server.set_text("/downloads/release.json", "<html>");
  EXPECT_EQ(reason().rfind("the signed release is unreadable: ", 0), 0u) << reason();
  f.server.remove("/downloads/release.json");
  EXPECT_EQ(reason(), "HTTP 404: not found");
  // Signed properly: counted.
  f.publish(f.release_of("0.2.0"), 3);
  EXPECT_EQ(check_update(f.source).find("status")->as_string(), "available");
}

TEST(UpdateDownload, SavedOnlyWholeAndMatching) {
  Fixture f;
  const std::string body = "the installer's bytes";
  f.server.set_text("/downloads/app.dmg", body);
  f.server.set_text("/downloads/bad.dmg", "tampered bytes");
  f.server.set_text("/downloads/extra.dmg", body);
  f.publish(f.release_of("0.2.0", {{"app.dmg", release::sha256_hex(ByteView(
                                                   reinterpret_cast<const uint8_t*>(body.data()), body.size()))},
                                   {"bad.dmg", release::sha256_hex(ByteView(
                                                   reinterpret_cast<const uint8_t*>(body.data()), body.size()))},
                                   {"gone.dmg", std::string(64, '0')}}));

  // A hash mismatch, a name outside the release, a file the server lacks:
  // refused, and nothing at all in Downloads.
  EXPECT_EQ(download_update(f.source, f.platform, "bad.dmg").error().message(),
            "bad.dmg does not match the signed release: the download is corrupt or has been tampered with");
  EXPECT_EQ(download_update(f.source, f.platform, "extra.dmg").error().message(),
            "extra.dmg is not part of this release");
  EXPECT_EQ(download_update(f.source, f.platform, "gone.dmg").error().message(),
            "The requested URL returned error: 404");
  EXPECT_TRUE(names_in(f.downloads()).empty());

  // Saved, and saved again over an older file of that name.
  testing::write_file(f.downloads() + "/app.dmg", "an older download, longer than the new one");
  auto saved = download_update(f.source, f.platform, "app.dmg");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(*saved, f.downloads() + "/app.dmg");
  EXPECT_EQ(read_text(*saved), body);
  EXPECT_EQ(names_in(f.downloads()), std::vector<std::string>{"app.dmg"});

  // No Downloads folder: a plain file in its place, or no home at all.
  std::filesystem::remove_all(f.downloads());
  testing::write_file(f.downloads(), "");
  EXPECT_EQ(download_update(f.source, f.platform, "app.dmg").error().message(), "no Downloads folder");
  f.platform.unset_env("HOME");
  f.platform.set_env("USERPROFILE", f.dir.path("home"));
  EXPECT_EQ(download_update(f.source, f.platform, "app.dmg").error().message(), "no Downloads folder");
  std::filesystem::remove(f.downloads());
  std::filesystem::create_directories(f.downloads());
  EXPECT_TRUE(download_update(f.source, f.platform, "app.dmg").ok());

  // A release that is not newer than this app is not downloaded.
  f.publish(f.release_of("0.1.0", {{"app.dmg", std::string(64, '0')}}));
  std::filesystem::remove(f.downloads() + "/app.dmg");
  EXPECT_EQ(download_update(f.source, f.platform, "app.dmg").error().message(),
            "the signed release 0.1.0 is not newer than this app (0.1.0)");
  EXPECT_TRUE(names_in(f.downloads()).empty());
}

// The body bound, at a small bound here (the bytes are the same code at
// 512 MiB: `make update-large` runs the real bound).
void check_bound(size_t bound, const std::string& zero_hash) {
  Fixture f;
  f.source.max_download = bound;
  f.server.set_zeros("/downloads/exact.bin", bound);
  f.server.set_zeros("/downloads/over.bin", bound + 1);
  f.publish(f.release_of("0.2.0", {{"exact.bin", zero_hash}, {"over.bin", zero_hash}}));

  EXPECT_EQ(download_update(f.source, f.platform, "over.bin").error().message(), "download is larger than allowed");
  EXPECT_TRUE(names_in(f.downloads()).empty());

  const std::string status = "/proc/self/status";
  testing::write_file("/proc/self/clear_refs", "5");  // the peak resident size starts again from now
  const auto rss_kib = [&] {
    const std::string s = read_text(status);
    const size_t at = s.find("VmHWM:");
    return std::stoull(s.substr(at + 6));
  };
  const uint64_t before = rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto saved = download_update(f.source, f.platform, "exact.bin");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(std::filesystem::file_size(*saved), bound);
  EXPECT_EQ(names_in(f.downloads()), std::vector<std::string>{"exact.bin"});
  const double peak = static_cast<double>(rss_kib() - before) * 1024;
  if (bound >= (size_t{64} << 20)) {
    std::printf("download of %zu bytes: %.2f s; peak resident memory %.3f x the file\n", bound, secs,
                peak / static_cast<double>(bound));
    EXPECT_LE(peak, 1.1 * static_cast<double>(bound));
  }
}

TEST(UpdateDownload, TheBoundIsTakenAndOneByteMoreRefused) {
  // SHA-256 of 1 MiB of zero bytes.
  check_bound(size_t{1} << 20, "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58");
}

TEST(UpdateDownload, TheRealBoundOf512MiB) {
  if (!std::getenv("QVL_LARGE_DOWNLOAD")) GTEST_SKIP() << "make update-large runs it (QVL_LARGE_DOWNLOAD=1)";
  ASSERT_EQ(kMaxDownloadBytes, size_t{536'870'912});
  check_bound(kMaxDownloadBytes, "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767");
}

}  // namespace
}  // namespace qvl::desktop
