// json::Reader: the pull interface that every codec reads through.
//
// One reader serves the three sources a record can come from, with the same
// rules and messages:
//   - JSON text: the strict parser runs as the codecs pull; strings without
//     escapes are handed out as views into the text (a 5 KB hex signature is
//     decoded straight from the input, never copied);
//   - buffered content: a json::Value already parsed as part of a peer
//     message. Only here may a tagged union's tag be a number (`buffered()`);
//   - a generic json::Value (tools): like buffered content, but numeric tags
//     are refused.
//
// A codec reads exactly one value per call: it either consumes one whole
// value and succeeds, or returns a failure, after which the reader must not
// be used again (the entry points of json.h then turn the failure into a
// ReadError with kind, position and path). Views handed out (strings, names,
// number texts) stay valid until the next call on the reader; the text or
// Value read from must outlive the reader.
//
// Typical codec (a hex string of exactly 32 bytes):
//
//   Status read(json::Reader& r, Hash& out) const {
//     std::string_view s;
//     QVL_TRY(r.read_string(s, "a hex string"));
//     if (s.size() != 64) return Error("expected 32 bytes");
//     return hex::decode_into(s, out);
//   }
//
// A reader is not thread-safe; it is a short-lived object of one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/value.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::json {

// Deepest nesting of arrays and objects accepted; a deeper input is refused
// as a syntax error before any recursion goes further.
inline constexpr int kMaxDepth = 128;

class Reader {
 public:
  // Reads JSON text. With `track_paths`, the member path of a failure is
  // kept (the path-tracking reader of HTTP submissions).
  explicit Reader(std::string_view text, bool track_paths = false);
  // Reads a Value: buffered content (`buffered` true) or a generic value.
  Reader(const Value& root, bool buffered);
  // Reads the elements [from, end) of `array` as if they were one array:
  // the members of a tagged union's array form after its tag.
  static Reader elements_of(const Value& array, size_t from, bool buffered);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&&) = default;

  // Text source: refuses (as a syntax failure) nesting deeper than `levels`
  // (at most kMaxDepth, the default), for a caller whose records take less.
  void limit_depth(int levels) { max_depth_ = levels < kMaxDepth ? levels : kMaxDepth; }

  // True when reading buffered content: numeric union tags are allowed.
  bool buffered() const { return buffered_; }
  bool from_text() const { return text_mode_; }
  bool tracking_paths() const { return track_; }

  // The kind of the next value without consuming it; nullopt when the text
  // holds no value here (any read then fails with a syntax error).
  std::optional<Kind> peek();

  // Each reads one value of its JSON type, or fails as an invalid type
  // naming `expected` ("invalid type: string \"x\", expected u64").
  Status read_bool(bool& out, std::string_view expected);
  Status read_string(std::string_view& out, std::string_view expected);
  // Any JSON number; `text` is its (grammar-checked) JSON text.
  Status read_number(std::string_view& text, std::string_view expected);
  // A JSON integer in [0, max]: a fraction or exponent is
  // an invalid type, a sign or a value above max an invalid value.
  Status read_uint(u128& out, u128 max, std::string_view expected);
  // A JSON integer in the i64 range.
  Status read_int(int64_t& out, std::string_view expected);
  // Consumes a null and returns true when the next value is null; otherwise
  // consumes nothing and returns false.
  bool read_null();

  // Objects: begin_object, then next_member until it gives more == false.
  // After each member name the member's value must be read or skipped.
  Status begin_object(std::string_view expected);
  Status next_member(bool& more, std::string_view& name);
  // Arrays: begin_array, then next_element until more == false; after each
  // true the element must be read or skipped.
  Status begin_array(std::string_view expected);
  Status next_element(bool& more);

  // Skips one well-formed value of any kind.
  Status skip();
  // Reads one value of any kind into `out`.
  Status read_value(Value& out);
  // The next value as a Value: a pointer into the source when reading a
  // Value (no copy), else parsed into `storage`. `out` lives as long as the
  // source, or as `storage`.
  Status take_value(const Value*& out, Value& storage);

  // "invalid type: {the next value}, expected {expected}". Consumes a scalar
  // (so that the position points at its end), only the bracket of a
  // container. Returns a syntax failure when no value is there.
  Error invalid_type(std::string_view expected);

  // Path tracking (no-ops unless tracking_paths()): codecs of containers
  // push the member name or element index they enter and pop it after the
  // value was read. On failure nothing is popped, so the path of the failing
  // member remains.
  void push_name(std::string_view name);
  void push_index(size_t index);
  void pop_path();

  // Text reads: fails unless only white space follows the value.
  Status finish();
  // The ReadError of a failure `e` that this reader's reading returned.
  ReadError failure(const Error& e) const;

 private:
  struct Frame {
    const Value* container;
    size_t index;
  };
  struct PathSegment {
    std::string name;
    size_t index;
    bool is_index;
  };

  // Text source. The lexing functions return false after recording the
  // first syntax failure (its position and message); the public functions
  // turn that into a Status.
  void skip_ws();
  bool syntax(const char* at, std::string_view message);
  bool no_value();
  Error syntax_error() const { return Error(syntax_message_); }
  Status status(bool ok) const { return ok ? Status() : Status(syntax_error()); }
  bool scan_string(std::string_view& out, std::string& scratch);
  bool scan_number(std::string_view& out);
  bool expect_literal(std::string_view word);
  bool enter();
  bool parse_value(Value& out);
  void store_text(Value& out, Kind kind, std::string_view s);
  void store_name(Text& t, std::string_view s);
  bool skip_value();
  bool text_next(bool& more, char close);
  bool text_member(bool& more, std::string_view& name);
  // Value source.
  const Value* take();
  Status value_enter(Kind kind, std::string_view expected);

  bool text_mode_;
  bool buffered_ = false;
  bool track_ = false;
  // Text source: cursor, nesting depth, whether the next member or element
  // is the first of its container.
  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
  int max_depth_ = kMaxDepth;
  bool first_ = false;
  std::string scratch_;       // decoded strings with escapes
  std::string name_scratch_;  // decoded member names with escapes
  // Parsing into a Value: the elements and members of the open containers.
  std::vector<Value> elements_;
  std::vector<Value::Member> members_;
  // The first syntax failure, by byte offset.
  bool syntax_failed_ = false;
  size_t syntax_at_ = 0;
  std::string syntax_message_;
  // Value source: the value to read next (nullptr when none is pending),
  // the open containers, and the first index of a sliced root array.
  const Value* cur_ = nullptr;
  std::vector<Frame> frames_;
  size_t root_from_ = 0;
  std::vector<PathSegment> path_;
};

// The description of a value in failure messages: `string "abc"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`,
// `sequence`, `map`. Untrusted text is escaped and cut to a sane length.
std::string describe(const Value& v);
std::string describe_string(std::string_view s);
std::string describe_number(std::string_view text);
// Untrusted text for a message: JSON-escaped, cut to at most `max` bytes
// (on a character boundary) with "..." appended when cut.
std::string echo(std::string_view s, size_t max = 64);

// The shared failure texts of the record layer.
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_length(size_t length, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_type(std::string_view found, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (`a` alone for one
// name, "`a` or `b`" for two).
Error unknown_variant(std::string_view given, const std::string_view* names, size_t count);
// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(size_t n);

}  // namespace qvl::json
