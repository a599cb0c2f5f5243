// The strict parser: conformance suite, positions, kinds, limits, exactness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace qvl;
using json::ErrorKind;

// QVL_SHARED_DIR is a macro that the build has to define as the path of the shared test data.
fs::path suite_dir() { return fs::path(QVL_SHARED_DIR) / "vectors/json-test-suite/test_parsing"; }

// Reads in binary mode so that line ends and invalid UTF-8 reach the parser byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Picks the suite's files by the first letter of their names: y must be accepted, n must be
// refused, and i is left to the implementation. A missing directory makes the iterator throw.
std::vector<fs::path> suite_files(char prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(suite_dir()))
    if (e.path().filename().string()[0] == prefix) out.push_back(e.path());
  // Directory iteration has no specified order; sorting makes failures appear in the same sequence
  // on each run.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Conformance, AcceptsEveryYFileAndRewritesItStably) {
  auto files = suite_files('y');
  // Without a lower bound on the count, an empty or partly copied suite would let the loop pass
  // with little or nothing checked.
  ASSERT_GT(files.size(), 90u);
  for (const auto& f : files) {
    auto v = json::parse(read_file(f));
    ASSERT_TRUE(v.ok()) << f.filename() << ": " << v.error().text();
    // Compact and pretty output parse back to the same value.
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
      std::string text = json::write(*v, layout);
      auto again = json::parse(text);
      ASSERT_TRUE(again.ok()) << f.filename() << ": " << text;
      EXPECT_EQ(*again, *v) << f.filename();
      // The first output may differ from the file's own spacing or escapes, but writing the
      // reparsed value must give that output again unchanged.
      EXPECT_EQ(json::write(*again, layout), text) << f.filename();
    }
  }
}

TEST(Conformance, RefusesEveryNFileAsASyntaxError) {
  auto files = suite_files('n');
  ASSERT_GT(files.size(), 180u);
  for (const auto& f : files) {
    auto v = json::parse(read_file(f));
    ASSERT_FALSE(v.ok()) << f.filename() << " was accepted";
    EXPECT_EQ(v.error().kind, ErrorKind::syntax) << f.filename();
    // Lines count from 1, so a 0 here would mean an error that carries no position.
    EXPECT_GE(v.error().line, 1u) << f.filename();
  }
}

// Every implementation-defined case, decided: numbers of any size are JSON
// (kept as text; a record's reader decides on the range), every string that
// is not valid UTF-8 or holds an unpaired surrogate escape is refused, UTF-16
// and a byte order mark are not JSON text, and 500 levels exceed the limit.
TEST(Conformance, DecidesEveryIFile) {
  const std::map<std::string, bool> accepted = {
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", true},
      {"i_number_neg_int_huge_exp.json", true},
      {"i_number_pos_double_huge_exp.json", true},
      {"i_number_real_neg_overflow.json", true},
      {"i_number_real_pos_overflow.json", true},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      {"i_object_key_lone_2nd_surrogate.json", false},
      {"i_string_1st_surrogate_but_2nd_missing.json", false},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},
      {"i_string_incomplete_surrogate_pair.json", false},
      {"i_string_incomplete_surrogates_escape_valid.json", false},
      {"i_string_invalid_lonely_surrogate.json", false},
      {"i_string_invalid_surrogate.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_inverted_surrogates_U+1D11E.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_second_surrogate.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_500_nested_arrays.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  auto files = suite_files('i');
  // Equal counts, together with the lookup of each file below, make the match one to one: a new
  // file needs a decision, and an entry whose file is gone fails here.
  ASSERT_EQ(files.size(), accepted.size());
  for (const auto& f : files) {
    auto it = accepted.find(f.filename().string());
    ASSERT_NE(it, accepted.end()) << f.filename() << " has no decision";
    auto v = json::parse(read_file(f));
    EXPECT_EQ(v.ok(), it->second) << f.filename();
    if (!v.ok()) {
      EXPECT_EQ(v.error().kind, ErrorKind::syntax) << f.filename();
    }
  }
}

TEST(Parser, ReportsSyntaxFailuresAtTheOffendingByte) {
  struct Case {
    // Both strings are built from C literals, so a zero byte written in a row would cut its text
    // short there.
    std::string text, message;
  } cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"   ", "unexpected end of input at line 1 column 4"},
      {"[1,2", "unexpected end of input at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` after a member name at line 1 column 6"},
      {"{1:2}", "expected a member name in quotes at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` after an array element at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` after an object member at line 1 column 8"},
      {"{}\n x", "trailing characters after the JSON value at line 2 column 2"},
      {"[tru]", "invalid literal, expected `true` at line 1 column 5"},
      {"[01]", "invalid number: leading zero at line 1 column 3"},
      {"[1.]", "invalid number: no digit after the decimal point at line 1 column 4"},
      {"[1e+]", "invalid number: no digit in the exponent at line 1 column 5"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[+1]", "expected a JSON value at line 1 column 2"},
      {"[\"a\nb\"]", "control character in a string at line 1 column 4"},
      {"[\"\\x\"]", "invalid escape in a string at line 1 column 4"},
      {"[\"\\u12g4\"]", "invalid \\u escape at line 1 column 7"},
      {"[\"\\ud800\"]", "unpaired surrogate in a \\u escape at line 1 column 3"},
      {"[\"\\udc00\\ud800\"]", "unpaired surrogate in a \\u escape at line 1 column 3"},
      {"[\"\xC3\x28\"]", "invalid UTF-8 in a string at line 1 column 3"},
      {"[\"abc", "unexpected end of input in a string at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "a byte order mark is not allowed at line 1 column 1"},
      {"{\n  \"a\": [\n    1,\n    x\n  ]\n}", "expected a JSON value at line 4 column 5"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().kind, ErrorKind::syntax) << c.text;
    EXPECT_EQ(v.error().text(), c.message) << c.text;
  }
}

// Gives depth opening brackets and as many closing ones: 3 gives [[[]]]. The depth must not be
// negative, because it is converted to an unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parser, AcceptsExactly128LevelsOfNesting) {
  EXPECT_TRUE(json::parse(nested(128)).ok());
  // The error stands at the 129th bracket, the first one past the limit, hence column 129 below.
  auto v = json::parse(nested(129));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, ErrorKind::syntax);
  EXPECT_EQ(v.error().text(), "nesting deeper than 128 levels at line 1 column 129");
  // Far deeper input is refused without recursing into it.
  EXPECT_FALSE(json::parse(std::string(1000000, '[')).ok());
  EXPECT_FALSE(json::parse(std::string(500000, '{') + "\"a\":").ok());
  std::string objects;
  // An opening brace with its member name and colon takes 5 bytes. The 128 permitted levels fill
  // 640 bytes, which puts the refused brace at column 641. Objects and arrays share the same
  // limit.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(json::parse(objects + "1" + std::string(129, '}')).error().text(),
            "nesting deeper than 128 levels at line 1 column 641");
}

TEST(Parser, KeepsNumbersExactAsText) {
  const char* texts[] = {"0",
                         "-0",
                         "18446744073709551615",
                         "18446744073709551616",
                         "340282366920938463463374607431768211455",
                         "-9223372036854775808",
                         "1.5",
                         "1E400",
                         "-1e-400",
                         "123456789012345678901234567890123456789012345"};
  for (const char* t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v.ok()) << t;
    // The text must come back exactly, including the capital E of 1E400 and the sign of -0, so a
    // detour through a floating-point type would fail here.
    EXPECT_EQ(v->number_text(), t);
    EXPECT_EQ(json::write(*v), t);
  }
  EXPECT_EQ(json::parse("18446744073709551615")->as_u64(), UINT64_MAX);
  // One above the largest 64-bit value still parses; only the conversion refuses it, with nullopt
  // and not a wrapped 0.
  EXPECT_EQ(json::parse("18446744073709551616")->as_u64(), std::nullopt);
  EXPECT_EQ(json::parse("340282366920938463463374607431768211455")->as_u128(), kU128Max);
  EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), INT64_MIN);
  // The unsigned reading refuses the minus sign even though the value is zero, while the signed
  // reading below gives 0.
  EXPECT_EQ(json::parse("-0")->as_u64(), std::nullopt);
  EXPECT_EQ(json::parse("-0")->as_i64(), 0);
  // A fraction part rules out the integer reading even when the value is whole.
  EXPECT_EQ(json::parse("1.0")->as_u64(), std::nullopt);
}

TEST(Parser, DecodesEscapesToUtf8) {
  auto v = json::parse(R"(["\u00e9\ud834\udd1e\u0000\"\\\/\b\f\n\r\t", "\u20AC"])");
  ASSERT_TRUE(v.ok()) << v.error().text();
  // The length is given because the text holds a zero byte, where a plain literal would end. It is
  // 2 bytes for U+00E9, 4 for the pair and 9 for the single-byte escapes.
  EXPECT_EQ(v->as_array()[0].as_string(), std::string("\xC3\xA9\xF0\x9D\x84\x9E\0\"\\/\b\f\n\r\t", 15));
  EXPECT_EQ(v->as_array()[1].as_string(), "\xE2\x82\xAC");
}

TEST(Parser, AcceptsWhiteSpaceAroundTheValueOnly) {
  EXPECT_TRUE(json::parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ").ok());
  EXPECT_FALSE(json::parse("{}{}").ok());
  EXPECT_FALSE(json::parse("1 2").ok());
  // JSON allows only space, tab, line feed and carriage return, so a form feed is refused here and
  // a UTF-8 no-break space below. A check based on the C library's isspace would let the form feed
  // in.
  EXPECT_FALSE(json::parse("{}\f").ok());
  EXPECT_FALSE(json::parse("{}\xC2\xA0").ok());
}

TEST(Parser, KeepsMemberOrderAndDuplicates) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].name, "b");
  EXPECT_EQ(o[1].name, "a");
  EXPECT_EQ(o[2].name, "b");
  // With a repeated name, find returns the first member, 1 and not 3. The later one stays
  // reachable through as_object and is still written out.
  EXPECT_EQ(v->find("b")->number_text(), "1");
  EXPECT_EQ(json::write(*v), R"({"b":1,"a":2,"b":3})");
}

}  // namespace
