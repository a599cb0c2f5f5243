// Test folders and loads that must not block.
//
// TempDir is a fresh private folder under the system's temporary folder,
// removed with everything in it when the TempDir goes. load_without_blocking
// runs a load on another thread and, if it has not returned after five
// seconds (a read of a FIFO that has no writer), opens `fifo` for writing so
// that the load ends and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvl::testkit {

// The whole content of a file, or "" when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvl-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  // The names in the folder, so a test sees any temporary file left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// load() on another thread; nullopt (with a test failure) when it blocked.
template <typename Load>
auto load_without_blocking(const std::string& fifo, const std::string& path, Load load)
    -> std::optional<decltype(load())> {
  auto done = std::async(std::launch::async, load);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    (void)done.get();
    ADD_FAILURE() << "load blocked on " << path;
    return std::nullopt;
  }
  return done.get();
}

}  // namespace qvl::testkit
