/*
 * Reads JSON through one pull interface from two sources: text, walked by p_ between begin_ and
 * end_, or a Value tree, walked by cur_ and a stack of frames. A caller begins a container, asks
 * for the next member or element until `more` is false, reads or skips each value in between, and
 * calls finish() at the end. The text scanners return false after syntax() has recorded the
 * failure, while mismatches of type or value travel as an Error. failure() then combines either
 * sort with the position and the member path.
 */
#include "json/reader.h"

#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "json/scan.h"
#include "json/writer.h"
#include "util/fault.h"

namespace qvl::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Goes by spelling, not by value: `1.0` and `1e3` count as floating point although they are whole.
bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates are not checked here;
// scan_string refuses unpaired ones and joins pairs before calling.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Parses a JSON integer text (grammar already checked) into [0, max].
Status uint_from_text(std::string_view t, u128 max, std::string_view expected, u128& out) {
  // A fraction or exponent is a wrong type, whatever its sign; the checks after this one report a
  // wrong value.
  if (!is_integer_text(t)) return invalid_type(describe_number(t), expected);
  // Any minus sign is refused, so `-0` fails here although int_from_text reads it as 0.
  if (t[0] == '-') return invalid_value(describe_number(t), expected);
  u128 v = 0;
  for (char c : t) {
    u128 d = static_cast<u128>(c - '0');
    if (v > (max - d) / 10) return invalid_value(describe_number(t), expected);
    v = v * 10 + d;
  }
  out = v;
  return {};
}

// Reads sign and magnitude apart, because the negative side reaches one further: 2^63 against 2^63
// - 1.
Status int_from_text(std::string_view t, std::string_view expected, int64_t& out) {
  if (!is_integer_text(t)) return invalid_type(describe_number(t), expected);
  bool neg = t[0] == '-';
  u128 limit = neg ? (u128{1} << 63) : static_cast<u128>(INT64_MAX);
  u128 mag;
  // The inner error would quote the digits without their sign, so it is replaced by one that
  // quotes the whole text.
  if (!uint_from_text(t.substr(neg ? 1 : 0), limit, expected, mag).ok())
    return invalid_value(describe_number(t), expected);
  if (neg) {
    // 2^63 does not fit in int64_t, so one is taken off before the cast and again after negating:
    // for -9223372036854775808, mag - 1 is 9223372036854775807, and its negative less 1 is
    // INT64_MIN. Zero is split off because mag - 1 would wrap.
    out = mag == 0 ? 0 : static_cast<int64_t>(-static_cast<int64_t>(mag - 1) - 1);
  } else {
    out = static_cast<int64_t>(mag);
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------ messages

// Untrusted text in a message: escaped so that no control character (DEL,
// C1 controls and line separators included) reaches a terminal, log or page.
std::string echo(std::string_view s, size_t max) { return text::printable(s, max); }

std::string describe_string(std::string_view s) { return fmt::format("string \"{}\"", echo(s)); }

std::string describe_number(std::string_view t) {
  return fmt::format("{} `{}`", is_integer_text(t) ? "integer" : "floating point", echo(t, 40));
}

// Scalars are shown with their content, containers only by their kind, so a large array or object
// does not swell the message.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number: return describe_number(v.number_text());
    case Kind::string: return describe_string(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "?";
}

Error missing_field(std::string_view name) { return fail("missing field `{}`", name); }
Error duplicate_field(std::string_view name) { return fail("duplicate field `{}`", name); }
Error invalid_length(size_t length, std::string_view expected) {
  return fail("invalid length {}, expected {}", length, expected);
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return fail("invalid value: {}, expected {}", found, expected);
}
Error invalid_type(std::string_view found, std::string_view expected) {
  return fail("invalid type: {}, expected {}", found, expected);
}

// `given` comes from the input and is escaped; `names` are printed as they are. Three names give
// "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view given, const std::string_view* names, size_t count) {
  std::string list;
  if (count == 0) {
    list = "no variant";
  } else if (count == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < count; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return fail("unknown variant `{}`, expected {}", echo(given), list);
}

std::string elements_in_sequence(size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string ReadError::text() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (line != 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

// ------------------------------------------------------------ set-up

Reader::Reader(std::string_view text, bool track_paths)
    : text_mode_(true),
      track_(track_paths),
      begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()) {}

// Only the address of `root` is kept, so the Value must outlive the reader and the views read from
// it.
Reader::Reader(const Value& root, bool buffered) : text_mode_(false), buffered_(buffered), cur_(&root) {}

Reader Reader::elements_of(const Value& array, size_t from, bool buffered) {
  QVL_INVARIANT(array.is_array(), "json reader: elements_of needs an array");
  Reader r(array, buffered);
  // Used up by the first value_enter(), which makes the root array start at this element.
  r.root_from_ = from;
  return r;
}

void Reader::push_name(std::string_view name) {
  // The name is copied because the view may point into name_scratch_, which the next escaped
  // member name overwrites.
  if (track_) path_.push_back({std::string(name), 0, false});
}

void Reader::push_index(size_t index) {
  if (track_) path_.push_back({{}, index, true});
}

void Reader::pop_path() {
  if (track_ && !path_.empty()) path_.pop_back();
}

// Call it after the root value has been read. A tree has nothing after its root, so only text is
// checked.
Status Reader::finish() {
  if (!text_mode_) return {};
  skip_ws();
  if (p_ != end_) {
    syntax(p_, "trailing characters after the JSON value");
    return syntax_error();
  }
  return {};
}

// A syntax error has the exact offset that syntax() stored. A data error is placed on the last
// byte consumed: in `{"a":true}` with a number wanted for `a`, invalid_type() has consumed `true`,
// p_ is at offset 9, `at` is 8 and the column is 9.
ReadError Reader::failure(const Error& e) const {
  ReadError f;
  f.kind = syntax_failed_ ? ErrorKind::syntax : ErrorKind::data;
  f.message = e.message();
  if (text_mode_) {
    size_t at = syntax_failed_ ? syntax_at_ : (p_ > begin_ ? static_cast<size_t>(p_ - begin_) - 1 : 0);
    size_t line = 1, line_start = 0;
    // Lines are counted only once something has failed, so normal reading does not pay for it.
    // Only `\n` starts a new line, and columns count bytes, not characters.
    for (size_t i = 0; i < at; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    f.line = line;
    f.column = at - line_start + 1;
  }
  // Joins the segments still on the stack: name `a`, index 2, name `b` give `a[2].b`.
  for (const PathSegment& s : path_) {
    if (s.is_index) {
      f.path += fmt::format("[{}]", s.index);
    } else {
      if (!f.path.empty()) f.path += '.';
      f.path += echo(s.name);
    }
  }
  return f;
}

// ------------------------------------------------------- text: lexing

void Reader::skip_ws() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Called where a value should start and none does; it picks the message and returns false.
bool Reader::no_value() {
  if (p_ == end_) return syntax(p_, "unexpected end of input");
  // Three bytes are compared only at the very start of the text; the same bytes further on get the
  // general message.
  if (p_ == begin_ && end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
    return syntax(p_, "a byte order mark is not allowed");
  return syntax(p_, "expected a JSON value");
}

// The first failure wins, so a later call made while unwinding cannot move the position or change
// the message. The result is false in every case, which lets scanners write `return syntax(...)`.
bool Reader::syntax(const char* at, std::string_view message) {
  if (!syntax_failed_) {
    syntax_failed_ = true;
    syntax_at_ = static_cast<size_t>(at - begin_);
    syntax_message_ = message;
  }
  return false;
}

// Precondition: p_ is on the opening bracket. text_next() lowers depth_ again when it consumes the
// closing one.
bool Reader::enter() {
  // Tested before the increment: with a limit of 128, the 128th level opens and the 129th is
  // refused. This also bounds the recursion of parse_value() and skip_value().
  if (depth_ >= max_depth_) {
    return syntax(p_, max_depth_ == kMaxDepth ? std::string_view("nesting deeper than 128 levels")
                                              : std::string_view("nesting deeper than the reader's limit"));
  }
  ++depth_;
  ++p_;
  // One flag serves all depths: text_next() clears it before an inner container can be entered, so
  // the outer one finds it false when the inner one has closed.
  first_ = true;
  return true;
}

// p_ moves only when the whole word matches. What follows is not looked at: in `nullx` the `x` is
// left for text_next() or finish() to refuse.
bool Reader::expect_literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (p_ + i == end_) return syntax(end_, "unexpected end of input");
    if (p_[i] != word[i]) return syntax(p_ + i, fmt::format("invalid literal, expected `{}`", word));
  }
  p_ += word.size();
  return true;
}

// Checks the grammar and returns the exact text as a view into the input; nothing is converted, so
// no digit is lost.
bool Reader::scan_number(std::string_view& out) {
  const char* s = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return syntax(p_, "invalid number");
  // A zero must be the whole integer part: `0`, `-0` and `0.5` pass, `01` fails at its second
  // digit.
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return syntax(p_, "invalid number: leading zero");
  } else {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return syntax(p_, "invalid number: no digit after the decimal point");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return syntax(p_, "invalid number: no digit in the exponent");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  out = std::string_view(s, static_cast<size_t>(p_ - s));
  return true;
}

// Precondition: *p_ == '"'. Plain strings come out as views into the text;
// a string with escapes is decoded into `scratch`.
bool Reader::scan_string(std::string_view& out, std::string& scratch) {
  const char* start = ++p_;
  // `run` marks the first byte not yet copied to `scratch`. Bytes between escapes are copied in
  // one go, when the next escape or the closing quote is met.
  const char* run = start;
  bool escaped = false;
  for (;;) {
    // On success p_ stands on a byte that needs a decision: quote, backslash, control character or
    // part of a longer UTF-8 sequence.
    if (!scan::find_special(p_, end_)) return syntax(p_, "unexpected end of input in a string");
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        scratch.append(run, p_);
        out = scratch;
      } else {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      // Cleared at the first escape, not on entry, so a plain string leaves `scratch` alone. A
      // decoded result lasts only until the same buffer is used for another escaped string.
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      scratch.append(run, p_);
      // Keeps the place of the backslash, because p_ has moved on by the time a surrogate error
      // must point at it.
      const char* esc = p_;
      if (end_ - p_ < 2) return syntax(end_, "unexpected end of input in a string");
      char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](uint32_t& cp) -> bool {
            // All four bytes must be there before any is read; p_ moves only when all are hex
            // digits.
            if (end_ - p_ < 4) return syntax(end_, "unexpected end of input in a string");
            cp = 0;
            for (int i = 0; i < 4; ++i) {
              int d = hex_digit(p_[i]);
              if (d < 0) return syntax(p_ + i, "invalid \\u escape");
              cp = cp << 4 | static_cast<uint32_t>(d);
            }
            p_ += 4;
            return true;
          };
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax(esc, "unpaired surrogate in a \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
              return syntax(esc, "unpaired surrogate in a \\u escape");
            p_ += 2;
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return syntax(esc, "unpaired surrogate in a \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(scratch, cp);
          break;
        }
        default: return syntax(esc + 1, "invalid escape in a string");
      }
      run = p_;
      continue;
    }
    if (c < 0x20) return syntax(p_, "control character in a string");
    // Steps over the whole sequence, so its continuation bytes are not examined as if they began a
    // character.
    size_t n = scan::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                   reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return syntax(p_, "invalid UTF-8 in a string");
    p_ += n;
  }
}

// Moves past the separator before the next member or element: true and
// positioned at it, or false after the closing bracket.
bool Reader::text_next(bool& more, char close) {
  skip_ws();
  if (p_ == end_) return syntax(p_, "unexpected end of input");
  // Before the first item no comma is wanted and the container may be empty. In `[,1]` the comma
  // is left in place, and the caller then fails to find a value there.
  if (first_) {
    first_ = false;
    if (*p_ == close) {
      ++p_;
      --depth_;
      more = false;
      return true;
    }
    more = true;
    return true;
  }
  if (*p_ == close) {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  if (*p_ != ',') {
    return syntax(p_, close == '}' ? "expected `,` or `}` after an object member"
                                   : "expected `,` or `]` after an array element");
  }
  ++p_;
  skip_ws();
  // Caught here so that `[1,]` is reported as a trailing comma and not as a missing value. If the
  // text ends after the comma, `more` is still true and the caller reports the end.
  if (p_ < end_ && *p_ == close) return syntax(p_, "trailing comma");
  more = true;
  return true;
}

// ------------------------------------------------------- text: values

// A short text straight from the input is copied with one fixed-size move
// (the input has the bytes after it); everything else by Value itself.
void Reader::store_text(Value& out, Kind kind, std::string_view s) {
  // All 15 bytes must lie inside the input. A string decoded into a scratch buffer lies outside
  // it, and one that starts in the last 14 bytes has too little after it; both go through
  // set_text().
  if (s.size() <= Value::kInline && s.data() >= begin_ && end_ - s.data() >= 15) {
    std::memcpy(out.b_, s.data(), 15);
    // Must follow the copy, which fills this byte with whatever input comes after the text.
    out.b_[14] = static_cast<char>(s.size());
    out.tag_ = static_cast<uint8_t>(kind) | Value::kInlineFlag;
    return;
  }
  out.set_text(kind, s);
}

// Precondition: `t` is empty.
void Reader::store_name(Text& t, std::string_view s) {
  if (s.size() <= Text::kInline && s.data() >= begin_ && end_ - s.data() >= 15) {
    std::memcpy(t.b_, s.data(), 15);
    // Text keeps the room left, not the length, in a byte the copy does not touch.
    t.b_[15] = static_cast<char>(Text::kInline - s.size());
    return;
  }
  t.assign(s);
}

// Precondition: `out` is null. Containers gather their items on stacks shared
// by all depths, so that each is allocated once at its final size; a scalar
// item is parsed in place, a container item (which may grow the stacks)
// beside it and moved in.
bool Reader::parse_value(Value& out) {
  skip_ws();
  if (p_ == end_) return no_value();
  switch (*p_) {
    case '"': {
      std::string_view s;
      if (!scan_string(s, scratch_)) return false;
      // The scanner has already passed the closing quote, so p_ - 1 points at it.
      if (s.size() > UINT32_MAX) return syntax(p_ - 1, "string longer than 4 GiB");
      store_text(out, Kind::string, s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = *p_ == 't';
      if (!expect_literal(b ? "true" : "false")) return false;
      out.b_[0] = b ? 1 : 0;
      out.tag_ = static_cast<uint8_t>(Kind::boolean);
      return true;
    }
    case 'n':
      // Nothing to store: `out` is null by precondition.
      if (!expect_literal("null")) return false;
      return true;
    case '[': {
      if (!enter()) return false;
      // Items from `base` up belong to this array, those below to arrays still open. For
      // `[1,[2,3]]` the inner array has base 1: it gathers 2 and 3, adopts them and shrinks the
      // stack to size 1, and is then pushed as the second item of the outer array.
      const size_t base = elements_.size();
      for (;;) {
        bool more;
        if (!text_next(more, ']')) return false;
        if (!more) break;
        if (elements_.size() - base == UINT32_MAX) return syntax(p_, "array longer than 2^32 - 1 elements");
        skip_ws();
        if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
          Value e;
          if (!parse_value(e)) return false;
          elements_.push_back(std::move(e));
        } else {
          // A scalar never touches the stack, so the reference from emplace_back() stays valid
          // while it is parsed.
          if (!parse_value(elements_.emplace_back())) return false;
        }
      }
      out.adopt(elements_.data() + base, elements_.size() - base, Kind::array);
      elements_.resize(base);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      const size_t base = members_.size();
      for (;;) {
        bool more;
        std::string_view name;
        if (!text_member(more, name)) return false;
        if (!more) break;
        if (members_.size() - base == UINT32_MAX) return syntax(p_, "object with more than 2^32 - 1 members");
        if (name.size() > UINT32_MAX) return syntax(p_, "member name longer than 4 GiB");
        Value::Member& m = members_.emplace_back();
        // Stored before the value is parsed, because an inner object may overwrite the buffer
        // `name` points into.
        store_name(m.name, name);
        skip_ws();
        if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
          Value v;
          if (!parse_value(v)) return false;
          // `m` may dangle here, as an inner object can reallocate members_. Inner objects shrink
          // the stack back to their base, so the last entry is this member again.
          members_[members_.size() - 1].value = std::move(v);
        } else {
          if (!parse_value(m.value)) return false;
        }
      }
      out.adopt(members_.data() + base, members_.size() - base, Kind::object);
      members_.resize(base);
      return true;
    }
    default: {
      if (*p_ == '-' || is_digit(*p_)) {
        std::string_view t;
        if (!scan_number(t)) return false;
        if (t.size() > UINT32_MAX) return syntax(p_ - 1, "number longer than 4 GiB");
        store_text(out, Kind::number, t);
        return true;
      }
      return no_value();
    }
  }
}

// Applies the same checks of grammar, UTF-8 and depth as parse_value() but builds no Value, so an
// ignored member must still be valid JSON.
bool Reader::skip_value() {
  skip_ws();
  if (p_ == end_) return syntax(p_, "unexpected end of input");
  switch (*p_) {
    case '"': {
      std::string_view s;
      return scan_string(s, scratch_);
    }
    case 't': return expect_literal("true");
    case 'f': return expect_literal("false");
    case 'n': return expect_literal("null");
    case '[': {
      if (!enter()) return false;
      for (;;) {
        bool more;
        if (!text_next(more, ']')) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    case '{': {
      if (!enter()) return false;
      for (;;) {
        bool more;
        std::string_view name;
        if (!text_member(more, name)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    default: {
      if (*p_ == '-' || is_digit(*p_)) {
        std::string_view t;
        return scan_number(t);
      }
      return no_value();
    }
  }
}

// ------------------------------------------------------ the pull API

const Value* Reader::take() {
  // Each tree value is handed out once. Clearing cur_ marks it as read, which next_member() and
  // next_element() require before they move on.
  QVL_INVARIANT(cur_ != nullptr, "json reader: no value to read here");
  const Value* v = cur_;
  cur_ = nullptr;
  return v;
}

// Consumes only white space and judges by the first character, so `tru` still reports a boolean;
// the literal is checked when it is read. An empty result means that the text has ended or that no
// value can start here.
std::optional<Kind> Reader::peek() {
  if (!text_mode_) {
    QVL_INVARIANT(cur_ != nullptr, "json reader: no value to read here");
    return cur_->kind();
  }
  skip_ws();
  if (p_ == end_) return std::nullopt;
  switch (*p_) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default: return (*p_ == '-' || is_digit(*p_)) ? std::optional(Kind::number) : std::nullopt;
  }
}

// Consumes a scalar before reporting it, so that failure() places the error on its last byte. If
// the scalar itself is malformed, the syntax error is returned instead of the type error.
Error Reader::invalid_type(std::string_view expected) {
  if (!text_mode_) return json::invalid_type(describe(*take()), expected);
  auto k = peek();
  if (!k) {
    no_value();
    return syntax_error();
  }
  switch (*k) {
    case Kind::string: {
      std::string_view s;
      if (!scan_string(s, scratch_)) return syntax_error();
      return json::invalid_type(describe_string(s), expected);
    }
    case Kind::number: {
      std::string_view t;
      if (!scan_number(t)) return syntax_error();
      return json::invalid_type(describe_number(t), expected);
    }
    case Kind::boolean: {
      bool b = *p_ == 't';
      if (!expect_literal(b ? "true" : "false")) return syntax_error();
      return json::invalid_type(b ? "boolean `true`" : "boolean `false`", expected);
    }
    case Kind::null: {
      if (!expect_literal("null")) return syntax_error();
      return json::invalid_type("null", expected);
    }
    // Only the bracket is consumed, so the error points at the start of the container and its
    // content is not checked.
    case Kind::array: ++p_; return json::invalid_type("sequence", expected);
    case Kind::object: ++p_; return json::invalid_type("map", expected);
  }
  return Error("unreachable");
}

Status Reader::read_bool(bool& out, std::string_view expected) {
  // An empty peek() also differs from the wanted kind, so invalid_type() deals with the end of
  // input too. The other typed reads rely on the same.
  if (peek() != Kind::boolean) return invalid_type(expected);
  if (!text_mode_) {
    out = take()->as_bool();
    return {};
  }
  out = *p_ == 't';
  return status(expect_literal(out ? "true" : "false"));
}

// The view points into the input or the tree, or into scratch_ if the text had escapes; in that
// case use or copy it before the next read.
Status Reader::read_string(std::string_view& out, std::string_view expected) {
  if (peek() != Kind::string) return invalid_type(expected);
  if (!text_mode_) {
    out = take()->as_string();
    return {};
  }
  return status(scan_string(out, scratch_));
}

Status Reader::read_number(std::string_view& text, std::string_view expected) {
  if (peek() != Kind::number) return invalid_type(expected);
  if (!text_mode_) {
    text = take()->number_text();
    return {};
  }
  return status(scan_number(text));
}

Status Reader::read_uint(u128& out, u128 max, std::string_view expected) {
  std::string_view t;
  QVL_TRY(read_number(t, expected));
  return uint_from_text(t, max, expected, out);
}

Status Reader::read_int(int64_t& out, std::string_view expected) {
  std::string_view t;
  QVL_TRY(read_number(t, expected));
  return int_from_text(t, expected, out);
}

// On false nothing has been consumed, so the caller can still read the value or call
// invalid_type(). False can also mean a malformed literal such as `nul`, and invalid_type() then
// returns the syntax error.
bool Reader::read_null() {
  if (peek() != Kind::null) return false;
  if (!text_mode_) {
    take();
    return true;
  }
  return expect_literal("null");
}

Status Reader::value_enter(Kind kind, std::string_view expected) {
  if (cur_->kind() != kind) return invalid_type(expected);
  if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return Error("nesting deeper than 128 levels");
  // Only the root array can start at a later element; the offset is reset at once so that nested
  // containers start at 0.
  frames_.push_back({take(), root_from_});
  root_from_ = 0;
  return {};
}

Status Reader::begin_object(std::string_view expected) {
  if (!text_mode_) return value_enter(Kind::object, expected);
  if (peek() != Kind::object) return invalid_type(expected);
  return status(enter());
}

Status Reader::begin_array(std::string_view expected) {
  if (!text_mode_) return value_enter(Kind::array, expected);
  if (peek() != Kind::array) return invalid_type(expected);
  return status(enter());
}

Status Reader::next_member(bool& more, std::string_view& name) {
  if (!text_mode_) {
    // cur_ is still set if the caller neither read nor skipped the previous value; going on would
    // lose it without notice.
    QVL_INVARIANT(cur_ == nullptr && !frames_.empty(), "json reader: member value left unread");
    Frame& f = frames_.back();
    auto o = f.container->as_object();
    if (f.index == o.size()) {
      // cur_ stays null after the pop, so the enclosing container can go straight on to its next
      // item.
      frames_.pop_back();
      more = false;
      return {};
    }
    const Value::Member& m = o[f.index++];
    name = m.name;
    cur_ = &m.value;
    more = true;
    return {};
  }
  return status(text_member(more, name));
}

// Leaves p_ just after the colon. Names have their own buffer, so an escaped string value read
// next does not overwrite the name.
bool Reader::text_member(bool& more, std::string_view& name) {
  if (!text_next(more, '}')) return false;
  if (!more) return true;
  // Needed because text_next() can return with `more` set and p_ at the end, as after `{"a":1,`.
  if (p_ == end_) return syntax(p_, "unexpected end of input");
  if (*p_ != '"') return syntax(p_, "expected a member name in quotes");
  if (!scan_string(name, name_scratch_)) return false;
  skip_ws();
  if (p_ == end_) return syntax(p_, "unexpected end of input");
  if (*p_ != ':') return syntax(p_, "expected `:` after a member name");
  ++p_;
  return true;
}

Status Reader::next_element(bool& more) {
  if (!text_mode_) {
    QVL_INVARIANT(cur_ == nullptr && !frames_.empty(), "json reader: element left unread");
    Frame& f = frames_.back();
    auto a = f.container->as_array();
    // Not `==`, because elements_of() may be given a start beyond the end; the array then simply
    // has no elements.
    if (f.index >= a.size()) {
      frames_.pop_back();
      more = false;
      return {};
    }
    cur_ = &a[f.index++];
    more = true;
    return {};
  }
  return status(text_next(more, ']'));
}

// A tree value is just marked as read, while text has to be scanned to find where the value ends.
Status Reader::skip() {
  if (!text_mode_) {
    take();
    return {};
  }
  return status(skip_value());
}

Status Reader::read_value(Value& out) {
  if (!text_mode_) {
    out = *take();
    return {};
  }
  // parse_value() needs a null target and leaves it untouched for `null`, so an old value would
  // otherwise survive.
  out = Value();
  return status(parse_value(out));
}

// Spares a copy in tree mode: `out` points into the tree and `storage` is unused. For text `out`
// points at `storage`, which must therefore live as long as `out` is used. On failure `out` is not
// set.
Status Reader::take_value(const Value*& out, Value& storage) {
  if (!text_mode_) {
    out = take();
    return {};
  }
  storage = Value();
  if (!parse_value(storage)) return syntax_error();
  out = &storage;
  return {};
}

}  // namespace qvl::json
