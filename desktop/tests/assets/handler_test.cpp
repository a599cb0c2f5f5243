// The asset table as the window and the web server answer from it: the
// fallbacks, the shared blobs, the content types, and the content policy
// whose hash sources are exactly the served scripts' SHA-256.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "assets/assets.h"
#include "assets/base64.h"
#include "assets/handler.h"
#include "assets/policy.h"
#include "crypto/sha256.h"
#include "json/json.h"

namespace qvl::assets {
namespace {

// Takes the first header whose name matches exactly, case included. A missing header and an empty
// value both come back as "", which is how the tests below check that an answer carries no policy.
std::string header(const Answer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return {};
}

// The length test has to come first: with a tail longer than s the subtraction would wrap around,
// and substr would throw for a start past the end.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as "", so a
// caller that needs to tell the two apart checks that it exists first.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The upper bound for the policy test: a served .js key that is not listed here fails it, while a
// listed script may be absent from the table. A new script needs its entry here and a new count in
// that test.
const std::set<std::string> kScripts = {
    "/wallet/mobile.js", "/wallet/swap.js", "/wallet/wallet.js", "/wallet/guard.js", "/wallet/pkg/wallet_wasm.js",
    "/explorer.js", "/assets/page-download.js", "/assets/site.js", "/assets/page-index.js", "/assets/page-get.js",
    "/sw.js"};

TEST(Handler, FallbacksForPagesAnd404ForEverythingElse) {
  struct Case {
    std::string path;
    bool navigation;
    unsigned status;
    std::string key;
  };
  const Case cases[] = {
      {"", true, 200, "/index.html"},
      {"/", true, 200, "/index.html"},
      {"/", false, 200, "/index.html"},
      {"/wallet", true, 200, "/wallet.html"},
      {"wallet.html", true, 200, "/wallet.html"},
      {"/no/such/page", true, 200, "/index.html"},
      {"/assets/site.js", false, 200, "/assets/site.js"},
      // A script that asks for a missing data file gets no page as a success.
      {"/downloads/SHA256SUMS", false, 404, ""},
      {"/missing.json", false, 404, ""},
      {"/wallet", false, 404, ""},
      {"/wallet.html/", false, 404, ""},
  };
  // Only a page load falls back to a page: "/wallet" gives /wallet.html when navigation is true
  // and 404 when it is false. The root is the exception, giving /index.html both ways.
  for (const Case& c : cases) {
    const Answer a = answer(c.path, c.navigation);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.key, c.key) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(header(a, "Content-Security-Policy"), "") << c.path;
    }
  }
  EXPECT_EQ(answer("/wallet", true).body, lookup("/wallet.html")->bytes);
}

// The last argument decides only when the first two are empty: "text/html" counts for nothing
// beside "cors" and "empty", but makes a page load on its own.
TEST(Handler, NavigationIsWhatTheBrowserSays) {
  EXPECT_TRUE(is_navigation("navigate", "document", "*/*"));
  EXPECT_TRUE(is_navigation("", "iframe", ""));
  EXPECT_FALSE(is_navigation("cors", "empty", "text/html"));  // a fetch that asks for HTML is no page load
  EXPECT_FALSE(is_navigation("no-cors", "script", "*/*"));
  EXPECT_TRUE(is_navigation("", "", "text/html,application/xhtml+xml"));
  EXPECT_FALSE(is_navigation("", "", "*/*"));
}

TEST(Table, ContentTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/wallet.html", "text/html; charset=utf-8"},
      {"/wallet/wallet.js", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
      {"/icons/icon-192.png", "image/png"},
      {"/wallet/pkg/wallet_wasm_bg.wasm", "application/wasm"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/assets/brand/logo-outline.txt", "text/plain; charset=utf-8"},
      {"/x.bin", "application/octet-stream"},
  };
  for (auto [key, type] : cases) EXPECT_EQ(content_type(key), type) << key;
  // Pins the order too: the content type must be the first header of every answer.
  for (std::string_view key : keys()) EXPECT_EQ(answer(key, false).headers.front().second, content_type(key)) << key;
}

TEST(Table, IdenticalFilesAreStoredOnce) {
  const std::pair<std::string_view, std::string_view> shared[] = {
      {"/favicon.svg", "/assets/brand/logo-b.svg"},
      {"/icons/icon-512.png", "/assets/brand/icon-512-b.png"},
      {"/icons/icon-512.png", "/assets/brand/preview-b.png"},
  };
  for (auto [a, b] : shared) {
    // Stops the test here if a key is absent, since the lines below dereference what lookup
    // returns.
    ASSERT_TRUE(contains(a) && contains(b)) << a << " " << b;
    EXPECT_TRUE(same_blob(a, b)) << a << " " << b;
    EXPECT_EQ(lookup(a)->bytes, lookup(b)->bytes);
    EXPECT_EQ(lookup(a)->bytes, *decompress(b));
  }
  // The opposite case, so that a same_blob that returned true for everything would fail.
  EXPECT_FALSE(same_blob("/wallet.html", "/index.html"));
}

// Every file of the served tree is served as it is, except guard.js, which
// carries the known chains the table was built with.
TEST(Table, ServesTheTreeAsItIs) {
  const std::filesystem::path web = std::filesystem::path(QVL_SOURCE_DIR) / "desktop/web";
  size_t checked = 0;
  for (std::string_view key : keys()) {
    // The wallet module's files are built outside desktop/web, so there is nothing in that tree to
    // compare them with.
    if (key.starts_with("/wallet/pkg/") || key == "/wallet/guard.js") continue;
    // The leading slash has to go: joining a path with an absolute one drops the left side, and
    // "/index.html" would be looked for at the root of the disk.
    const std::filesystem::path file = web / std::string(key.substr(1));
    ASSERT_TRUE(std::filesystem::exists(file)) << key;
    EXPECT_EQ(lookup(key)->bytes, read(file)) << key;
    ++checked;
  }
  // Without this, an empty table would pass, as the loop would compare nothing.
  EXPECT_GT(checked, 20u);
  EXPECT_FALSE(contains("/test/package.json"));
  EXPECT_FALSE(contains("/wallet_module/CMakeLists.txt"));

  auto chains = json::parse(read(QVL_KNOWN_CHAINS_FILE));
  ASSERT_TRUE(chains.ok());
  const std::string guard(lookup("/wallet/guard.js")->bytes);
  // The chains are parsed and written again, so the spacing of the source file does not matter to
  // the comparison.
  EXPECT_NE(guard.find("freezeChains(" + json::write(*chains) + ")"), std::string::npos);
  EXPECT_EQ(guard.find("filled in by the asset build"), std::string::npos);
}

TEST(Policy, ScriptSrcHoldsExactlyTheServedScriptsHashes) {
  std::set<std::string> served;
  for (std::string_view key : keys()) {
    if (!ends_with(key, ".js")) continue;
    EXPECT_TRUE(kScripts.contains(std::string(key))) << key << " is no script the policy names";
    const std::string bytes(lookup(key)->bytes);
    // A set, so two scripts with the same bytes count as one hash.
    served.insert("'sha256-" + base64(crypto::sha256(as_bytes(bytes))) + "'");
  }
  ASSERT_GE(served.size(), 4u);
  size_t pages = 0;
  for (std::string_view key : keys()) {
    if (!ends_with(key, ".html")) continue;
    ++pages;
    const std::string csp = header(answer(key, true), "Content-Security-Policy");
    ASSERT_EQ(csp, window_policy(key));
    const size_t at = csp.find("script-src ");
    // Cuts out this directive alone, up to its semicolon, so that sources of other directives are
    // not counted.
    const std::string script_src = csp.substr(at, csp.find(';', at) - at);
    std::istringstream words(script_src);
    std::string w;
    // A vector keeps repeats: the set comparison below would hide a hash listed twice, and the
    // size comparison after it shows it.
    std::vector<std::string> hashes;
    while (words >> w)
      if (w.starts_with("'sha256-")) hashes.push_back(w);
    EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), served) << key;
    EXPECT_EQ(hashes.size(), served.size()) << key;
    // An inline script would need a hash of its own in the page's policy, beyond those of the
    // served files.
    EXPECT_TRUE(page_hash_sources(key).empty()) << key << " has an inline script";
    EXPECT_TRUE(script_src.starts_with("script-src 'self' 'wasm-unsafe-eval' 'sha256-")) << script_src;
  }
  EXPECT_GE(pages, 2u);
  // Once every script of the front end is in the tree, there are eleven.
  if (served.size() == kScripts.size()) {
    EXPECT_EQ(script_hash_sources().size(), 11u);
  }
  EXPECT_EQ(header(answer("/assets/site.js", false), "Content-Security-Policy"), "");
}

// The text is pinned on both sides of the script hashes, which change with the scripts: ten
// directives start before them and two follow, which makes the twelve.
TEST(Policy, DirectivesInOrderWithNoOutsideOrigin) {
  const std::string p = window_policy("/wallet.html");
  std::vector<std::string> names;
  for (const Directive& d : window_directives()) names.emplace_back(d.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 12u);
  EXPECT_TRUE(p.starts_with("base-uri 'none'; connect-src 'self' qvl-ipc: qvl-ipc://localhost http://127.0.0.1:* "
                            "http://localhost:*; default-src 'self'; font-src 'self' data:; form-action 'none'; "
                            "frame-ancestors 'none'; frame-src 'none'; img-src 'self' data: blob:; object-src 'none'; "
                            "script-src 'self' 'wasm-unsafe-eval' 'sha256-"))
      << p;
  EXPECT_TRUE(ends_with(p, "; style-src 'self' 'unsafe-inline'; worker-src 'self'")) << p;
  EXPECT_EQ(p.find("https:"), std::string::npos);
}

// The inputs cover each padding case: one byte left over ends in "==", two in "=", none without
// padding. For "f", 01100110 splits into 011001 (Z) and 10 filled up to 100000 (g), giving "Zg==".
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> v[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                             {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                             {"foobar", "Zm9vYmFy"}};
  for (auto [in, out] : v) EXPECT_EQ(base64(as_bytes(in)), out);
}

}  // namespace
}  // namespace qvl::assets
