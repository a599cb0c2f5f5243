// Runs every golden vector file through the native vector operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST_P(Vectors, EveryLineMatches) {
  std::ifstream in(GetParam());
  ASSERT_TRUE(in) << GetParam();
  std::string line;
  int lineno = 0, checked = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << GetParam() << ":" << lineno << ": needs three fields";
    std::string op = line.substr(0, t1);
    std::string input = line.substr(t1 + 1, t2 - t1 - 1);
    std::string expected = line.substr(t2 + 1);
    EXPECT_EQ(qvl::ops::call_text(op, input), expected) << GetParam().filename() << ":" << lineno << " " << op;
    ++checked;
  }
  EXPECT_GT(checked, 0) << GetParam() << " holds no vectors";
}

INSTANTIATE_TEST_SUITE_P(Files, Vectors, ::testing::ValuesIn(vector_files()),
                         [](const auto& info) {
                           std::string n = info.param.stem().string();
                           for (char& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
