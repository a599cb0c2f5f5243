// TxKind: the index, tag, body and compact JSON of every kind, and the
// reader's acceptances and refusals in the text and the buffered readers.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "samples.h"
#include "types/tx_kind.h"

namespace {

using namespace samples;

// The message of a read failure without its position.
std::string message(const json::ReadError& e) { return e.message; }

// Reads `text` with the text reader and, parsed, with the buffered reader;
// both must agree.
Result<TxKind> read_both(const std::string& text) {
  // The text result is the one returned; the buffered reader runs only for comparison.
  auto from_text = json::from_text<TxKind>(text);
  auto parsed = json::parse(text);
  // The input has to be well-formed JSON, because the next step reads from the parsed value.
  EXPECT_TRUE(parsed.ok()) << text;
  auto from_buffered = json::from_buffered<TxKind>(*parsed);
  EXPECT_EQ(from_text.ok(), from_buffered.ok()) << text;
  if (!from_text.ok()) {
    // A message is taken from the buffered reader only if it failed too. If it succeeded, the
    // expectation above has already recorded the disagreement.
    if (!from_buffered.ok()) {
      EXPECT_EQ(message(from_text.error()), message(from_buffered.error())) << text;
    }
    // The error is rebuilt from the message alone, without position, which lets the tables below
    // compare complete strings.
    return Error(message(from_text.error()));
  }
  if (from_buffered.ok()) {
    EXPECT_EQ(*from_text, *from_buffered) << text;
  }
  return *from_text;
}

// The array form of a kind's object: the tag, then the member values in
// the order the object lists them.
std::string as_array(const std::string& object_text) {
  // The text has to be an object with the type first, as the writer prints it:
  // {"type":"bond","amount":5} becomes ["bond",5]. With sorted members the tag would end up in the
  // wrong place. Objects inside a member, such as a safety record, stay objects.
  auto v = json::parse(object_text);
  json::Value a = json::Value::array();
  for (const auto& m : v->as_object()) a.push(m.value);
  return json::write(a);
}

TEST(TxKind, EveryKindHasItsIndexTagBodyAndJson) {
  // One bit for each index seen. The kinds with two rows set the same bit twice, which changes
  // nothing.
  size_t covered = 0;
  for (const auto& row : kind_rows()) {
    // The row's JSON is added to any failure inside the loop, since the indexes alone would not
    // tell the two rows of issue_asset or update_asset apart.
    SCOPED_TRACE(row.json);
    // The position in the variant and the encoded index are the same number, so inserting an
    // alternative in the middle would renumber the kinds after it.
    EXPECT_EQ(row.kind.index(), row.index);
    EXPECT_EQ(kind_index(row.kind), row.index);
    EXPECT_EQ(kind_tag(row.kind), row.tag);
    const Bytes body = kind_body(row.kind);
    EXPECT_EQ(hex::encode(body), row.body);
    // Checked apart from the hex, against the length in the table: a transfer has 1 + 33 + 8 = 42
    // bytes.
    EXPECT_EQ(body.size(), row.length);
    EXPECT_EQ(json::to_text(row.kind), row.json);

    auto read = read_both(row.json);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, row.kind);
    // The same kind with its members sorted by name, and as an array.
    auto sorted = read_both(json::write_sorted(*json::parse(row.json)));
    ASSERT_TRUE(sorted.ok()) << sorted.error().message();
    EXPECT_EQ(*sorted, row.kind);
    // Members left out of the JSON are missing at the end of the array too. Both kinds with such a
    // member have it last, so the shorter array still reads as the same value.
    auto array = read_both(as_array(row.json));
    ASSERT_TRUE(array.ok()) << as_array(row.json) << ": " << array.error().message();
    EXPECT_EQ(*array, row.kind);
    // The generic value holds the same members; printed, they come sorted.
    EXPECT_EQ(json::write(json::to_value(row.kind)), row.json);
    covered |= size_t{1} << row.index;
  }
  // With 26 kinds the mask is 2^26 - 1, all of the low 26 bits. A kind added to the program
  // without a row in the samples leaves its bit clear and fails here.
  EXPECT_EQ(covered, (size_t{1} << kTxKindCount) - 1) << "every kind has a row";
}

TEST(TxKind, WrappedBodiesOfTheLayoutExamples) {
  // The body goes in as a byte string, which puts its length in four bytes before it. The rows in
  // the samples leave this wrapper out.
  auto wrapped = [](const TxKind& k) {
    Enc e;
    e.bytes(kind_body(k));
    return hex::encode(e.view());
  };
  // A kind without members is its index byte alone, so the wrapped form is length 1 and then 09.
  EXPECT_EQ(wrapped(Heartbeat{}), "0000000109");
  EXPECT_EQ(wrapped(ReleaseName{}), "0000000119");
  EXPECT_EQ(wrapped(Bond{5}),
            "000000090100000000000000"
            "05");
  EXPECT_EQ(wrapped(Unbond{5}),
            "000000090200000000000000"
            "05");
  // Two lengths are nested here: 8 for the whole body (index byte, 4-byte prefix and three
  // letters) and 3 for the name itself.
  EXPECT_EQ(wrapped(RegisterName{"abc"}), "000000081800000003616263");
  // 4 bytes of length, 1 of index, 33 of address and 8 of amount make 46.
  EXPECT_EQ(wrapped(Transfer{kA1, 1}).size(), 2u * 46);
  // Kinds of equal members differ only in the index byte.
  EXPECT_EQ(kind_body(Mint{7, kA2, 1}).at(0) + 1, kind_body(AssetTransfer{7, kA2, 1}).at(0));
  // Dropping two hex digits removes the index byte. What remains is identical, so that byte is the
  // only thing that keeps a mint from being taken for an asset transfer.
  EXPECT_EQ(hex::encode(kind_body(Mint{7, kA2, 1})).substr(2),
            hex::encode(kind_body(AssetTransfer{7, kA2, 1})).substr(2));
  EXPECT_EQ(hex::encode(kind_body(Delegate{kA3, 1})).substr(2),
            hex::encode(kind_body(Undelegate{kA3, 1})).substr(2));
}

TEST(TxKind, AbsentAndZeroMintAllowancesDiffer) {
  const UpdateAsset absent{7, "", false, false, std::nullopt};
  // Copied from the other value so that the allowance is the only difference between the two.
  UpdateAsset zero = absent;
  zero.mint_allowance = 0;
  EXPECT_NE(kind_body(absent), kind_body(zero));
  // The allowance begins after 15 bytes: index 1, asset 8, url length 4 and two flags. The rest is
  // one absence byte, or a presence byte with 8 bytes of zero.
  EXPECT_EQ(hex::encode(kind_body(absent)).substr(2 * 15), "00");
  EXPECT_EQ(hex::encode(kind_body(zero)).substr(2 * 15), "01" + u64(0));
  // The member with its value takes 18 characters and the closing brace one more, so finding it 19
  // from the end shows both that a zero is written and that it comes last.
  EXPECT_EQ(json::to_text(TxKind(zero)).find("\"mint_allowance\":0"),
            json::to_text(TxKind(zero)).size() - 19);
}

// Inputs that read, with the kind they give.
TEST(TxKindReader, AcceptsEveryAllowedSpelling) {
  // These powers are spelled inline in the issue_asset cases, which leave out the allowance and
  // expect it to read as 0.
  const std::string meta = kGoldJson, powers = R"({"freeze":true,"clawback":false})";
  // For update_asset a null and a missing allowance both give nullopt, while 0 gives a present
  // zero. The address case shows that surrounding white space is dropped and that "0x" may even be
  // repeated. The last case reads an empty key, so its size is not checked against the algorithm
  // here.
  struct Case {
    std::string text;
    TxKind expected;
  } cases[] = {
      {R"({"type":"bond","amount":5})", Bond{5}},
      {R"({"amount":5,"type":"bond"})", Bond{5}},
      {R"(["bond",5])", Bond{5}},
      {R"({"type":"bond","amount":5,"memo":"x"})", Bond{5}},
      {R"({"memo":{"a":[1,{"b":null}],"c":-1.5e3},"type":"bond","amount":5})", Bond{5}},
      {R"({"type":"bond","amount":18446744073709551615})", Bond{18446744073709551615u}},
      {R"({"type":"heartbeat","note":1})", Heartbeat{}},
      {R"(["heartbeat"])", Heartbeat{}},
      {R"(["release_name"])", ReleaseName{}},
      {R"(["issue_asset",)" + meta + "," + powers + "]", IssueAsset{gold(), {true, false}, 0}},
      {R"({"type":"issue_asset","meta":)" + meta + R"(,"powers":)" + powers + "}",
       IssueAsset{gold(), {true, false}, 0}},
      {R"({"type":"update_asset","asset":7,"url":"","renounce_freeze":false,"renounce_clawback":true,"mint_allowance":null})",
       UpdateAsset{7, "", false, true, std::nullopt}},
      {R"(["update_asset",7,"",false,true])", UpdateAsset{7, "", false, true, std::nullopt}},
      {R"(["update_asset",7,"",false,true,0])", UpdateAsset{7, "", false, true, 0}},
      // Addresses: either case, leading "0x", white space; hashes either case.
      {R"({"type":"transfer","to":" 0x0x)" + A1 + R"(\n","amount":1})", Transfer{kA1, 1}},
      {R"({"type":"htlc_claim","id":3,"preimage":")" + rep("AB", 32) + R"("})", HtlcClaim{3, kH}},
      {R"({"type":"propose_recovery","account":)" + q(A1) +
           R"(,"new_key":{"alg":{"ml-dsa44":null},"pubkey":""}})",
       ProposeRecovery{kA1, AccountKey{Alg::MlDsa44, {}}}},
  };
  for (const auto& c : cases) {
    auto r = read_both(c.text);
    // Stops at the first refused input, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

std::string all_tags() {
  std::string out = "one of ";
  // The first tag gets no comma: the text starts "one of `transfer`, `bond`" and goes on in index
  // order. Building it from the table keeps the expected messages right when a kind is added.
  for (size_t i = 0; i < kTxKindCount; ++i) out += (i ? ", `" : "`") + std::string(kTxKindTags[i]) + "`";
  return out;
}

// Refusals, the same from text and from buffered content. A message ending
// in "*" is the JSON reader's own wording, compared by its beginning only.
TEST(TxKindReader, RefusesWithTheFormatsMessages) {
  const std::string meta = kGoldJson, powers = R"({"freeze":true,"clawback":false})";
  // In the array form the length leaves out the tag, so ["bond"] has length 0 and a transfer with
  // only its address has length 1. Too few elements name the kind, too many only the number
  // expected. When several members are missing, the message names the first in declaration order:
  // a bare transfer reports `to`, not `amount`.
  struct Case {
    // Addresses and hashes follow different rules: a hash takes neither "0x" nor white space, and
    // the offending character is reported at its position. An odd number of digits is reported
    // before the length is considered, so 63 digits do not give "expected 32 bytes". A null
    // allowance is refused for issue_asset, where it is a plain number, though update_asset takes
    // it.
    std::string text;
    std::string message;
  } cases[] = {
      {R"("bond")", "invalid type: string \"bond\", expected internally tagged enum TxKind"},
      {"5", "invalid type: integer `5`, expected internally tagged enum TxKind"},
      {"null", "invalid type: null, expected internally tagged enum TxKind"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum TxKind"},
      {R"({"amount":5})", "missing field `type`"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"bond","type":"bond","amount":5})", "duplicate field `type`"},
      {R"({"type":"Bond","amount":5})", "unknown variant `Bond`, expected " + all_tags()},
      {R"({"type":"","amount":5})", "unknown variant ``, expected " + all_tags()},
      {R"(["Bond",5])", "unknown variant `Bond`, expected " + all_tags()},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":{"bond":null},"amount":5})", "invalid type: map, expected variant identifier"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"bond"})", "missing field `amount`"},
      {R"({"type":"bond","amount":5,"amount":6})", "duplicate field `amount`"},
      {R"({"type":"transfer"})", "missing field `to`"},
      {R"({"type":"transfer","amount":1})", "missing field `to`"},
      {R"({"type":"transfer","to":)" + q(A1) + "}", "missing field `amount`"},
      {R"(["transfer",)" + q(A1) + "]",
       "invalid length 1, expected struct variant TxKind::Transfer with 2 elements"},
      {R"(["transfer",)" + q(A1) + ",1,2]", "invalid length 3, expected 2 elements in sequence"},
      {R"(["bond"])", "invalid length 0, expected struct variant TxKind::Bond with 1 element"},
      {R"(["bond",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["heartbeat",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["release_name",null,null])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["issue_asset",)" + meta + "]",
       "invalid length 1, expected struct variant TxKind::IssueAsset with 3 elements"},
      {R"(["update_asset",7,"",false,true,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"issue_asset","meta":)" + meta + "}", "missing field `powers`"},
      {R"({"type":"issue_asset","meta":)" + meta + R"(,"powers":)" + powers + R"(,"mint_allowance":null})",
       "invalid type: null*"},
      {R"({"type":"bond","amount":"5"})", "invalid type: string \"5\"*"},
      {R"({"type":"bond","amount":-1})", "invalid value*"},
      {R"({"type":"bond","amount":1.5})", "invalid type: floating point `1.5`*"},
      {R"({"type":"bond","amount":18446744073709551616})", "invalid value*"},
      {R"({"type":"set_frozen","asset":7,"account":)" + q(A1) + R"(,"frozen":1})",
       "invalid type: integer `1`*"},
      {R"({"type":"register_name","name":5})", "invalid type: integer `5`*"},
      {R"({"type":"approve_recovery","account":)" + q(A1) + R"(,"new_key_hash":")" + rep("ab", 31) + R"("})",
       "expected 32 bytes"},
      {R"({"type":"approve_recovery","account":)" + q(A1) + R"(,"new_key_hash":")" + rep("ab", 33) + R"("})",
       "expected 32 bytes"},
      {R"({"type":"htlc_claim","id":1,"preimage":")" + rep("ab", 31) + R"(a"})", "Odd number of digits"},
      {R"({"type":"htlc_claim","id":1,"preimage":"0x)" + rep("ab", 31) + R"("})",
       "Invalid character 'x' at position 1"},
      {R"({"type":"htlc_lock","recipient":)" + q(A1) + R"(,"amount":1,"hash_sha256":" )" + rep("ab", 32) +
           R"( ","timeout_ms":1})",
       "Invalid character ' ' at position 0"},
      {R"({"type":"transfer","to":"0X)" + A1 + R"(","amount":1})", "Invalid character 'X' at position 1"},
      {R"({"type":"transfer","to":")" + A1.substr(2) + R"(","amount":1})", "address must be 33 bytes"},
      {R"({"type":"transfer","to":"03)" + A1.substr(2) + R"(","amount":1})",
       "unknown or disabled algorithm id 0x03"},
      {R"({"type":"transfer","to":")" + kA1.to_bech32("qvlr") + R"(","amount":1})", "Invalid character*"},
      {R"({"type":"set_safety","safety":{"guardians":[],"threshold":0,"recovery_delay_ms":0,"vault_limit":0,)"
       R"("vault_delay_ms":0,"canceller":null,"inactivity_ms":0}})",
       "missing field `heirs`"},
      {R"({"type":"propose_recovery","account":)" + q(A1) + R"(,"new_key":{"alg":"ml-dsa-44","pubkey":""}})",
       "unknown variant `ml-dsa-44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`"},
      {R"({"type":"propose_recovery","account":)" + q(A1) + R"(,"new_key":"x"})",
       "invalid type: string \"x\", expected struct AccountKey"},
  };
  for (const auto& c : cases) {
    // Going through both readers means each message in the table is confirmed twice, from text and
    // from parsed content.
    auto r = read_both(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // The reference stays valid because the result lives until the end of the loop body.
    const std::string& got = r.error().message();
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 1))) << c.text << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

TEST(TxKindReader, TakesANumericTagOnlyFromBufferedContent) {
  // The number 1 is the index of bond, so apart from the form of the tag this is an input every
  // reader would take.
  const std::string bond = R"({"type":1,"amount":5})";
  auto from_text = json::from_text<TxKind>(bond);
  ASSERT_FALSE(from_text.ok());
  EXPECT_EQ(from_text.error().message, "invalid type: integer `1`, expected variant identifier");
  // from_value and from_buffered get the same kind of parsed value; only the second treats a
  // number as an index. Switching one for the other would change which inputs are accepted.
  auto generic = json::from_value<TxKind>(*json::parse(bond));
  ASSERT_FALSE(generic.ok());
  EXPECT_EQ(generic.error().message, "invalid type: integer `1`, expected variant identifier");

  struct Case {
    std::string text;
    // An empty value marks a case that has to be refused, and then the message is compared;
    // otherwise the message is unused. Indexes 0 to 25 are accepted, also as the first element of
    // an array. 26 is refused, as is 2^64, which is reported with its exact digits instead of
    // being wrapped. 1.0 is refused for its type although it equals a whole number.
    std::optional<TxKind> expected;
    std::string message;
  } cases[] = {
      {bond, Bond{5}, ""},
      {R"({"type":9})", Heartbeat{}, ""},
      {R"([25])", ReleaseName{}, ""},
      {R"([0,)" + q(A1) + ",7]", Transfer{kA1, 7}, ""},
      {R"({"type":26})", std::nullopt, "invalid value: integer `26`, expected variant index 0 <= i < 26"},
      {R"({"type":18446744073709551616})", std::nullopt,
       "invalid value: integer `18446744073709551616`, expected variant index 0 <= i < 26"},
      {R"({"type":1.0,"amount":5})", std::nullopt,
       "invalid type: floating point `1.0`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = json::from_buffered<TxKind>(*json::parse(c.text));
    // The branch follows the expectation, not the result, so a read that goes the wrong way fails
    // the assertion instead of being skipped.
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

// A tag is untrusted text: the message repeats it escaped and cut short, so
// it never carries control characters or a whole megabyte.
TEST(TxKindReader, EchoesAnUnknownTagSafely) {
  // The escapes are decoded by the JSON reader, not by the compiler, because the literal is raw.
  // The tag it sees holds a zero byte, an escape character, a delete, a C1 control and a line
  // separator.
  auto r = json::from_text<TxKind>(R"({"type":"a\u0000\u001b[2J\u007f\u0085\u2028b"})");
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message;
  ASSERT_TRUE(m.starts_with("unknown variant `")) << m;
  // Printable ASCII is required of every byte, so the two characters beyond ASCII must be escaped
  // too, not just the low controls. With a signed char their bytes would be negative; the unsigned
  // type lets the failure print the real number.
  for (unsigned char c : m) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << m;

  auto long_tag = json::from_text<TxKind>(R"({"type":")" + std::string(100000, 'x') + "\"}");
  ASSERT_FALSE(long_tag.ok());
  // The tag has 100000 letters, and the limit of 1000 covers the whole message, including the
  // fixed wording and the list of known tags. A list that grows with new kinds uses up part of
  // this room.
  EXPECT_LT(long_tag.error().message.size(), 1000u);
}

}  // namespace
