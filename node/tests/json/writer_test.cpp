// The value type and the writers: layouts, escaping, sorted output.
#include <gtest/gtest.h>

#include "json/json.h"
#include "sample.h"
#include "util/fault.h"

namespace {

using namespace qvl;
using json::Layout;
using json::Value;

// A failed parse is recorded as a test failure and gives a null value, so the calling test goes on
// without touching an empty result.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error().text();
  return v.ok() ? *v : Value();
}

TEST(Value, CopiesDeeplyAndMovesCheaply) {
  Value v = parsed(R"({"a":[1,"x",{"b":null}],"c":true})");
  Value copy = v;
  EXPECT_EQ(copy, v);
  // Changes an element two levels down in the copy. The original must still hold "x" there, so the
  // levels aren't shared.
  copy.as_object()[0].value.as_array()[1] = Value("y");
  EXPECT_NE(copy, v);
  EXPECT_EQ(v.as_object()[0].value.as_array()[1].as_string(), "x");
  Value moved = std::move(copy);
  // A value that was moved from is left as null, which the class promises beyond what the language
  // requires.
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(moved.as_object()[0].value.as_array()[1].as_string(), "y");
  // Assigning a part of a value to the value itself.
  moved = std::move(moved.as_object()[0].value);
  EXPECT_EQ(json::write(moved), R"([1,"y",{"b":null}])");
  // Copies from inside the value being overwritten, so the part has to be taken before the old
  // array is released. Index 2 is the object with b.
  moved = moved.as_array()[2];
  EXPECT_EQ(json::write(moved), R"({"b":null})");
}

TEST(Value, BuildsAndComparesByKindAndText) {
  Value o = Value::object();
  o.add("n", uint64_t{18446744073709551615u});
  o.add("i", int64_t{-5});
  o.add("u", kU128Max);
  o.add("s", "text");
  // add returns a reference to the value stored in the object, so the pushes below show up in the
  // text of o.
  Value& a = o.add("a", Value::array());
  a.push(true);
  a.push(nullptr);
  EXPECT_EQ(
      json::write(o),
      R"({"n":18446744073709551615,"i":-5,"u":340282366920938463463374607431768211455,"s":"text","a":[true,null]})");
  // Numbers are compared by their text, so 1 and 1.0 differ although they are numerically equal.
  EXPECT_NE(Value::number("1"), Value::number("1.0"));
  EXPECT_NE(Value(1), Value("1"));
  // Asking for the wrong kind throws, and so does building a number from text that JSON doesn't
  // allow, such as a leading zero.
  EXPECT_THROW(o.as_array(), InternalFault);
  EXPECT_THROW(Value::number("01"), InternalFault);
  EXPECT_EQ(o.find("missing"), nullptr);
  // find gives null both for a name that isn't there and for a value that isn't an object, so
  // callers need no kind check first.
  EXPECT_EQ(Value(1).find("n"), nullptr);
}

// Slash and DEL pass through as they are, and so does valid UTF-8. Bytes ED A0 80 would encode a
// surrogate, which UTF-8 forbids, so they give three replacement characters, one for each byte.
// The row with a zero byte passes its length, since the literal would otherwise end there.
TEST(Writer, EscapesStringsByOneRule) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9\xF0\x9D\x84\x9E", "\"\xC3\xA9\xF0\x9D\x84\x9E\""},
      // Not UTF-8: each offending byte becomes U+FFFD, so output stays JSON.
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string(20, 'x') + "\n" + std::string(20, 'y'),
       "\"" + std::string(20, 'x') + "\\n" + std::string(20, 'y') + "\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Whatever bytes went in, the result has to be valid JSON.
    EXPECT_TRUE(json::parse(out).ok()) << out;
  }
}

TEST(Writer, PrettyUsesTwoSpacesOneItemPerLine) {
  Value v = parsed(R"({"a":1,"b":[],"c":{},"d":[1,{"e":"f"}],"g":{"h":null}})");
  EXPECT_EQ(json::write(v, Layout::pretty),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": \"f\"\n"
            "    }\n"
            "  ],\n"
            "  \"g\": {\n"
            "    \"h\": null\n"
            "  }\n"
            "}");
  // Empty containers stay on one line at the top level too, and no newline is added at the end.
  EXPECT_EQ(json::write(parsed("[]"), Layout::pretty), "[]");
  EXPECT_EQ(json::write(parsed("5"), Layout::pretty), "5");
}

// Names are compared as bytes, not as numbers or letters: "10" comes before "9", uppercase B
// before lowercase a, and é last because its first byte is C3. The repeated `a` keeps both members
// in their original order.
TEST(Writer, SortedOutputOrdersMembersByteWiseAtEveryDepth) {
  Value v =
      parsed(R"({"type":"x","b":{"z":1,"a":[{"d":1,"c":2}]},"B":0,"\u00e9":1,"10":1,"9":2,"a":1,"a":2})");
  EXPECT_EQ(json::write_sorted(v),
            R"({"10":1,"9":2,"B":0,"a":1,"a":2,"b":{"a":[{"c":2,"d":1}],"z":1},"type":"x","é":1})");
  EXPECT_EQ(json::write_sorted(v, Layout::pretty).substr(0, 14), "{\n  \"10\": 1,\n ");
  // Declaration order is kept by the plain writer.
  EXPECT_EQ(json::write(v).substr(0, 11), R"({"type":"x")");
}

TEST(Writer, ValueOutputMatchesTextOutput) {
  sample::Tx tx;
  tx.chain_id = "c";
  tx.kind = sample::Transfer{{{1, 2, 3, 4}}, 5};
  tx.sponsor = sample::Id{{9, 9, 9, 9}};
  tx.pubkey = {1, 2};
  Value v = json::to_value(tx);
  // Going through a Value must give the same text as writing the record directly, so the two ways
  // can't drift apart.
  EXPECT_EQ(json::write(v), json::to_text(tx));
  EXPECT_EQ(
      json::write_sorted(v),
      R"({"alg":"ml-dsa44","chain_id":"c","from":"00000000","kind":{"amount":5,"to":"01020304","type":"transfer"},)"
      R"("nonce":0,"pubkey":"0102","sig":"","sponsor":"09090909","version":1})");
  EXPECT_EQ(json::write(json::to_value(tx), Layout::pretty), json::to_pretty(tx));
}

TEST(Writer, WritesIntegersInFull) {
  sample::Holdings h;
  // The largest u128 and the smallest i64 don't fit a double exactly, so any detour through
  // floating point would change their digits.
  h.supply = kU128Max;
  h.delta = INT64_MIN;
  h.flags = 255;
  std::string text = json::to_text(h);
  EXPECT_NE(
      text.find(
          R"("supply":340282366920938463463374607431768211455,"delta":-9223372036854775808,"flags":255)"),
      std::string::npos)
      << text;
}

}  // namespace
