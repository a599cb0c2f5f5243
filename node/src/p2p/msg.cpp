/*
 * Turns messages into length-prefixed JSON frames and back. One record codec per kind is joined
 * with the tag list into kMsgCodec, which encode_body writes with and both decoders read with.
 * Encoding builds the text first and frame_of then copies it behind its length, a step
 * blocks_frame shares. Decoding tries a direct read and falls back to decode_buffered on any
 * failure. frame_tag and frame_limit work on a frame's first bytes, before any parsing, to pick
 * its size limit.
 */
#include "p2p/msg.h"

#include <fmt/format.h>

#include <cstring>

#include "json/json.h"
#include "types/json_forms.h"
#include "util/endian.h"
#include "util/fault.h"

namespace qvl::p2p {

// ------------------------------------------------------------ codecs

template <typename T>
struct BoxCodec {
  using value_type = Box<T>;
  // Reads into the T that out already owns, so out must not be moved-from: dereferencing such a
  // Box breaks its invariant. A default-constructed Box qualifies, since it allocates a T.
  Status read(json::Reader& r, Box<T>& out) const { return json::codec_of<T>.read(r, *out); }
  void write(json::Writer& w, const Box<T>& v) const { json::codec_of<T>.write(w, *v); }
};

namespace kinds {

// These overloads live in the namespace of the kinds, where argument-dependent lookup on a pointer
// to the kind finds them. The pointer only selects the overload and is never read. Field order
// here is the order on the wire.
constexpr auto json_codec(Msg::Hello*) {
  using namespace json;
  using M = Msg::Hello;
  return record<M>("Hello", field("chain_id", &M::chain_id), field("genesis_hash", &M::genesis_hash),
                   field("height", &M::height));
}
constexpr auto json_codec(Msg::Tx*) { return json::record<Msg::Tx>("Tx", json::field("tx", &Msg::Tx::tx)); }
constexpr auto json_codec(Msg::Proposal*) {
  return json::record<Msg::Proposal>("Proposal", json::field("proposal", &Msg::Proposal::proposal));
}
constexpr auto json_codec(Msg::HaveProposal*) {
  using namespace json;
  using M = Msg::HaveProposal;
  return record<M>("HaveProposal", field("height", &M::height), field("round", &M::round),
                   field("hash", &M::hash, json::hex32));
}
constexpr auto json_codec(Msg::GetProposal*) {
  using namespace json;
  using M = Msg::GetProposal;
  return record<M>("GetProposal", field("height", &M::height), field("round", &M::round));
}
constexpr auto json_codec(Msg::Vote*) {
  return json::record<Msg::Vote>("Vote", json::field("vote", &Msg::Vote::vote));
}
constexpr auto json_codec(Msg::Evidence*) {
  return json::record<Msg::Evidence>("Evidence", json::field("evidence", &Msg::Evidence::evidence));
}
constexpr auto json_codec(Msg::GetBlocks*) {
  return json::record<Msg::GetBlocks>("GetBlocks", json::field("from", &Msg::GetBlocks::from));
}
constexpr auto json_codec(Msg::Blocks*) {
  return json::record<Msg::Blocks>("Blocks", json::field("blocks", &Msg::Blocks::blocks));
}
constexpr auto json_codec(Msg::GetSnapshot*) {
  return json::record<Msg::GetSnapshot>("GetSnapshot", json::field("height", &Msg::GetSnapshot::height));
}
constexpr auto json_codec(Msg::Snapshot*) {
  return json::record<Msg::Snapshot>(
      "Snapshot", json::field("snapshot", &Msg::Snapshot::snapshot, BoxCodec<store::Snapshot>{}));
}
constexpr auto json_codec(Msg::GetSnapshotChunk*) {
  using namespace json;
  using M = Msg::GetSnapshotChunk;
  return record<M>("GetSnapshotChunk", field("height", &M::height), field("index", &M::index));
}
constexpr auto json_codec(Msg::SnapshotChunk*) {
  using namespace json;
  using M = Msg::SnapshotChunk;
  return record<M>("SnapshotChunk", field("height", &M::height), field("index", &M::index),
                   field("total", &M::total), field("data", &M::data, json::hexbytes));
}

}  // namespace kinds

namespace {

constexpr std::string_view kTagList[] = {kTags[0],  kTags[1],  kTags[2], kTags[3], kTags[4],
                                         kTags[5],  kTags[6],  kTags[7], kTags[8], kTags[9],
                                         kTags[10], kTags[11], kTags[12]};
// Tags pair with the alternatives of Msg::Body by position, so kTags, kTagList and the variant
// must change together; swapping two entries in one of them would label one kind with another's
// tag.
constexpr auto kMsgCodec = json::tagged_union<Msg::Body>("Msg", "msg", kTagList);

// A frame of exactly the JSON's length plus the 4 length bytes.
Frame frame_of(std::string_view json) {
  if (json.size() > UINT32_MAX) fault("message serialises: a frame over 4 GiB");
  size_t n = json.size() + 4;
  // The bytes start uninitialised, which works because the two writes below cover all n of them.
  // The stored length leaves out its own 4 bytes: 43 bytes of JSON give a 47-byte buffer starting
  // 00 00 00 2B.
  auto buf = std::make_shared_for_overwrite<uint8_t[]>(n);
  store_be32(buf.get(), static_cast<uint32_t>(json.size()));
  std::memcpy(buf.get() + 4, json.data(), json.size());
  return Frame::adopt(std::move(buf), n);
}

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Only the second byte's range depends on the lead byte. E0 9F BF would spell U+07FF in
      // three bytes and fails the raised lo; ED A0 80 would be the surrogate U+D800 and fails the
      // lowered hi. The F0 and F4 cases below do the same for overlong four-byte forms and for F4
      // 90 80 80, which would be U+110000.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must precede the reads of p[1] and beyond, which a sequence cut off at the end of the text
    // would take past end.
    if (static_cast<size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

// The JSON reader takes up to 128 levels of nesting; messages take 127.
// Finds where a text first opens its 128th level (outside strings), if it
// does; the text need not be valid JSON, the parser judges that.
constexpr int kMaxMessageLevels = 127;

std::optional<size_t> too_deep(std::string_view s) {
  constexpr int kMaxLevels = kMaxMessageLevels;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted as structure.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // For 128 opening brackets in a row this returns index 127, the offset of the last one.
      if (++depth > kMaxLevels) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// Walks the text up to the offset at, counting both line and column from 1. Columns count bytes,
// so a multi-byte character advances col more than once. Offset 127 on the first line becomes
// column 128.
Error too_deep_error(std::string_view json, size_t at) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at; ++i) {
    if (json[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return Error(fmt::format("recursion limit exceeded at line {} column {}", line, col), ErrorCode::syntax);
}

}  // namespace

// ------------------------------------------------------------ frames

Frame encode(const Msg& m) { return encode_body(m.body); }

Frame encode_body(const Msg::Body& body) {
  // One buffer per thread, kept between frames; one that grew past the
  // largest ordinary frame (a snapshot) is let go rather than held.
  thread_local std::string scratch;
  scratch.clear();
  json::append_text(scratch, body, kMsgCodec);
  Frame f = frame_of(scratch);
  // The frame has its own copy by now. Swapping with a temporary releases the memory, whereas
  // clear would keep the capacity for the life of the thread.
  if (scratch.capacity() > kLargeLimit) std::string().swap(scratch);
  return f;
}

Frame blocks_frame(std::span<const std::string> stored_blocks) {
  static constexpr std::string_view kHead = R"({"msg":"blocks","blocks":[)";
  // The head takes 26 bytes and the closing "]}" 2, so 32 covers both; one more per block covers
  // the commas. The appends below therefore need no reallocation.
  size_t n = 32;
  for (const auto& b : stored_blocks) n += b.size() + 1;
  std::string json;
  json.reserve(n);
  json.append(kHead);
  for (size_t i = 0; i < stored_blocks.size(); ++i) {
    if (i > 0) json.push_back(',');
    json.append(stored_blocks[i]);
  }
  json.append("]}");
  return frame_of(json);
}

Result<Msg> decode(std::string_view json) {
  {
    // The messages we write have their tag first: read those straight from
    // the text. Anything that path does not take is read again below, the
    // whole message buffered before its kind is read, which gives the
    // verdict and the message of every refusal.
    // Deeper than a message may be: left to the buffered reading, which
    // gives the refusal its message.
    json::Reader r(json);
    r.limit_depth(kMaxMessageLevels);
    Msg m;
    Status s = kMsgCodec.read_tag_first(r, m.body);
    // A failure here also discards m and sends the text to the second reading, so a partly filled
    // message never leaves this block.
    if (s.ok()) s = r.finish();
    if (s.ok()) return m;
  }
  return decode_buffered(json);
}

Result<Msg> decode_buffered(std::string_view json) {
  // Has to use the same level limit as the direct reader in decode, or the two paths would
  // disagree on a text with 128 levels.
  if (auto at = too_deep(json)) return too_deep_error(json, *at);
  auto r = json::from_text(json, kMsgCodec);
  if (!r.ok()) return Error(r.error().text(), r.error().code());
  Msg m;
  m.body = std::move(r).value();
  return m;
}

std::optional<std::string_view> frame_tag(std::string_view head) {
  static constexpr std::string_view kPrefix = R"({"msg":")";
  // The prefix must match exactly, so a space after the brace or another member first yields no
  // tag, even if the message itself would decode. A head cut before the closing quotation mark
  // does the same.
  if (head.size() <= kPrefix.size() || head.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  size_t q = head.find('"', kPrefix.size());
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view tag = head.substr(kPrefix.size(), q - kPrefix.size());
  if (!valid_utf8(tag)) return std::nullopt;
  return tag;
}

uint64_t frame_limit(std::optional<std::string_view> tag, uint64_t cap) {
  // No tag means the default limit, not a refusal. A blocks message whose tag is not first is thus
  // held to 131072 bytes instead of 8 MiB. Tags not named below, such as tx and evidence, share
  // that default.
  if (!tag) return kDefaultLimit;
  std::string_view t = *tag;
  if (t == "hello" || t == "have_proposal" || t == "get_proposal" || t == "get_blocks" ||
      t == "get_snapshot" || t == "get_snapshot_chunk")
    return kSmallLimit;
  if (t == "vote") return kVoteLimit;
  if (t == "proposal" || t == "blocks" || t == "snapshot_chunk") return kLargeLimit;
  if (t == "snapshot") return cap;
  return kDefaultLimit;
}

std::string Violation::text() const { return fmt::format("{} (+{} points)", what, points); }

std::string PeerError::text() const {
  if (const auto* v = violation()) return v->text();
  // The variant has just two alternatives, so with no Violation inside it holds an Error.
  return std::get<Error>(v_).message();
}

}  // namespace qvl::p2p
