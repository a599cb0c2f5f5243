// Runs every golden vector file through the native vector operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ops.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> vector_files() {
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(fs::path(QVL_SOURCE_DIR) / "node/tests/vectors"))
    if (e.path().extension() == ".tsv") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class Vectors : public ::testing::TestWithParam<fs::path> {};

// A file whose operations are not all built yet is skipped whole, naming
// the missing ones, so that vectors from the oracles can land before the
// code that answers them; a skip is reported, never counted as a pass.
TEST_P(Vectors, EveryLineMatches) {
  std::ifstream in(GetParam());
  ASSERT_TRUE(in) << GetParam();
  struct Line {
    int no;
    std::string op, input, expected;
  };
  std::vector<Line> lines;
  std::set<std::string> missing;
  std::string text;
  for (int no = 1; std::getline(in, text); ++no) {
    if (text.empty() || text[0] == '#') continue;
    auto t1 = text.find('\t');
    auto t2 = t1 == std::string::npos ? t1 : text.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << GetParam() << ":" << no << ": needs three fields";
    Line l{no, text.substr(0, t1), text.substr(t1 + 1, t2 - t1 - 1), text.substr(t2 + 1)};
    if (!qvl::ops::all().contains(l.op)) missing.insert(l.op);
    lines.push_back(std::move(l));
  }
  ASSERT_FALSE(lines.empty()) << GetParam() << " holds no vectors";
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += " " + m;
    GTEST_SKIP() << "operations not built yet:" << names;
  }
  for (const auto& l : lines)
    EXPECT_EQ(qvl::ops::call_text(l.op, l.input), l.expected)
        << GetParam().filename() << ":" << l.no << " " << l.op;
}

INSTANTIATE_TEST_SUITE_P(Files, Vectors, ::testing::ValuesIn(vector_files()), [](const auto& info) {
  std::string n = info.param.stem().string();
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
