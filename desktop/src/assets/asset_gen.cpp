// qvl_asset_gen: writes the asset table (asset_table.cpp, see table.h) from
// the served tree at build time.
//
//   qvl_asset_gen --out FILE --known-chains FILE --root DIR [--skip NAME]...
//                 [--file KEY=PATH]... [--depfile FILE]
//
// Every regular file below --root is served under its path ("/wallet.html"),
// except dot files and the top-level folders named by --skip (the wallet
// module's sources, the tests); --file adds one more file under KEY (the
// wallet module's build outputs), and a PATH that does not exist fails the
// run: a table without the module would give the app a wallet page that
// never loads (decision 472). `wallet/guard.js` gets the
// known-chains table filled in first, so that the network profile and the
// wallet's table cannot disagree; every hash is taken of the bytes as served.
//
// Each blob is compressed with Brotli at its best quality; identical files
// are stored once. The output's first line is a stamp of everything it was
// made from: when the stamp is unchanged the file is left alone, so that
// nothing is compiled or linked again when a run finds nothing new.
//
// --depfile writes what the run read, as a Makefile rule for the build: every
// file, and every folder it listed, whose time changes when a file is added
// to it, removed or renamed. The build then runs the generator only when one
// of them changed, not at every build.
#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "assets/base64.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "util/hex.h"
#include "util/result.h"

namespace fs = std::filesystem;
using namespace qvl;

namespace {

constexpr std::string_view kGeneratorVersion = "1";
constexpr std::string_view kGuardKey = "/wallet/guard.js";
constexpr std::string_view kChainsMarker = "/* KNOWN_CHAINS: filled in by the asset build */ {}";
// The global hash list's order; any other script follows, by key.
constexpr std::string_view kScriptOrder[] = {
    "/wallet/mobile.js", "/wallet/swap.js", "/wallet/wallet.js", "/wallet/guard.js",
    "/wallet/pkg/wallet_wasm.js", "/explorer.js", "/assets/page-download.js", "/assets/site.js",
    "/assets/page-index.js", "/assets/page-get.js", "/sw.js"};
constexpr size_t kMaxFile = 64u << 20;

struct Args {
  std::string out, known_chains, root, depfile;
  std::set<std::string> skip;
  std::vector<std::pair<std::string, std::string>> files;
};

Result<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error(fmt::format("cannot read {}", p.string()));
  std::ostringstream s;
  s << in.rdbuf();
  if (s.str().size() > kMaxFile) return Error(fmt::format("{} is larger than 64 MiB", p.string()));
  return s.str();
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string hash_source(std::string_view bytes) {
  const Hash h = crypto::sha256(as_bytes(bytes));
  return "'sha256-" + assets::base64(h) + "'";
}

// The known-chains file as the compact JSON that guard.js carries: an object
// from chain id to {"genesis_hash": 64 lowercase hex, "unbonding_ms": a
// positive integer} with the anchor of the chain's first pin where the file
// has it ("genesis_time_ms" with "genesis_validators_hash", and
// "checkpoint": {"height", "hash", "time_ms"}), members as the file has
// them. Any other member is refused: a misspelt anchor must not leave a
// chain without one unnoticed.
Result<std::string> known_chains_js(const std::string& path) {
  QVL_ASSIGN(std::string text, read_all(path));
  auto v = json::parse(text);
  if (!v.ok()) return Error(fmt::format("{}: {}", path, v.error().text()));
  if (!v->is_object() || v->as_object().empty())
    return Error(fmt::format("{}: expected an object of chain ids", path));
  const auto is_hash = [](const json::Value* h) {
    if (!h || !h->is_string()) return false;
    const std::string_view s = h->as_string();
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  // A page reads the numbers as doubles: they must be exact there.
  const auto is_count = [](const json::Value* n) {
    const auto u = n && n->is_number() ? n->as_u64() : std::nullopt;
    return u && *u > 0 && *u <= (uint64_t{1} << 53);
  };
  for (const json::Value::Member& m : v->as_object()) {
    const std::string id(m.name.view());
    const json::Value& c = m.value;
    if (!c.is_object() || !c.find("genesis_hash") || !c.find("unbonding_ms"))
      return Error(fmt::format("{}: {} needs genesis_hash and unbonding_ms", path, id));
    if (!is_hash(c.find("genesis_hash")))
      return Error(fmt::format("{}: the genesis_hash of {} is not 64 lowercase hex characters", path, id));
    if (!is_count(c.find("unbonding_ms")))
      return Error(fmt::format("{}: the unbonding_ms of {} is not a positive safe integer", path, id));
    const json::Value* t = c.find("genesis_time_ms");
    const json::Value* g = c.find("genesis_validators_hash");
    if ((t || g) && !(is_count(t) && is_hash(g)))
      return Error(fmt::format("{}: {} needs genesis_time_ms (a positive safe integer) with genesis_validators_hash "
                               "(64 lowercase hex characters)", path, id));
    if (const json::Value* cp = c.find("checkpoint")) {
      const bool ok = cp->is_object() && cp->as_object().size() == 3 && is_count(cp->find("height")) &&
                      is_hash(cp->find("hash")) && is_count(cp->find("time_ms"));
      if (!ok) return Error(fmt::format("{}: the checkpoint of {} is not {{height, hash, time_ms}}", path, id));
    }
    for (const json::Value::Member& f : c.as_object()) {
      const std::string_view n = f.name.view();
      if (n != "genesis_hash" && n != "unbonding_ms" && n != "genesis_time_ms" && n != "genesis_validators_hash" &&
          n != "checkpoint")
        return Error(fmt::format("{}: {} has an unknown member {}", path, id, n));
    }
  }
  return json::write(*v);
}

// The hash sources of a page's inline scripts (a <script> element without a
// src attribute), in document order.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    const std::string_view tag(lower.data() + at, open_end - at);
    const size_t close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string_view::npos && tag.find("\nsrc=") == std::string_view::npos)
      out.push_back(hash_source(std::string_view(html).substr(open_end + 1, close - open_end - 1)));
    at = close;
  }
  return out;
}

Result<std::string> compress(const std::string& raw, bool text) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return Error("Brotli compression failed");
  out.resize(size);
  return out;
}

bool is_text(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".css", ".svg", ".txt", ".webmanifest", ".json"})
    if (ends_with(key, ext)) return true;
  return false;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (i + 1 >= argc) return Error(fmt::format("{} needs a value", opt));
    const std::string val = argv[++i];
    if (opt == "--out") {
      a.out = val;
    } else if (opt == "--known-chains") {
      a.known_chains = val;
    } else if (opt == "--root") {
      a.root = val;
    } else if (opt == "--depfile") {
      a.depfile = val;
    } else if (opt == "--skip") {
      a.skip.insert(val);
    } else if (opt == "--file") {
      const size_t eq = val.find('=');
      if (eq == std::string::npos || val[0] != '/') return Error("--file takes /KEY=PATH");
      a.files.emplace_back(val.substr(0, eq), val.substr(eq + 1));
    } else {
      return Error(fmt::format("unknown option {}", opt));
    }
  }
  if (a.out.empty() || a.root.empty() || a.known_chains.empty())
    return Error("usage: qvl_asset_gen --out FILE --known-chains FILE --root DIR [--skip NAME]... "
                 "[--file /KEY=PATH]... [--depfile FILE]");
  return a;
}

// key -> served bytes; `read` gets every file read and folder listed.
Result<std::map<std::string, std::string>> collect(const Args& a, std::vector<std::string>& read) {
  std::map<std::string, std::string> files;
  read.push_back(a.root);
  std::error_code ec;
  fs::recursive_directory_iterator it(a.root, fs::directory_options::none, ec), end;
  if (ec) return Error(fmt::format("cannot list {}: {}", a.root, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Error(fmt::format("cannot list {}: {}", a.root, ec.message()));
    const fs::path rel = it->path().lexically_relative(a.root);
    const std::string name = it->path().filename().string();
    const bool skipped = name.starts_with(".") || (it.depth() == 0 && a.skip.contains(name));
    if (skipped) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) read.push_back(it->path().string());
    if (!it->is_regular_file()) continue;
    QVL_ASSIGN(std::string bytes, read_all(it->path()));
    files["/" + rel.generic_string()] = std::move(bytes);
    read.push_back(it->path().string());
  }
  for (const auto& [key, path] : a.files) {
    if (!fs::exists(path))
      return Error(fmt::format("cannot serve {}: {} does not exist. It is the wallet module's, which the "
                               "WebAssembly tree builds: run `make wasm` (or `make build`, which runs it), "
                               "then build this tree again",
                               key, path));
    QVL_ASSIGN(std::string bytes, read_all(path));
    files[key] = std::move(bytes);
    read.push_back(path);
  }
  return files;
}

// A path as a Makefile rule's prerequisite (the build tool's reading of one).
std::string make_escaped(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

Status write_depfile(const Args& a, const std::vector<std::string>& read) {
  std::string rule = make_escaped(a.out) + ":";
  for (const std::string& p : read) rule += " \\\n  " + make_escaped(p);
  std::ofstream f(a.depfile, std::ios::binary | std::ios::trunc);
  f << rule << "\n";
  if (!f.flush()) return Error(fmt::format("cannot write {}", a.depfile));
  return {};
}

Status write_table(const Args& a, std::map<std::string, std::string> files) {
  QVL_ASSIGN(std::string chains, known_chains_js(a.known_chains));
  if (auto g = files.find(std::string(kGuardKey)); g != files.end()) {
    std::string& js = g->second;
    const size_t at = js.find(kChainsMarker);
    if (at == std::string::npos || js.find(kChainsMarker, at + 1) != std::string::npos)
      return Error(fmt::format("{} must hold the marker `{}` exactly once", kGuardKey, kChainsMarker));
    js.replace(at, kChainsMarker.size(), chains);
  }

  // The stamp: the generator, and every key with the hash of its bytes.
  std::string stamp_input(kGeneratorVersion);
  for (const auto& [key, bytes] : files)
    stamp_input += fmt::format("\n{} {}", key, hex::encode(crypto::sha256(as_bytes(bytes))));
  const std::string stamp =
      fmt::format("// asset table {}", hex::encode(crypto::sha256(as_bytes(stamp_input))));
  if (std::ifstream old(a.out); old) {
    std::string first;
    std::getline(old, first);
    if (first == stamp) return {};
  }

  // Blobs by content: identical files share one.
  std::map<std::string, uint32_t> blob_of;  // content sha256 hex -> index
  std::vector<const std::string*> blobs;
  std::vector<std::pair<std::string, uint32_t>> entries;
  for (const auto& [key, bytes] : files) {
    const std::string h = hex::encode(crypto::sha256(as_bytes(bytes)));
    auto [pos, added] = blob_of.emplace(h, static_cast<uint32_t>(blobs.size()));
    if (added) blobs.push_back(&bytes);
    entries.emplace_back(key, pos->second);
  }

  std::vector<std::string> scripts;
  std::set<std::string> listed;
  for (std::string_view k : kScriptOrder)
    if (auto f = files.find(std::string(k)); f != files.end()) {
      scripts.push_back(hash_source(f->second));
      listed.insert(f->first);
    }
  for (const auto& [key, bytes] : files)
    if (ends_with(key, ".js") && !listed.contains(key)) scripts.push_back(hash_source(bytes));

  std::string out = stamp + "\n// Generated by qvl_asset_gen from the served tree: do not edit.\n";
  out += "#include \"assets/table.h\"\n\nnamespace qvl::assets::table {\n\nnamespace {\n";
  std::vector<size_t> compressed_sizes;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const std::string* raw = blobs[i];
    std::string key_of_blob;
    for (const auto& [k, b] : entries)
      if (b == i) key_of_blob = k;
    QVL_ASSIGN(std::string packed, compress(*raw, is_text(key_of_blob)));
    compressed_sizes.push_back(packed.size());
    out += fmt::format("// {}\nconst unsigned char b{}[] = {{", key_of_blob, i);
    for (size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) out += "\n";
      out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(packed[j])));
    }
    out += "};\n";
  }
  out += "}  // namespace\n\nconst Blob kBlobs[] = {\n";
  for (size_t i = 0; i < blobs.size(); ++i)
    out += fmt::format("    {{b{}, {}, {}}},\n", i, compressed_sizes[i], blobs[i]->size());
  out += fmt::format("}};\nconst size_t kBlobCount = {};\n\nconst Entry kEntries[] = {{\n", blobs.size());
  for (const auto& [key, blob] : entries) out += fmt::format("    {{{}, {}}},\n", cpp_string(key), blob);
  out += fmt::format("}};\nconst size_t kEntryCount = {};\n\nconst std::string_view kScriptHashes[] = {{\n",
                     entries.size());
  for (const std::string& s : scripts) out += fmt::format("    {},\n", cpp_string(s));
  if (scripts.empty()) out += "    {},\n";
  out += fmt::format("}};\nconst size_t kScriptHashCount = {};\n\nconst PageHashes kPageHashes[] = {{\n",
                     scripts.size());
  size_t pages = 0;
  for (const auto& [key, bytes] : files) {
    if (!ends_with(key, ".html")) continue;
    std::string sources;
    for (const std::string& h : inline_script_hashes(bytes)) sources += (sources.empty() ? "" : " ") + h;
    out += fmt::format("    {{{}, {}}},\n", cpp_string(key), cpp_string(sources));
    ++pages;
  }
  if (pages == 0) out += "    {},\n";
  out += fmt::format("}};\nconst size_t kPageCount = {};\n\n}}  // namespace qvl::assets::table\n", pages);

  const std::string tmp = a.out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out;
    if (!f.flush()) return Error(fmt::format("cannot write {}", tmp));
  }
  std::error_code ec;
  fs::rename(tmp, a.out, ec);
  if (ec) return Error(fmt::format("cannot write {}: {}", a.out, ec.message()));
  size_t raw_total = 0, packed_total = 0;
  for (size_t i = 0; i < blobs.size(); ++i) {
    raw_total += blobs[i]->size();
    packed_total += compressed_sizes[i];
  }
  fmt::print("asset table: {} keys, {} blobs, {} scripts hashed, {} bytes stored for {}\n", entries.size(),
             blobs.size(), scripts.size(), packed_total, raw_total);
  return {};
}

Status run(const Args& a) {
  std::vector<std::string> read;
  QVL_ASSIGN(auto files, collect(a, read));
  read.push_back(a.known_chains);
  QVL_TRY(write_table(a, std::move(files)));
  return a.depfile.empty() ? Status() : write_depfile(a, read);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  Status s = args.ok() ? run(*args) : Status(args.error());
  if (!s.ok()) {
    fmt::print(stderr, "qvl_asset_gen: {}\n", s.error().message());
    return 1;
  }
  return 0;
}
