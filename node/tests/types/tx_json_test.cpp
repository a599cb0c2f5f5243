// Tx JSON: the writer, and the four readers (text, path-tracking, buffered,
// generic) accepting and refusing the same inputs with the same messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "samples.h"
#include "types/tx.h"

namespace {

using namespace samples;

// The type member comes first, as the writer prints it. This text and the two pieces below must
// match sample_transfer() character for character, since kText is compared with the writer's
// output.
const std::string kKind = R"({"type":"transfer","to":)" + q(A2) + R"(,"amount":250000000})";
// The sample transfer as the writer prints it, and pieces to assemble
// variants of it.
const std::string kHead =
    R"({"version":1,"chain_id":"quorveler-1","from":)" + q(A1) + R"(,"nonce":4,"kind":)" + kKind;
// It begins with a comma and kHead ends after the kind, so a test can put an extra or repeated
// member between the two and still have one valid JSON object.
const std::string kTail =
    R"(,"max_fee_per_byte":10,"tip":0,"alg":"ml-dsa44","pubkey":"","sig":"","sponsor":null,"sponsor_sig":""})";
const std::string kText = kHead + kTail;

// A Tx text with one member's JSON replaced (or removed when `value` is
// empty), starting from the written sample.
std::string with(const std::string& member, const std::string& value) {
  // The sample is parsed and rebuilt as a generic value rather than edited as text, so the caller
  // need not know what the member's old value looked like.
  json::Value v = *json::parse(kText);
  json::Value out = json::Value::object();
  for (const auto& m : v.as_object()) {
    // Members with another name are copied in their old order. A name that does not occur in the
    // sample therefore leaves the text as it was, without any error.
    if (m.name.view() != member) {
      out.add(m.name, m.value);
    } else if (!value.empty()) {
      // The replacement must itself be valid JSON. It may still be wrong for the member: repeated
      // names inside an object are kept, which the duplicate `type` case needs.
      out.add(m.name, *json::parse(value));
    }
  }
  return json::write(out);
}

// The transaction is filled only on success, and the message and path only on failure; the default
// value of ok stands for a failed read.
struct Outcome {
  bool ok = false;
  Tx tx;
  std::string message;  // without position or path
  std::string path;     // the path-tracking reader's
};

// Runs all four readers and checks that they agree; numeric tags aside, the
// buffered and the generic reader accept the same.
Outcome read_all(const std::string& text) {
  // The plain text reader sets the standard and the three others are compared with it, so a
  // difference shows up with the input that caused it.
  Outcome o;
  auto plain = read_tx(text);
  auto tracked = read_tx_tracked(text);
  auto parsed = json::parse(text);
  // The buffered and the generic reader start from a parsed value, so the text has to be
  // well-formed JSON. Broken syntax is tested elsewhere with a single reader.
  EXPECT_TRUE(parsed.ok()) << text;
  auto buffered = read_tx_buffered(*parsed);
  auto generic = read_tx_value(*parsed);
  for (const auto* r : {&tracked, &buffered, &generic}) {
    EXPECT_EQ(r->ok(), plain.ok()) << text;
    // Values are compared only when both reads succeeded and messages only when both failed. A
    // disagreement has already been recorded by the expectation above, and looking into the wrong
    // side of a result is avoided.
    if (r->ok() && plain.ok()) {
      EXPECT_EQ(**r, *plain) << text;
    }
    if (!r->ok() && !plain.ok()) {
      EXPECT_EQ(r->error().message, plain.error().message) << text;
    }
  }
  if (plain.ok()) {
    o.ok = true;
    o.tx = *plain;
    return o;
  }
  EXPECT_TRUE(plain.error().path.empty()) << "only the tracking reader names paths";
  // Since the text parsed, a refusal has to come from its content, not from its syntax.
  EXPECT_EQ(plain.error().kind, json::ErrorKind::data) << text;
  o.message = plain.error().message;
  // The path is taken from the tracking reader, the only one that has it, and is left empty when
  // the failure concerns the transaction as a whole.
  if (!tracked.ok()) o.path = tracked.error().path;
  return o;
}

TEST(TxJson, WritesAllTwelveMembersInOrder) {
  // Exact comparison with the hand-written text checks the order, the compact form and the empty
  // or null members at once.
  EXPECT_EQ(write_tx(sample_transfer()), kText);
  Tx tx = sample_transfer();
  tx.pubkey = {0xab};
  tx.sig = {0x01, 0x02};
  tx.sponsor = kA3;
  tx.sponsor_sig = {0xff};
  // The largest 64-bit and 32-bit values have to appear with every digit; a detour through
  // floating point would round the tip.
  tx.tip = 18446744073709551615u;
  tx.version = 4294967295u;
  tx.alg = Alg::SlhDsaSha2_128s;
  EXPECT_EQ(write_tx(tx),
            R"({"version":4294967295,"chain_id":"quorveler-1","from":)" + q(A1) + R"(,"nonce":4,"kind":)" +
                kKind +
                R"(,"max_fee_per_byte":10,"tip":18446744073709551615,"alg":"slh-dsa-sha2-128s",)"
                R"("pubkey":"ab","sig":"0102","sponsor":)" +
                q(A3) + R"(,"sponsor_sig":"ff"})");
  // Built into a generic value and printed, every object comes out by name.
  EXPECT_EQ(json::write_sorted(tx_value(sample_transfer())),
            R"({"alg":"ml-dsa44","chain_id":"quorveler-1","from":)" + q(A1) +
                R"(,"kind":{"amount":250000000,"to":)" + q(A2) +
                R"(,"type":"transfer"},"max_fee_per_byte":10,"nonce":4,"pubkey":"","sig":"","sponsor":null,)"
                R"("sponsor_sig":"","tip":0,"version":1})");
}

TEST(TxJson, EveryReaderReadsBackWhatWasWritten) {
  std::vector<Tx> txs;
  for (const auto& row : kind_rows()) {
    // The row's index serves as the nonce, which makes the transactions in the list easy to tell
    // apart, except for the two pairs of rows sharing an index.
    Tx tx = Tx::make("quorveler-1", kA1, row.index, row.kind, 7, Alg::MlDsa65);
    // The key gets as many bytes as the index, from none to 25, so the empty key is covered and no
    // length rule of the algorithm is applied when reading.
    tx.pubkey = filled_bytes(row.index, 0x5c);
    tx.sig = filled_bytes(3, 0x01);
    // Odd indexes get a sponsor and even ones do not, so both forms of the optional member pass
    // through every reader.
    if (row.index % 2) {
      tx.sponsor = kA2;
      tx.sponsor_sig = filled_bytes(2, 0x02);
    }
    txs.push_back(tx);
  }
  for (const Tx& tx : txs) {
    const std::string text = write_tx(tx);
    // The same transaction is tried in written order, with all members sorted by name, and with
    // white space. In the sorted form the type tag comes after members such as amount, so the kind
    // reader cannot count on meeting it first.
    for (const std::string& spelling : {text, json::write_sorted(tx_value(tx)), json::to_pretty(tx)}) {
      Outcome o = read_all(spelling);
      ASSERT_TRUE(o.ok) << spelling << ": " << o.message;
      EXPECT_EQ(o.tx, tx);
      // The ids are compared as well, with the same argument on both sides, so a value that prints
      // alike but hashes differently would be noticed.
      EXPECT_EQ(o.tx.id(kH), tx.id(kH));
    }
  }
  // A list of transactions reads element by element.
  std::string list;
  json::append_text(list, txs);
  auto back = json::from_text<std::vector<Tx>>(list);
  ASSERT_TRUE(back.ok());
  // The comparison covers length and order, so a dropped or moved element fails too.
  EXPECT_EQ(*back, txs);
}

TEST(TxJson, ReaderDefaultsAndAcceptedSpellings) {
  struct Case {
    std::string text;
    Tx expected;
  };
  const Tx base = sample_transfer();
  Tx v2 = base;
  v2.version = 2;
  Tx keyed = base;
  keyed.pubkey = {0xab, 0xcd};
  Tx sponsored = base;
  sponsored.sponsor = kA3;
  // This holds the first eight of the twelve elements, up to the algorithm, and leaves the bracket
  // open. The cases add the key, the signature, the sponsor and its signature.
  const std::string array_head = R"([1,"quorveler-1",)" + q(A1) + ",4," + kKind + R"(,10,0,"ml-dsa44")";
  // A missing version reads as 1, a missing key or sponsor signature as empty, and a missing
  // sponsor as none. The sponsor text with a space, "0x" and an escaped newline shows that
  // addresses are trimmed. Unknown members are skipped whatever they contain.
  const Case cases[] = {
      {with("version", ""), base},
      {with("version", "2"), v2},
      {with("sponsor", ""), base},
      {with("sponsor", "null"), base},
      {with("pubkey", ""), base},
      {with("sponsor_sig", ""), base},
      {with("pubkey", R"("ABcd")"), keyed},
      {with("sponsor", "\" 0x" + A3 + "\\n\""), sponsored},
      {with("alg", R"({"ml-dsa44":null})"), base},
      {with("kind", R"({"amount":250000000,"type":"transfer","memo":[{}],"to":)" + q(A2) + "}"), base},
      {with("kind", R"(["transfer",)" + q(A2) + ",250000000]"), base},
      {kHead + R"(,"fee":{"a":[1,2,{"b":null}]})" + kTail, base},
      {array_head + R"(,"",""])", base},  // through sig: a complete transaction without sponsor
      {array_head + R"(,"","",null,""])", base},
      {array_head + R"(,"","",)" + q(A3) + R"(,""])", sponsored},
  };
  for (const auto& c : cases) {
    Outcome o = read_all(c.text);
    ASSERT_TRUE(o.ok) << c.text << ": " << o.message;
    // The defaults are not remembered as absent: a ten-element array or an object without version
    // is written back with all twelve members.
    EXPECT_EQ(o.tx, c.expected) << c.text;
    // Written back, every member is present again.
    EXPECT_EQ(json::parse(write_tx(o.tx))->as_object().size(), 12u);
  }
}

TEST(TxJson, ReadersRefuseWithTheFormatsMessagesAndPaths) {
  const std::string array_head = R"([1,"quorveler-1",)" + q(A1) + ",4," + kKind + R"(,10,0,"ml-dsa44")";
  // For short arrays the length in the message is the position of the first required element that
  // is missing, not the count given. "[]" reports 1 because the version has a default and chain_id
  // is needed next; eight elements report 9 because the key has a default and the signature does
  // not. With `from` and `tip` both missing, `from` is named, being declared earlier.
  struct Case {
    std::string text;
    std::string message;  // "*": the JSON reader's wording, by its beginning
    // The expected path of the tracking reader: a member name, an index in brackets for the array
    // form, or empty when the transaction as a whole is at fault.
    std::string path;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct Tx", ""},
      {R"("tx")", "invalid type: string \"tx\", expected struct Tx", ""},
      {"null", "invalid type: null, expected struct Tx", ""},
      {"{}", "missing field `chain_id`", ""},
      {with("sig", ""), "missing field `sig`", ""},
      {with("kind", ""), "missing field `kind`", ""},
      {with("from", "").replace(with("from", "").find(R"("tip":0,)"), 8, ""), "missing field `from`", ""},
      {kHead + R"(,"nonce":5)" + kTail, "duplicate field `nonce`", ""},
      {kHead + R"(,"sponsor":null)" + kTail, "duplicate field `sponsor`", ""},
      {"[]", "invalid length 1, expected struct Tx with 12 elements", ""},
      {R"([1,"quorveler-1",)" + q(A1) + "]", "invalid length 3, expected struct Tx with 12 elements", ""},
      {array_head + "]", "invalid length 9, expected struct Tx with 12 elements", ""},
      {array_head + R"(,"","",null,"",1])", "invalid length 13*", ""},
      {with("sig", R"("abc")"), "Odd number of digits", "sig"},
      {with("sig", R"("zz")"), "Invalid character 'z' at position 0", "sig"},
      {with("sig", "5"), "invalid type: integer `5`*", "sig"},
      {with("pubkey", R"("0xab")"), "Invalid character 'x' at position 1", "pubkey"},
      {with("sponsor_sig", R"("0g")"), "Invalid character 'g' at position 1", "sponsor_sig"},
      {with("from", "\"0X" + A1 + "\""), "Invalid character 'X' at position 1", "from"},
      {with("from", "\"00" + A1.substr(2) + "\""), "unknown or disabled algorithm id 0x00", "from"},
      {with("from", q(kA1.to_bech32("qvlr"))), "Invalid character*", "from"},
      {with("sponsor", q(A3.substr(2))), "address must be 33 bytes", "sponsor"},
      {with("sponsor", "5"), "invalid type: integer `5`*", "sponsor"},
      {with("version", "4294967296"), "invalid value*", "version"},
      {with("nonce", R"("4")"), "invalid type: string \"4\"*", "nonce"},
      {with("nonce", "-1"), "invalid value*", "nonce"},
      {with("tip", "1e3"), "invalid type*", "tip"},
      {with("chain_id", "1"), "invalid type: integer `1`*", "chain_id"},
      {with("alg", R"("ml-dsa-44")"),
       "unknown variant `ml-dsa-44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`", "alg"},
      // Kinds: a tag failure at the tag, every other failure at the kind.
      {with("kind", R"("bond")"), "invalid type: string \"bond\", expected internally tagged enum TxKind",
       "kind"},
      {with("kind", R"({"type":"Bond","amount":5})"), "unknown variant `Bond`*", "kind.type"},
      {with("kind", R"(["Bond",5])"), "unknown variant `Bond`*", "kind[0]"},
      {with("kind", R"({"type":true,"amount":5})"),
       "invalid type: boolean `true`, expected variant identifier", "kind.type"},
      {with("kind", R"({"amount":5})"), "missing field `type`", "kind"},
      {with("kind", R"({"type":"bond","type":"bond","amount":5})"), "duplicate field `type`", "kind"},
      {with("kind", R"({"type":"bond"})"), "missing field `amount`", "kind"},
      {with("kind", R"({"type":"bond","amount":"x"})"), "invalid type: string \"x\"*", "kind"},
      {with("kind", R"(["bond"])"), "invalid length 0, expected struct variant TxKind::Bond with 1 element",
       "kind"},
      {with("kind", R"({"type":"transfer","to":"0X)" + A2 + R"(","amount":1})"),
       "Invalid character 'X' at position 1", "kind"},
      // In the array form the path is the element's index.
      {R"([1,"quorveler-1",)" + q(A1) + R"(,"4"])", "invalid type: string \"4\"*", "[3]"},
  };
  for (const auto& c : cases) {
    Outcome o = read_all(c.text);
    ASSERT_FALSE(o.ok) << c.text;
    // The star is a mark of this table, not part of the message; it is cut off and only the
    // beginning is compared.
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(o.message.starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.text << "\n  got: " << o.message;
    } else {
      EXPECT_EQ(o.message, c.message) << c.text;
    }
    // The path is compared in full even where the message is matched by its beginning, so the
    // place of a failure is fixed more strictly than its wording.
    EXPECT_EQ(o.path, c.path) << c.text;
  }
}

TEST(TxJson, TrackedFailureTextNamesThePathFirst) {
  auto r = read_tx_tracked(with("sig", R"("abc")"));
  ASSERT_FALSE(r.ok());
  // The path and a colon come before the message, and the position after it. The column is left
  // open, because it depends on the length of the sample text.
  EXPECT_TRUE(r.error().text().starts_with("sig: Odd number of digits at line 1 column "))
      << r.error().text();
  auto whole = read_tx_tracked(with("tip", ""));
  ASSERT_FALSE(whole.ok());
  // A missing member has no place of its own to point to, so the text starts directly with the
  // message, without a path and colon.
  EXPECT_TRUE(whole.error().text().starts_with("missing field `tip` at line 1 column "))
      << whole.error().text();
  // Inside a list, the element's index leads the path.
  std::string list = "[" + kText + "," + with("sig", R"("abc")") + "]";
  auto in_list = json::from_text_tracked<std::vector<Tx>>(list);
  ASSERT_FALSE(in_list.ok());
  // Indexes count from zero: the first transaction is valid and the second one, at [1], holds the
  // odd-length signature.
  EXPECT_EQ(in_list.error().path, "[1].sig");
}

TEST(TxJson, NumericKindTagsOnlyInBufferedContent) {
  // The number 0 stands for the index of transfer, in place of the tag's text. The members are
  // otherwise those of the sample, so a successful read has to equal it.
  const std::string text = with("kind", R"({"type":0,"to":)" + q(A2) + R"(,"amount":250000000})");
  auto buffered = read_tx_buffered(*json::parse(text));
  ASSERT_TRUE(buffered.ok()) << buffered.error().text();
  EXPECT_EQ(*buffered, sample_transfer());
  // The generic reader refuses the number although it starts from the same parsed value as the
  // buffered one. This is the one input form on which the two differ, and why it is not passed to
  // read_all.
  for (auto r : {read_tx(text), read_tx_tracked(text), read_tx_value(*json::parse(text))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid type: integer `0`, expected variant identifier");
  }
  EXPECT_EQ(read_tx_tracked(text).error().path, "kind.type");
}

TEST(TxJson, SyntaxFailuresKeepTheirKind) {
  // One text lacks its closing brace, one has a character after the end, and one has a number with
  // a leading zero, which JSON does not allow.
  for (const std::string& text :
       {kText.substr(0, kText.size() - 1), kText + "x", std::string("{\"version\":01}")}) {
    auto r = read_tx(text);
    ASSERT_FALSE(r.ok()) << text;
    // Callers can tell broken JSON from a well-formed text with wrong content by this kind;
    // read_all expects the data kind for the latter.
    EXPECT_EQ(r.error().kind, json::ErrorKind::syntax) << text;
  }
}

}  // namespace
