// The record layer on sample records: forms, presences, messages, readers.
#include <gtest/gtest.h>

#include "sample.h"

namespace {

using namespace qvl;
using sample::Tx;

const std::string kId = "0a0b0c0d";

// Sets only some members, so the expected text also shows what the rest are written as: version 1,
// alg as the first enumerator's name, pubkey as an empty string and sponsor as null.
TEST(Record, WritesCompactInDeclarationOrderAndReadsBack) {
  Tx tx;
  tx.chain_id = "test";
  // Decimal 10, 11, 12, 13 are the hex pairs 0a, 0b, 0c, 0d, which is how `from` appears in the
  // text below.
  tx.from.bytes = {10, 11, 12, 13};
  tx.nonce = 7;
  tx.kind = sample::Bond{250000000};
  tx.sig = {0xde, 0xad};
  std::string text = json::to_text(tx);
  EXPECT_EQ(
      text,
      R"({"version":1,"chain_id":"test","from":"0a0b0c0d","nonce":7,"kind":{"type":"bond","amount":250000000},)"
      R"("alg":"ml-dsa44","pubkey":"","sig":"dead","sponsor":null})");
  auto back = json::from_text<Tx>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, tx);
}

}  // namespace

namespace {

using namespace qvl;
using json::ErrorKind;
using sample::Holdings;
using sample::Tx;

// A minimal valid transaction object with `extra` spliced in before the end.
std::string tx_text(std::string_view extra = "", std::string_view kind = R"({"type":"bond","amount":5})") {
  // `sig` is the last member of the base object, so a non-empty `extra` has to begin with its own
  // comma. An extra that names a member already present here, such as `nonce` or `sig`, makes a
  // duplicate; version, pubkey and sponsor are left out and may be added freely.
  return std::string(R"({"chain_id":"c","from":"0a0b0c0d","nonce":1,"kind":)") + std::string(kind) +
         R"(,"alg":"ml-dsa65","sig":"")" + std::string(extra) + "}";
}

// The message of a failed text read, without its position.
std::string failure_of(std::string_view text) {
  // Success comes back as the word "ok", so one table column can hold both accepted and refused
  // inputs. The position is left out because it would shift with every change to the surrounding
  // text.
  auto r = json::from_text<Tx>(text);
  if (r.ok()) return "ok";
  return r.error().message;
}

// Does for a record type of the caller's choice what failure_of does for Tx, with the same "ok" on
// success.
template <typename T>
std::string holdings_failure(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().message;
}

// The second text differs from the first in everything that must not matter: member order, an
// unknown nested `fee`, an unknown `memo` inside the union, uppercase hex, and a name spelled with
// an escape that decodes to `chain_id`.
TEST(Record, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  auto a = json::from_text<Tx>(tx_text());
  auto b = json::from_text<Tx>(
      R"({"sig":"","fee":{"a":[1,{"b":[null,true,"x\n"]}],"c":-1.5e3},"alg":"ml-dsa65","kind":{"amount":5,"memo":[],"type":"bond"},)"
      R"("nonce":1,"from":"0A0B0C0D","ch\u0061in_id":"c"})");
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  // Whole-record equality checks the differences together: the uppercase id has to decode to the
  // same bytes, and the union's tag has to be found even though it comes last.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->kind, sample::Kind(sample::Bond{5}));
  EXPECT_EQ(a->alg, sample::Alg::ml_dsa65);
}

TEST(Record, GivesMissingMembersTheirDefaults) {
  auto tx = json::from_text<Tx>(tx_text());
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(tx->version, 1u);
  EXPECT_TRUE(tx->pubkey.empty());
  EXPECT_FALSE(tx->sponsor.has_value());
  // An explicit version replaces the default of 1, while a null sponsor next to it is accepted and
  // leaves the member absent.
  EXPECT_EQ(json::from_text<Tx>(tx_text(R"(,"sponsor":null,"version":2)"))->version, 2u);
  EXPECT_FALSE(json::from_text<Tx>(tx_text(R"(,"sponsor":null)"))->sponsor.has_value());
  // Absent optional members are written as null, defaulted ones always.
  EXPECT_TRUE(json::to_text(*tx).ends_with(R"("alg":"ml-dsa65","pubkey":"","sig":"","sponsor":null})"))
      << json::to_text(*tx);
}

// A missing member is reported in declaration order, passing over those with a default: for an
// empty object that is `chain_id`, not `version`. A repeated name is refused before its value is
// looked at, so the second `chain_id` gives a duplicate failure although 5 is also the wrong type.
// 4294967296 is 2^32, one more than a u32 holds.
TEST(Record, RefusesMissingDuplicateAndMistypedMembers) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"{}", "missing field `chain_id`"},
      {R"({"chain_id":"c","nonce":1})", "missing field `from`"},
      {tx_text(R"(,"sig":"00")"), "duplicate field `sig`"},
      {tx_text(R"(,"nonce":1)"), "duplicate field `nonce`"},
      {R"({"chain_id":"c","chain_id":5})", "duplicate field `chain_id`"},
      {tx_text(R"(,"version":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {tx_text(R"(,"sponsor":5)"), "invalid type: integer `5`, expected an id"},
      {tx_text(R"(,"pubkey":"abc")"), "Odd number of digits"},
      {"5", "invalid type: integer `5`, expected struct Tx"},
      {"\"tx\"", "invalid type: string \"tx\", expected struct Tx"},
      {"null", "invalid type: null, expected struct Tx"},
      {"true", "invalid type: boolean `true`, expected struct Tx"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Tx"},
  };
  // The text is streamed after the check so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.message) << c.text;
}

// Range and form are separate failures. A whole number outside the range is an invalid value,
// while a fraction or an exponent is an invalid type, even for 1e2 and 1.0, whose values are
// whole. The limit for u64 is 18446744073709551615, and one more must be refused, not wrapped to
// 0. Very long digit strings are cut in the message.
TEST(Record, ReadsIntegersExactlyAndOnlyIntegers) {
  struct Case {
    std::string nonce, result;
  } cases[] = {
      {"0", "ok"},
      {"18446744073709551615", "ok"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {"99999999999999999999999999999999999999999999",
       "invalid value: integer `9999999999999999999999999999999999999999...`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid value: integer `-0`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"1e2", "invalid type: floating point `1e2`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"[5]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    // `nonce` is put last so the value under test can simply be appended, followed by the closing
    // brace.
    std::string text =
        R"({"chain_id":"c","from":"0a0b0c0d","kind":["bond",1],"alg":"ml-dsa44","sig":"","nonce":)" +
        c.nonce + "}";
    EXPECT_EQ(failure_of(text), c.result) << c.nonce;
  }
  // Takes three integer widths to their limits at once: 2^128-1 for supply, -2^63 for delta and
  // 2^8-1 for flags. A reader that went through a double would lose digits in the first two.
  auto max = json::from_text<Holdings>(
      R"({"balances":{},"supply":340282366920938463463374607431768211455,"delta":-9223372036854775808,"flags":255})");
  ASSERT_TRUE(max.ok()) << max.error().text();
  EXPECT_EQ(max->supply, kU128Max);
  EXPECT_EQ(max->delta, INT64_MIN);
  // One more than the u128 maximum has to fail; a sum that wrapped would give 0.
  EXPECT_EQ(holdings_failure<Holdings>(R"({"balances":{},"supply":340282366920938463463374607431768211456})"),
            "invalid value: integer `340282366920938463463374607431768211456`, expected u128");
  // One below the smallest i64. The magnitude 9223372036854775808 is valid with a minus sign, so
  // the limit on the negative side is one larger than on the positive side.
  EXPECT_EQ(holdings_failure<Holdings>(R"({"balances":{},"supply":0,"delta":-9223372036854775809})"),
            "invalid value: integer `-9223372036854775809`, expected i64");
  // A signed member takes -0, which the table above shows an unsigned one refusing.
  EXPECT_EQ(holdings_failure<Holdings>(R"({"balances":{},"supply":0,"delta":-0})"), "ok");
  EXPECT_EQ(holdings_failure<Holdings>(R"({"balances":{},"supply":0,"flags":256})"),
            "invalid value: integer `256`, expected u8");
}

// Elements are matched to members by declaration order, and head fills indexes 0 to 5, version to
// alg. When the array is too short, the length in the message is the index of the first member
// that has no default, not the number of elements: an empty array says 1, because version defaults
// and chain_id at index 1 does not. When it is too long, the message gives the real count, so the
// extra elements are still read through, nested ones included.
TEST(Record, ReadsTheArrayForm) {
  const std::string head = R"([1,"c","0a0b0c0d",1,["bond",5],"ml-dsa44")";
  struct Case {
    std::string text, result;
  } cases[] = {
      {head + R"(,"","00",null])", "ok"},
      {head + R"(,"","00"])", "ok"},
      {head + R"(,"","00","01020304"])", "ok"},
      {"[]", "invalid length 1, expected struct Tx with 9 elements"},
      {"[1]", "invalid length 1, expected struct Tx with 9 elements"},
      {"[1,\"c\",\"0a0b0c0d\"]", "invalid length 3, expected struct Tx with 9 elements"},
      // `pubkey` (index 6) takes its default; `sig` (index 7) is the first without one.
      {head + "]", "invalid length 7, expected struct Tx with 9 elements"},
      {head + R"(,""])", "invalid length 7, expected struct Tx with 9 elements"},
      {head + R"(,"","00",null,1])", "invalid length 10, expected 9 elements in sequence"},
      {head + R"(,"","00",null,1,{"x":[]}])", "invalid length 11, expected 9 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.result) << c.text;
  auto tx = json::from_text<Tx>(head + R"(,"","00"])");
  ASSERT_TRUE(tx.ok());
  // The text "00" is one zero byte, not an empty string, which shows that index 7 went to sig and
  // the empty string before it to pubkey.
  EXPECT_EQ(tx->sig, Bytes{0});
  EXPECT_FALSE(tx->sponsor.has_value());
}

// An object may carry its tag at any place, but an array must have it first. Lengths in the
// messages leave the tag out: ["bond"] has length 0, and ["transfer","01020304",1,2] has length 3.
// Tags are matched by exact case. A missing mint_allowance is accepted for both asset variants,
// but null only for update_asset, where the member is optional; in issue_asset it is a plain
// integer.
TEST(Record, ReadsATaggedUnionFromObjectOrArray) {
  struct Case {
    std::string kind, result;
  } cases[] = {
      {R"({"type":"bond","amount":5})", "ok"},
      {R"({"amount":5,"type":"bond"})", "ok"},
      {R"(["bond",5])", "ok"},
      {R"({"type":"heartbeat","note":1})", "ok"},
      {R"(["heartbeat"])", "ok"},
      {R"({"type":"bond"})", "missing field `amount`"},
      {R"({"type":"bond","amount":5,"amount":6})", "duplicate field `amount`"},
      {R"({"amount":5})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"bond","type":"bond","amount":5})", "duplicate field `type`"},
      {R"({"type":"Bond","amount":5})",
       "unknown variant `Bond`, expected one of `transfer`, `bond`, `issue_asset`, `update_asset`, "
       "`heartbeat`"},
      {R"({"type":1,"amount":5})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"("bond")", "invalid type: string \"bond\", expected internally tagged enum TxKind"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum TxKind"},
      {R"(["heartbeat",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["bond"])", "invalid length 0, expected struct variant TxKind::Bond with 1 element"},
      {R"(["transfer","01020304"])",
       "invalid length 1, expected struct variant TxKind::Transfer with 2 elements"},
      {R"(["transfer","01020304",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"bond","amount":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"type":"issue_asset","name":"x","mint_allowance":null})", "invalid type: null, expected u64"},
      {R"(["issue_asset","x"])", "ok"},
      {R"(["update_asset",7])", "ok"},
      {R"(["update_asset",7,null])", "ok"},
      {R"(["update_asset",7,null,1])", "invalid length 3, expected 2 elements in sequence"},
  };
  // The union is read as a member of a full transaction, so these rows also show that its messages
  // pass through the outer record unchanged.
  for (const auto& c : cases) EXPECT_EQ(failure_of(tx_text("", c.kind)), c.result) << c.kind;
}

// The two asset variants differ in what they leave out. IssueAsset drops an allowance of 0, while
// UpdateAsset drops only an absent one and writes a present 0, since the two mean different values
// there.
TEST(Record, WritesUnionTagFirstAndLeavesOutWhatThePresenceSays) {
  struct Case {
    sample::Kind kind;
    std::string text;
  } cases[] = {
      {sample::Bond{5}, R"({"type":"bond","amount":5})"},
      {sample::Heartbeat{}, R"({"type":"heartbeat"})"},
      {sample::IssueAsset{"x", 0}, R"({"type":"issue_asset","name":"x"})"},
      {sample::IssueAsset{"x", 3}, R"({"type":"issue_asset","name":"x","mint_allowance":3})"},
      {sample::UpdateAsset{7, std::nullopt}, R"({"type":"update_asset","asset":7})"},
      {sample::UpdateAsset{7, 0}, R"({"type":"update_asset","asset":7,"mint_allowance":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(c.kind), c.text);
    auto back = json::from_text<sample::Kind>(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().text();
    // Comparing with the original shows that an omitted member comes back as the value that caused
    // its omission: 0 for IssueAsset and nullopt for UpdateAsset.
    EXPECT_EQ(*back, c.kind) << c.text;
  }
  // A null allowance reads as absent; a missing one too.
  auto u = json::from_text<sample::Kind>(R"({"mint_allowance":null,"asset":7,"type":"update_asset"})");
  EXPECT_EQ(*u, sample::Kind(sample::UpdateAsset{7, std::nullopt}));
}

// The same parsed value is given to two readers. from_buffered takes the integer as an index into
// the list of tags, while from_value and from_text insist on a name, so the choice of reader
// decides whether such input is valid.
TEST(Record, AcceptsANumericTagOnlyFromBufferedContent) {
  auto v = json::parse(R"({"type":1,"amount":5})");
  ASSERT_TRUE(v.ok());
  auto buffered = json::from_buffered<sample::Kind>(*v);
  ASSERT_TRUE(buffered.ok()) << buffered.error().text();
  // Index 1 is the second tag, `bond`, counting from 0.
  EXPECT_EQ(*buffered, sample::Kind(sample::Bond{5}));
  // The array form follows the same rule: 4 is the last of the five variants, and the array needs
  // no further elements because that variant has no members.
  EXPECT_EQ(json::from_buffered<sample::Kind>(*json::parse(R"([4])"))->index(), 4u);
  EXPECT_EQ(json::from_value<sample::Kind>(*v).error().text(),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(json::from_text<sample::Kind>(R"({"type":1,"amount":5})").error().message,
            "invalid type: integer `1`, expected variant identifier");
  // With five variants the valid indexes are 0 to 4. A larger integer is out of range however many
  // digits it has, so it must not wrap into the range. A negative number or a fraction is not
  // treated as an index at all, hence the different message.
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"type":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"type":99999999999999999999999})",
       "invalid value: integer `99999999999999999999999`, expected variant index 0 <= i < 5"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::from_buffered<sample::Kind>(*json::parse(c.text)).error().text(), c.message) << c.text;
  // Nested in a record read from buffered content, the rule holds at depth.
  auto tx = json::from_buffered<Tx>(*json::parse(tx_text("", R"({"type":1,"amount":5})")));
  ASSERT_TRUE(tx.ok()) << tx.error().text();
}

// An enum value is either its name or an object whose single member has that name and the value
// null. Names match exactly, with case and hyphens. An empty object and one with two members fail
// alike, and neither a number nor an array is accepted from text.
TEST(Record, ReadsAnEnumByNameOrSingleMemberObject) {
  struct Case {
    std::string alg, result;
  } cases[] = {
      {R"("ml-dsa65")", "ok"},
      {R"({"ml-dsa65":null})", "ok"},
      {R"("ml-dsa-65")",
       "unknown variant `ml-dsa-65`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`"},
      {R"("ML-DSA65")",
       "unknown variant `ML-DSA65`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`"},
      {R"({"ml-dsa65":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"ml-dsa65":null,"ml-dsa44":null})", "invalid value: map, expected map with a single key"},
      {R"(2)", "invalid type: integer `2`, expected variant identifier"},
      {R"(["ml-dsa65"])", "invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) {
    // The order is changed so that `alg` comes last and each row's value can be appended before
    // the closing brace.
    std::string text =
        R"({"chain_id":"c","from":"0a0b0c0d","nonce":1,"kind":["bond",1],"sig":"","alg":)" + c.alg + "}";
    EXPECT_EQ(failure_of(text), c.result) << c.alg;
  }
}

// Messages repeat parts of the input, so they have to stay short and printable whatever the input
// holds.
TEST(Record, EchoesUntrustedTextEscapedAndCut) {
  std::string long_tag(1000, 'x');
  std::string m = failure_of(tx_text("", R"({"type":")" + long_tag + R"("})"));
  // The fixed words and the opening backquote take 17 characters, which leaves nine of the tag's
  // letters in the 26 compared.
  EXPECT_EQ(m.substr(0, 26), "unknown variant `xxxxxxxxx");
  // The tag alone has 1000 characters, so this bound can hold only if the echo is cut.
  EXPECT_LT(m.size(), 200u);
  // The cut is marked with dots inside the quotes, and the list of accepted names still follows
  // it.
  EXPECT_NE(m.find("x...`, expected one of"), std::string::npos) << m;
  // tx_text already holds a nonce, so the repeated name is refused and its control characters
  // never reach the message.
  EXPECT_EQ(failure_of(tx_text(R"(,"nonce":"a\nb\u0007")")), "duplicate field `nonce`");
  // Here nonce appears once, so its value is echoed. The newline becomes \x0a, the control
  // character \x07, and the quote gets a backslash, so it can't be taken for the end of the echoed
  // string.
  EXPECT_EQ(failure_of(R"({"chain_id":"c","from":"0a0b0c0d","nonce":"a\nb\u0007\""})"),
            R"(invalid type: string "a\x0ab\x07\"", expected u64)");
  // DEL, a C1 control and a line separator are escaped too.
  EXPECT_EQ(failure_of(R"({"chain_id":"c","from":"0a0b0c0d","nonce":"\u007f\u009b\u2028"})"),
            R"(invalid type: string "\x7f\xc2\x9b\xe2\x80\xa8", expected u64)");
}

// Members are given out of order on purpose. On output the id keys are in byte order and the
// integer keys in numeric order, so 9 comes before 10, which a sort by text would reverse.
TEST(Record, ReadsAndWritesContainers) {
  auto h = json::from_text<Holdings>(
      R"({"balances":{"ffffffff":1,"00000001":2},"names":{"10":"ten","9":"nine","0":"zero"},)"
      R"("frozen":["ffffffff","00000001","ffffffff"],"locked":[3,{"amount":4}],"window":5,"supply":7,"history":true,)"
      R"("extra":{"z":[1,2.5e10]}})");
  ASSERT_TRUE(h.ok()) << h.error().text();
  // Three entries are given but one is repeated. A set takes the repeat silently, unlike a record,
  // which refuses a repeated member.
  EXPECT_EQ(h->frozen.size(), 2u);
  EXPECT_EQ(h->locked->first, 3u);
  // `late` is missing because it is empty, and `window` is present because 5 differs from 10000.
  // The number in `extra` keeps its spelling, 2.5e10.
  EXPECT_EQ(
      json::to_text(*h),
      R"({"balances":{"00000001":2,"ffffffff":1},"names":{"0":"zero","9":"nine","10":"ten"},)"
      R"("frozen":["00000001","ffffffff"],"locked":[3,{"amount":4}],"window":5,"supply":7,"delta":0,"flags":0,)"
      R"("history":true,"extra":{"z":[1,2.5e10]}})");
  // Defaults and omissions: no late list, window 10000, history false.
  auto d = json::from_text<Holdings>(R"({"balances":{},"supply":0,"window":10000})");
  ASSERT_TRUE(d.ok()) << d.error().text();
  // The window was given here as exactly its default. It is read normally, but the text written
  // below leaves it out.
  EXPECT_EQ(d->window, 10000u);
  EXPECT_TRUE(d->extra.is_null());
  EXPECT_EQ(
      json::to_text(*d),
      R"({"balances":{},"names":{},"frozen":[],"locked":null,"supply":0,"delta":0,"flags":0,"extra":null})");
  // Leaving window out has to give the same 10000; otherwise omitting it on output would change
  // the record.
  EXPECT_EQ(json::from_text<Holdings>(R"({"balances":{},"supply":0})")->window, 10000u);
  // A map member given twice keeps its later value.
  EXPECT_EQ(json::from_text<Holdings>(R"({"balances":{"00000001":1,"00000001":2},"supply":0})")
                ->balances.begin()
                ->second,
            2u);
}

// Integer keys must be plain decimal text: a leading zero, a plus sign, an empty key or a value
// past the u64 limit are all refused. Without this, "1" and "01" would be two spellings of one
// key. Failures inside an element or a key come up with their own message, as with the incomplete
// transaction in `late`.
TEST(Record, RefusesBadContainerInput) {
  struct Case {
    std::string members, message;
  } cases[] = {
      {R"("balances":[])", "invalid type: sequence, expected a map"},
      {R"("balances":{"0001":1})", "id must be 4 bytes"},
      {R"("balances":{},"names":{"01":"x"})", "invalid value: string \"01\", expected u64 as decimal text"},
      {R"("balances":{},"names":{"+1":"x"})", "invalid value: string \"+1\", expected u64 as decimal text"},
      {R"("balances":{},"names":{"":"x"})", "invalid value: string \"\", expected u64 as decimal text"},
      {R"("balances":{},"names":{"18446744073709551616":"x"})",
       "invalid value: string \"18446744073709551616\", expected u64 as decimal text"},
      {R"("balances":{},"frozen":{})", "invalid type: map, expected a sequence"},
      {R"("balances":{},"late":[{}])", "missing field `chain_id`"},
      {R"("balances":{},"locked":[3])", "invalid length 1, expected a tuple of size 2"},
      {R"("balances":{},"locked":[3,{"amount":1},null])",
       "invalid length 3, expected 2 elements in sequence"},
      {R"("balances":{},"locked":"x")", "invalid type: string \"x\", expected a tuple of size 2"},
      {R"("balances":{},"history":1)", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holdings_failure<Holdings>("{" + c.members + R"(,"supply":0})"), c.message) << c.members;
}

// The three readers take the same inputs and give the same messages.
TEST(Record, TextBufferedAndValueReadersAgree) {
  // Mixes accepted and refused inputs in both object and array form. None uses an integer as a
  // tag, because there the buffered reader differs from the other two.
  const std::string inputs[] = {
      tx_text(),
      tx_text(R"(,"sponsor":"01020304","pubkey":"00ff")"),
      R"([2,"c","0a0b0c0d",1,{"to":"01020304","type":"transfer","amount":9},"slh-dsa-sha2-128s","","00"])",
      "{}",
      tx_text(R"(,"nonce":2)"),
      tx_text(R"(,"sig":"zz")"),
      tx_text("", R"(["transfer","01020304"])"),
      tx_text("", R"({"type":"nope"})"),
      "[]",
      "7",
  };
  for (const auto& text : inputs) {
    auto t = json::from_text<Tx>(text);
    auto value = json::parse(text);
    // Every input here is well-formed JSON, including those that fail as records, so parsing must
    // succeed before the value readers are compared.
    ASSERT_TRUE(value.ok());
    auto b = json::from_buffered<Tx>(*value);
    auto g = json::from_value<Tx>(*value);
    // The outcomes have to match before the branch below, which uses the results or the errors of
    // all three on the strength of t alone.
    ASSERT_EQ(t.ok(), b.ok()) << text;
    ASSERT_EQ(t.ok(), g.ok()) << text;
    if (t.ok()) {
      EXPECT_EQ(*t, *b);
      EXPECT_EQ(*t, *g);
      // And what is written reads back the same.
      EXPECT_EQ(*json::from_text<Tx>(json::to_text(*t)), *t);
      EXPECT_EQ(*json::from_value<Tx>(json::to_value(*t)), *t);
    } else {
      EXPECT_EQ(t.error().message, b.error().message) << text;
      EXPECT_EQ(t.error().message, g.error().message) << text;
      // A parsed value has no text positions, so the line stays 0 and the full error text is just
      // the message.
      EXPECT_EQ(b.error().line, 0u);
      EXPECT_EQ(b.error().text(), b.error().message);
    }
  }
}

TEST(Record, KeepsTheKindOfEveryFailure) {
  // Syntax anywhere, even inside a member that would be skipped.
  auto s = json::from_text<Tx>(tx_text(R"(,"fee":[1,)"));
  // The helper closes the object right after the comma, giving [1,} in a member that Tx doesn't
  // know. Skipping a member still checks its syntax.
  EXPECT_EQ(s.error().kind, ErrorKind::syntax);
  auto s2 = json::from_text<Tx>(tx_text(R"(,"fee":"\ud800")"));
  EXPECT_EQ(s2.error().kind, ErrorKind::syntax);
  auto trailing = json::from_text<Tx>(tx_text() + " x");
  EXPECT_EQ(trailing.error().kind, ErrorKind::syntax);
  EXPECT_EQ(trailing.error().message, "trailing characters after the JSON value");
  // A syntax failure inside a tagged union is found before its tag is read.
  auto u = json::from_text<Tx>(tx_text("", R"({"type":"Bond","amount":[})"));
  // The tag `Bond` would be a data failure by itself, but the broken array after it decides the
  // kind.
  EXPECT_EQ(u.error().kind, ErrorKind::syntax);
  // This is well-formed JSON that breaks a rule of the record: sig is already in the base text, so
  // the failure is a duplicate member.
  auto d = json::from_text<Tx>(tx_text(R"(,"sig":"0")"));
  EXPECT_EQ(d.error().kind, ErrorKind::data);

  // Returned as an Error (QVL_TRY, QVL_ASSIGN, a Result<T>), the kind is the
  // code and the text the message.
  auto checked = [](std::string_view text) -> Status {
    // On failure this leaves the lambda with the JSON error converted to the Status it returns; on
    // success the record is dropped.
    QVL_TRY(json::from_text<Tx>(text));
    return {};
  };
  // Each JSON kind has its own code: syntax stays syntax, and data becomes invalid.
  EXPECT_EQ(checked(tx_text(R"(,"fee":[1,)")).error().code(), ErrorCode::syntax);
  const Status data = checked(tx_text(R"(,"sig":"0")"));
  EXPECT_EQ(data.error().code(), ErrorCode::invalid);
  // The message is the full text with line and column, not the bare message, so the position
  // survives the conversion.
  EXPECT_EQ(data.error().message(), d.error().text());
  // context fills in the placeholder and puts the result, a colon and a space before the message.
  // The code is left as it was.
  const Result<Tx> converted =
      Result<Tx>(json::from_text<Tx>(tx_text() + " x")).context("reading {}", "tx.json");
  EXPECT_EQ(converted.error().code(), ErrorCode::syntax);
  EXPECT_EQ(converted.error().message(), "reading tx.json: " + trailing.error().text());
}

TEST(Record, PositionsDataFailuresAtTheEndOfTheFailingValue) {
  // The closing quote of "5" is the twelfth character, so the column is that of the value's last
  // character.
  EXPECT_EQ(json::from_text<Tx>(R"({"nonce":"5"})").error().text(),
            "invalid type: string \"5\", expected u64 at line 1 column 12");
  // That a member is missing is known only at the closing brace, which is the first character of
  // the third line.
  EXPECT_EQ(json::from_text<Tx>("{\n  \"chain_id\": \"c\"\n}").error().text(),
            "missing field `from` at line 3 column 1");
  // Column 27 is the colon after the second name. The failure comes before the value is read, in
  // line with the duplicate checks above.
  EXPECT_EQ(json::from_text<Tx>(R"({"chain_id":"c","chain_id":"c"})").error().text(),
            "duplicate field `chain_id` at line 1 column 27");
}

// A path joins member names with dots and gives array indexes in brackets. It is empty when the
// failure belongs to the outermost value itself, as with a missing or duplicate member. Inside the
// union a bad tag is named, as kind.type or kind[0], but a bad or missing amount is reported only
// as `kind`. An empty text_form means the full text isn't checked for that row.
TEST(Record, PathTrackingReaderNamesTheFailingMember) {
  struct Case {
    std::string text, path, text_form;
  } cases[] = {
      {tx_text(R"(,"pubkey":"xy")"), "pubkey",
       "pubkey: Invalid character 'x' at position 0 at line 1 column 117"},
      {tx_text(R"(,"sponsor":"0102")"), "sponsor", ""},
      {R"({"chain_id":"c"})", "", "missing field `from` at line 1 column 16"},
      {tx_text(R"(,"nonce":1)"), "", ""},
      {"5", "", ""},
      {tx_text("", R"({"type":"bond","amount":-1})"), "kind", ""},
      {tx_text("", R"({"type":"bond"})"), "kind", ""},
      {tx_text("", R"({"type":"Bond"})"), "kind.type", ""},
      {tx_text("", R"({"type":7})"), "kind.type", ""},
      {tx_text("", R"([7])"), "kind[0]", ""},
      {tx_text("", R"("bond")"), "kind", ""},
      {R"([1,"c",5])", "[2]", ""},
  };
  for (const auto& c : cases) {
    auto r = json::from_text_tracked<Tx>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    if (!c.text_form.empty()) {
      EXPECT_EQ(r.error().text(), c.text_form);
    }
    // The failure itself is the plain reader's.
    EXPECT_EQ(r.error().message, json::from_text<Tx>(c.text).error().message);
  }
  // A map key takes the place of a member name in the path, in its text form.
  auto nested = json::from_text_tracked<Holdings>(std::string(R"({"balances":{"00000001":"x"},"supply":0})"));
  EXPECT_EQ(nested.error().path, "balances.00000001");
  // The first transaction is valid and the second has an odd number of hex digits, so the index,
  // counted from 0, is 1.
  auto list = json::from_text_tracked<Holdings>(std::string(R"({"balances":{},"supply":0,"late":[)") +
                                                tx_text() + "," + tx_text(R"(,"pubkey":"0")") + "]}");
  EXPECT_EQ(list.error().path, "late[1].pubkey");
}

}  // namespace
