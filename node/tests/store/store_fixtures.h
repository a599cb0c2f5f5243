// Shared pieces of the store tests: a scratch folder removed afterwards, a
// small chain of blocks whose commits certify each other, and a log sink.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"
#include "types/block.h"
#include "types/commit.h"

namespace qvl::store::testing {

// A fresh folder under the system's temporary folder, removed with its
// content when the value goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvl-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline Address validator(uint8_t i) {
  Address a;
  a.bytes.fill(i);
  a.bytes[0] = 2;
  return a;
}

inline Bytes sig_bytes(uint64_t height, uint8_t signer, size_t len = 64) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(height * 13 + signer * 7 + i);
  return b;
}

inline Hash block_hash_of(uint64_t h) {
  Hash x{};
  for (size_t i = 0; i < 8; ++i) x[i] = static_cast<uint8_t>(h >> (8 * i));
  x[31] = 0xbb;
  return x;
}

// The commit of block h: `signers` validators 1..n, round 0.
inline types::Commit commit_for(uint64_t h, size_t signers = 4) {
  types::Commit c;
  c.height = h;
  c.round = 0;
  c.block_hash = block_hash_of(h);
  for (size_t i = 0; i < signers; ++i) {
    const auto v = static_cast<uint8_t>(i + 1);
    c.sigs.push_back({validator(v), sig_bytes(h, v)});
  }
  return c;
}

// Block h of the chain: its last commit is commit_for(h - 1) (none at 1).
inline types::Block block_at(uint64_t h) {
  types::Block b;
  b.header.chain_id = "quorveler-test";
  b.header.height = h;
  b.header.timestamp_ms = 1'000 * h;
  b.header.proposer = validator(7);
  b.header.validators_hash.fill(0x11);
  b.header.next_validators_hash.fill(0x11);
  if (h > 1) b.last_commit = commit_for(h - 1);
  return b;
}

// Collects the store's log lines.
struct LogLines {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](LogLevel level, const std::string& line) {
      lines.push_back((level == LogLevel::warn ? "WARN " : "LOG ") + line);
    };
  }
};

}  // namespace qvl::store::testing
