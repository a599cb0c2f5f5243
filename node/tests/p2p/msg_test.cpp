// The wire format: golden frames, the reader's accept/refuse table, the tag
// and limit inspectors, and a round trip over every kind.
#include "p2p/msg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json.h"
#include "support/fixtures.h"

namespace qvl::p2p {
namespace {

using testkit::addr;
using testkit::bytes_of;
using testkit::hash_of;

// Writes two lowercase digits per byte, high half first: 0xAB gives 10 then 11, so "ab". The
// golden texts below compare against this output, so both the case and the digit order matter.
std::string hex_of(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The 4 length bytes of a frame, as hex.
std::string head_of(const Frame& f) { return hex_of(f.bytes().subspan(0, 4)); }

// The vote's fields are fixed except for those made from fill: the block hash, the validator
// address and the three signature bytes. The golden vote uses fill 1 and expects its signature to
// read "010203", so other fills give votes that differ in all three places.
types::Vote sample_vote(uint8_t fill) {
  types::Vote v;
  v.vtype = types::VoteType::Precommit;
  v.height = 9;
  v.round = 2;
  v.block_hash = hash_of(fill);
  v.validator = addr(0x01, fill);
  v.sig = bytes_of(3, fill);
  return v;
}

// The kind has to stay a transfer, because tx_with_kind_tag searches the encoded text for exactly
// that kind's tag.
types::Tx sample_tx() {
  return types::Tx::make("quorveler-test", addr(0x01, 0x11), 4, types::Transfer{addr(0x02, 0x22), 1000}, 2,
                         Alg(Alg::MlDsa44));
}

// The header and the commit carry the same height. The commit's hash is a filler made from the
// height's low byte, not computed from the block, so heights 1 and 257 share one; these tests only
// write and read the block and never check the hash against it.
store::StoredBlock sample_stored_block(uint64_t h) {
  store::StoredBlock b;
  b.block.header.height = h;
  b.block.header.proposer = addr(0x01, 0x33);
  b.commit.height = h;
  b.commit.block_hash = hash_of(static_cast<uint8_t>(h));
  return b;
}

TEST(Frames, GoldenBytes) {
  struct Case {
    const char* name;
    Msg msg;
    // The expected length prefix in hex, or empty to skip the literal comparison. The prefix is
    // still checked against the JSON's size in that case.
    std::string head;
    std::string json;
  };
  // The heads count JSON bytes only, not the four prefix bytes. The get_proposal text is 43
  // characters long, which is 0x2b, and the empty block list is 28, which is 0x1c. The numbers at
  // the top of their range, such as round 4294967295, must be written out in full digits.
  const Case cases[] = {
      {"get_proposal", Msg::GetProposal{7, 1}, "0000002b", R"({"msg":"get_proposal","height":7,"round":1})"},
      {"snapshot_chunk", Msg::SnapshotChunk{500, 0, 2, {0x00, 0xFF}}, "00000047",
       R"({"msg":"snapshot_chunk","height":500,"index":0,"total":2,"data":"00ff"})"},
      {"empty chunk data", Msg::SnapshotChunk{1, 0, 1, {}}, "",
       R"({"msg":"snapshot_chunk","height":1,"index":0,"total":1,"data":""})"},
      {"empty blocks", Msg::Blocks{}, "0000001c", R"({"msg":"blocks","blocks":[]})"},
      {"hello with escapes", Msg::Hello{"a\"b\\c\n", "00ff", 18446744073709551615u}, "",
       R"({"msg":"hello","chain_id":"a\"b\\c\n","genesis_hash":"00ff","height":18446744073709551615})"},
      {"have_proposal", Msg::HaveProposal{3, 4294967295u, hash_of(0xAB)}, "",
       R"({"msg":"have_proposal","height":3,"round":4294967295,"hash":")" + hex_of(hash_of(0xAB)) + R"("})"},
      {"get_blocks", Msg::GetBlocks{0}, "", R"({"msg":"get_blocks","from":0})"},
      {"get_snapshot", Msg::GetSnapshot{12}, "", R"({"msg":"get_snapshot","height":12})"},
      {"get_snapshot_chunk", Msg::GetSnapshotChunk{12, 3}, "",
       R"({"msg":"get_snapshot_chunk","height":12,"index":3})"},
      {"vote", Msg::Vote{sample_vote(0x01)}, "",
       R"({"msg":"vote","vote":{"vtype":"precommit","height":9,"round":2,"block_hash":")" +
           hex_of(hash_of(0x01)) + R"(","validator":")" + hex_of(addr(0x01, 0x01).bytes) +
           R"(","sig":"010203"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = encode(c.msg);
    EXPECT_EQ(f.json(), c.json);
    EXPECT_EQ(f.size(), c.json.size() + 4);
    // Rebuilds the big-endian length by hand, so the prefix is checked without help from the code
    // under test. The first three bytes are widened before the shift; otherwise a first byte of
    // 0x80 or more would be shifted into the sign bit of an int.
    uint32_t n = (uint32_t{f.data()[0]} << 24) | (uint32_t{f.data()[1]} << 16) |
                 (uint32_t{f.data()[2]} << 8) | f.data()[3];
    EXPECT_EQ(n, c.json.size());
    if (!c.head.empty()) {
      EXPECT_EQ(head_of(f), c.head);
    }
  }
}

TEST(Frames, BlocksFrameSplicesTextsAsEncodeWrites) {
  // With no texts there is nothing to join, and the result must still be the frame of an empty
  // list, without a stray comma.
  EXPECT_EQ(blocks_frame({}), encode(Msg::Blocks{}));

  std::vector<store::StoredBlock> blocks = {sample_stored_block(1), sample_stored_block(2)};
  std::vector<std::string> texts;
  // Each block is turned into text on its own, and blocks_frame then joins the ready texts. The
  // comparison below holds only while to_text writes a block exactly as encode writes it inside a
  // message.
  for (const auto& b : blocks) texts.push_back(json::to_text(b));
  Frame spliced = blocks_frame(texts);
  EXPECT_EQ(spliced, encode(Msg::Blocks{blocks}));
  EXPECT_EQ(spliced.json(), R"({"msg":"blocks","blocks":[)" + texts[0] + "," + texts[1] + "]}");

  // Texts are copied, not checked: garbage in makes a frame nobody accepts.
  std::vector<std::string> bad = {"{", "x"};
  Frame f = blocks_frame(bad);
  EXPECT_EQ(f.json(), R"({"msg":"blocks","blocks":[{,x]})");
  EXPECT_FALSE(decode(f.json()).ok());
}

TEST(Frames, CopiesShareOneBuffer) {
  Frame a = encode(Msg::GetBlocks{5});
  Frame b = a;
  // Equal data pointers show that the copy did not duplicate the bytes, and the count of 2 is a
  // and b themselves.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 2);
}

TEST(FrameTag, ReadsOnlyTheExactPrefix) {
  struct Case {
    std::string head;
    // Empty when no tag can be read, which is a different answer from a tag that is the empty
    // string.
    std::optional<std::string> tag;
  };
  // The tag runs from the fixed prefix to the next quote byte, whatever stands before that quote.
  // In the escaped case the quote after the backslash ends it, which leaves the letter v and one
  // backslash.
  const Case cases[] = {
      {R"({"msg":"vote")", "vote"},
      {R"({"msg":"vote","vote":{)", "vote"},
      {R"({"msg":")", std::nullopt},        // the prefix alone
      {R"({"msg":"")", ""},                 // an empty tag
      {R"({ "msg":"vote")", std::nullopt},  // white space in the prefix
      {R"({"msg":"vo)", std::nullopt},      // no closing quote
      {R"({"height":5,"msg":"get_snapshot"})", std::nullopt},
      {R"({"msg":"v\"ote")", "v\\"},          // escapes are not read
      {"{\"msg\":\"\xff\"", std::nullopt},    // not UTF-8
      {"{\"msg\":\"\xc3\xa9\"", "\xc3\xa9"},  // UTF-8 is fine
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto t = frame_tag(c.head);
    // This has to stop the test on a mismatch: the comparison below reads c.tag whenever t has a
    // value.
    ASSERT_EQ(t.has_value(), c.tag.has_value());
    if (t) {
      EXPECT_EQ(*t, *c.tag);
    }
  }
}

TEST(FrameLimit, PerTag) {
  struct Case {
    std::optional<std::string> tag;
    uint64_t want;
  };
  // Tags are matched exactly, so "Vote" is treated like any unknown tag and gets 131072, not the
  // 65536 of "vote". An empty tag and a missing one get that same default. The figure for
  // "snapshot" is the one handed to frame_limit in the loop below.
  const Case cases[] = {
      {"hello", 4096},
      {"have_proposal", 4096},
      {"get_proposal", 4096},
      {"get_blocks", 4096},
      {"get_snapshot", 4096},
      {"get_snapshot_chunk", 4096},
      {"vote", 65536},
      {"Vote", 131072},
      {"tx", 131072},
      {"evidence", 131072},
      {"proposal", 8388608},
      {"blocks", 8388608},
      {"snapshot_chunk", 8388608},
      {"snapshot", 268435456},
      {"", 131072},
      {"whatever", 131072},
      {std::nullopt, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.value_or("<none>"));
    // The view starts out empty and is set only when the case has a tag, which keeps a missing tag
    // apart from an empty one. It points into the case's own string, which outlives the call.
    std::optional<std::string_view> t;
    if (c.tag) t = *c.tag;
    EXPECT_EQ(frame_limit(t, 268435456), c.want);
  }
  // The snapshot limit is the second argument as given, even when that is far below the limits of
  // the other tags.
  EXPECT_EQ(frame_limit("snapshot", 7), 7u);
}

// The object is one level and the arrays add levels - 1 more, so nested(127) holds 126 arrays. The
// table below accepts 127 levels and refuses 128. Pass at least 2: with 1 the member has no value,
// and with 0 the repeat count wraps round to a huge size.
std::string nested(int levels) {
  // An ignored member whose value nests arrays so that the whole message
  // reaches `levels` levels (the message object is level 1).
  return R"({"msg":"get_blocks","from":3,"x":)" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

// A transaction's JSON with its kind's tag replaced by `tag`.
std::string tx_with_kind_tag(const std::string& tag) {
  // The text is copied into a string of its own, since the frame it comes from is a temporary that
  // ends with this statement.
  std::string json(encode(Msg::Tx{sample_tx()}).json());
  // Skips the five characters of the "tx" key and its colon. The message's own tag is also "tx"
  // but is followed by a comma, so the search does not stop there.
  json = json.substr(json.find(R"("tx":)") + 5);
  json.pop_back();  // the message's closing brace
  const std::string from = R"("type":"transfer")";
  const size_t at = json.find(from);
  // If the writer ever spells the kind differently, the transaction comes back unchanged. The row
  // with index 99 would then be accepted and fail, which is how such a change shows up.
  if (at == std::string::npos) return json;
  // The replacement goes in as raw JSON, so a caller who wants a string must bring the quotes,
  // while a bare 0 becomes a number.
  return json.replace(at, from.size(), R"("type":)" + tag);
}

TEST(Reader, AcceptsAndRefuses) {
  struct Case {
    std::string json;
    bool ok;
    std::string contains;  // a fragment of the error text, or of nothing
  };
  // One byte too few and one too many for a 32-byte hash: 62 digits are 31 bytes and 66 are 33.
  // Both have an even length, so it is the size that gets refused and not a half byte.
  const std::string h62(62, 'a'), h66(66, 'a');
  // Integer limits are tested on both sides: 18446744073709551615 fits 64 bits and the next number
  // does not, and 4294967296 is one more than a 32-bit round can hold. An empty fragment on a
  // refused row means that any error text will do.
  const Case cases[] = {
      // Accepted forms.
      {R"({"msg":"get_blocks","from":3})", true, ""},
      {R"({"from":3,"msg":"get_blocks"})", true, ""},
      {R"({"msg":"get_blocks","from":3,"extra":[1,{"a":null}]})", true, ""},
      {R"(["get_blocks",3])", true, ""},
      {" \t\r\n{\"msg\":\"get_blocks\",\"from\":3} \n", true, ""},
      {R"({"m\u0073g":"get_blocks","fr\u006fm":3})", true, ""},
      {R"({"msg":"get_blocks","from":18446744073709551615})", true, ""},
      {nested(127), true, ""},
      // Not a message at all.
      {R"("get_blocks")", false, "internally tagged enum Msg"},
      {"3", false, "internally tagged enum Msg"},
      {"null", false, "internally tagged enum Msg"},
      {"", false, ""},
      {R"({"msg":"get_blocks","from":3} x)", false, ""},
      {R"({"msg":"get_blocks","from":3}{})", false, ""},
      {nested(128), false, ""},
      {"{\"msg\":\"hello\",\"chain_id\":\"\xff\",\"genesis_hash\":\"\",\"height\":1}", false, ""},
      // The tag.
      {R"({"from":3})", false, "missing field `msg`"},
      {R"({"msg":"get_blocks","msg":"get_blocks","from":3})", false, "duplicate field `msg`"},
      {R"({"msg":"get_block","from":3})", false, "unknown variant `get_block`"},
      {R"({"msg":"Get_blocks","from":3})", false, "unknown variant"},
      {R"({"msg":7,"from":3})", false, "variant"},
      {R"({"msg":null,"from":3})", false, "variant"},
      {R"([])", false, ""},
      // The fields.
      {R"({"msg":"get_blocks"})", false, "missing field `from`"},
      {R"({"msg":"get_blocks","from":3,"from":4})", false, "duplicate field `from`"},
      {R"({"msg":"get_blocks","from":1.0})", false, ""},
      {R"({"msg":"get_blocks","from":1e2})", false, ""},
      {R"({"msg":"get_blocks","from":-1})", false, ""},
      {R"({"msg":"get_blocks","from":null})", false, ""},
      {R"({"msg":"get_blocks","from":"3"})", false, ""},
      {R"({"msg":"get_blocks","from":18446744073709551616})", false, ""},
      {R"({"msg":"get_proposal","height":1,"round":4294967296})", false, ""},
      {R"({"msg":"hello","chain_id":null,"genesis_hash":"","height":1})", false, ""},
      {R"(["get_blocks"])", false, ""},
      {R"(["get_blocks",3,4])", false, ""},
      // Hex fields.
      {R"({"msg":"have_proposal","height":1,"round":0,"hash":")" + h62 + R"("})", false, "expected 32 bytes"},
      {R"({"msg":"have_proposal","height":1,"round":0,"hash":")" + h66 + R"("})", false, "expected 32 bytes"},
      {R"({"msg":"snapshot_chunk","height":1,"index":0,"total":1,"data":"abc"})", false, ""},
      {R"({"msg":"snapshot_chunk","height":1,"index":0,"total":1,"data":"zz"})", false, ""},
      {R"({"msg":"snapshot_chunk","height":1,"index":0,"total":1,"data":"ABcd"})", true, ""},
      // The hello's genesis hash is text, compared later, never decoded.
      {R"({"msg":"hello","chain_id":"c","genesis_hash":"not hex","height":1})", true, ""},
      // Tag first but not for the direct path: a second tag (also spelt
      // with escapes), a tag with escapes, a space before the first member.
      {R"({"msg":"get_blocks","from":3,"msg":"get_blocks"})", false, "duplicate field `msg`"},
      {R"({"msg":"get_blocks","m\u0073g":"x","from":3})", false, "duplicate field `msg`"},
      {R"({"msg":"get_bl\u006fcks","from":3})", true, ""},
      {R"({ "msg" : "get_blocks" , "from" : 3 })", true, ""},
      {R"({"msg":"get_blocks","from":3,"ignored":{"deep":[1,2,{"x":"y"}]}})", true, ""},
      {R"({"msg":"get_blocks","from":3,"ignored":[1,2})", false, ""},
      {R"({"msg":"get_blocks","from":3,"ignored":"\ud800"})", false, ""},
      // The kind of a transaction is a nested union: only the buffered
      // reading takes its index for its name.
      {R"({"msg":"tx","tx":)" + tx_with_kind_tag(R"("transfer")") + "}", true, ""},
      {R"({"msg":"tx","tx":)" + tx_with_kind_tag("0") + "}", true, ""},
      {R"({"msg":"tx","tx":)" + tx_with_kind_tag("99") + "}", false, "variant index"},
  };
  for (const auto& c : cases) {
    // Cuts the label short, because the nested texts run to more than 250 characters; a shorter
    // text is used whole.
    SCOPED_TRACE(c.json.substr(0, 120));
    auto r = decode(c.json);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("accepted") : r.error().message());
    if (!r.ok() && !c.contains.empty()) {
      EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
    }
    // The direct path and the reference reader agree on every text, to the
    // byte of a refusal's message.
    auto reference = decode_buffered(c.json);
    // Must stop the test on a mismatch, because the branches below read a value or an error from
    // both results according to r alone.
    ASSERT_EQ(reference.ok(), r.ok());
    if (r.ok()) {
      // The two messages are compared through their encodings, so a difference in any written
      // field shows up.
      EXPECT_EQ(encode(*r), encode(*reference));
    } else {
      EXPECT_EQ(r.error().message(), reference.error().message());
      EXPECT_EQ(r.error().code(), reference.error().code());
    }
  }
}

// In the array form the tag comes first and the fields follow by position, so the 3 lands in
// "from". In the object form the members are matched by name: the tag may come last, and the
// unknown "x" is passed over.
TEST(Reader, ArrayAndObjectFormsReadTheSame) {
  auto a = decode(R"(["get_blocks",3])");
  auto b = decode(R"({"x":[],"from":3,"msg":"get_blocks"})");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->is<Msg::GetBlocks>());
  EXPECT_EQ(a->get_if<Msg::GetBlocks>()->from, 3u);
  EXPECT_EQ(encode(*a), encode(*b));

  // Hex digits are read in either case and give the same bytes, so 64 times "A" and 64 times "a"
  // are one hash.
  auto upper =
      decode(R"({"msg":"have_proposal","height":1,"round":0,"hash":")" + std::string(64, 'A') + R"("})");
  auto lower =
      decode(R"({"msg":"have_proposal","height":1,"round":0,"hash":")" + std::string(64, 'a') + R"("})");
  ASSERT_TRUE(upper.ok() && lower.ok());
  EXPECT_EQ(upper->get_if<Msg::HaveProposal>()->hash, lower->get_if<Msg::HaveProposal>()->hash);
}

// A message of each kind, with fields drawn from `rng`.
Msg random_msg(size_t kind, std::mt19937_64& rng) {
  // Two of the four outcomes are edges, zero and the largest value, and the other two are plain
  // draws. The return type is deduced, so every return here must have the same type.
  auto u64 = [&] {
    // Edge values as often as ordinary ones.
    switch (rng() % 4) {
      case 0: return uint64_t{0};
      case 1: return ~uint64_t{0};
      default: return rng();
    }
  };
  // Narrowing keeps the edges: zero stays zero, and the largest 64-bit value becomes 4294967295,
  // the largest 32-bit one.
  auto u32 = [&] { return static_cast<uint32_t>(u64()); };
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  // Joins 0 to 11 pieces from the pool, which mixes characters JSON has to escape with two- and
  // three-byte UTF-8 characters. Each piece is a whole character, so the result is always valid
  // UTF-8; single random bytes would make texts the reader refuses.
  auto text = [&] {
    std::string s;
    size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      static const char* pool[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac", "/", "z"};
      // The 9 is the number of entries in the pool and has to change along with it.
      s += pool[rng() % 9];
    }
    return s;
  };
  // The case numbers must follow the order of the message kinds, which the round trip checks
  // through index(). A kind added after the last one would fall to the default, come back as a
  // snapshot chunk and fail that check until it gets a case of its own.
  switch (kind) {
    case 0: return Msg::Hello{text(), text(), u64()};
    case 1: {
      types::Tx tx = sample_tx();
      tx.nonce = u64();
      tx.sig = bytes_of(rng() % 8, byte());
      return Msg::Tx{tx};
    }
    case 2: {
      types::Proposal p;
      p.height = u64();
      p.round = u32();
      p.block.header.height = p.height;
      p.block.header.proposer = addr(0x10, 0x44);
      p.block.txs.push_back(sample_tx());
      p.sig = bytes_of(rng() % 5, byte());
      return Msg::Proposal{p};
    }
    case 3: return Msg::HaveProposal{u64(), u32(), hash_of(byte())};
    case 4: return Msg::GetProposal{u64(), u32()};
    case 5: {
      types::Vote v = sample_vote(byte());
      // About half the votes go without a block hash, so the optional field is exercised both set
      // and unset.
      if (rng() % 2) v.block_hash.reset();
      v.height = u64();
      return Msg::Vote{v};
    }
    case 6: return Msg::Evidence{types::Evidence{sample_vote(byte()), sample_vote(byte())}};
    case 7: return Msg::GetBlocks{u64()};
    case 8: {
      Msg::Blocks b;
      // The count is drawn once, when the loop starts, and gives 0 to 2 blocks, so empty lists are
      // covered too.
      for (size_t i = rng() % 3; i > 0; --i) b.blocks.push_back(sample_stored_block(u64()));
      return b;
    }
    case 9: return Msg::GetSnapshot{u64()};
    case 10: {
      store::Snapshot s;
      s.header.height = u64();
      s.header.proposer = addr(0x02, 0x55);
      s.commit.height = s.header.height;
      return Msg::Snapshot{s};
    }
    case 11: return Msg::GetSnapshotChunk{u64(), u32()};
    default: return Msg::SnapshotChunk{u64(), u32(), u32(), bytes_of(rng() % 40, byte())};
  }
}

TEST(RoundTrip, EveryKindReadsBackAsWritten) {
  // The fixed seed makes every run of the same build draw the same messages, so a failure can be
  // repeated.
  std::mt19937_64 rng(20261216);
  for (size_t kind = 0; kind < Msg::kKinds; ++kind) {
    for (int i = 0; i < 50; ++i) {
      Msg m = random_msg(kind, rng);
      ASSERT_EQ(m.index(), kind);
      // The inspector below gets only the first 32 bytes. The longest tag, get_snapshot_chunk,
      // needs 27 of them: 8 for the prefix, 18 for the name and 1 for the closing quote. In a
      // hello the cut falls inside the chain id and may split a character there, which must not
      // keep the tag from being read.
      Frame f = encode(m);
      // The inspectors see the same tag the writer wrote.
      ASSERT_EQ(frame_tag(f.json().substr(0, 32)).value_or("?"), m.tag()) << f.json();
      auto back = decode(f.json());
      ASSERT_TRUE(back.ok()) << m.tag() << ": " << back.error().message() << "\n" << f.json();
      ASSERT_EQ(back->index(), kind);
      ASSERT_EQ(encode(*back), f) << f.json();
    }
  }
}

TEST(RoundTrip, FieldsSurviveExactly) {
  // The height is the largest 64-bit value, which a reader going through a double would round up,
  // and the total is the largest 32-bit one.
  Msg::SnapshotChunk c{~uint64_t{0}, 7, ~uint32_t{0}, bytes_of(33, 0xF0)};
  auto back = decode(encode(c).json());
  ASSERT_TRUE(back.ok());
  const auto* got = back->get_if<Msg::SnapshotChunk>();
  // Guards the field checks below, as get_if gives a null pointer when the message is of another
  // kind.
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->height, c.height);
  EXPECT_EQ(got->index, c.index);
  EXPECT_EQ(got->total, c.total);
  EXPECT_EQ(got->data, c.data);

  types::Vote v = sample_vote(0x42);
  auto vb = decode(encode(Msg::Vote{v}).json());
  ASSERT_TRUE(vb.ok());
  EXPECT_EQ(vb->get_if<Msg::Vote>()->vote, v);
}

TEST(Violations, ShowWhatThenPoints) {
  // The points are kept apart from the message and are added only when the text is built, as
  // "(+100 points)".
  PeerError e = violation(100, "bad hello: wrong chain");
  ASSERT_NE(e.violation(), nullptr);
  EXPECT_EQ(e.violation()->points, 100u);
  EXPECT_EQ(e.text(), "bad hello: wrong chain (+100 points)");
  // An ordinary error also converts to a PeerError but carries no violation, so callers must test
  // the pointer before reading points, and its text gets no suffix.
  PeerError plain = Error("connection reset");
  EXPECT_EQ(plain.violation(), nullptr);
  EXPECT_EQ(plain.text(), "connection reset");
}

}  // namespace
}  // namespace qvl::p2p
