/*
 * Turns one sequence of calls into either JSON text or a tree of Values; a null out_ selects the
 * tree. For text, before_value and key write the separators, steered by depth_, first_ and
 * after_key_, and nothing is held back, so the string is complete after the last call. For a tree,
 * slot finds the place of the next value from stack_, the chain of open containers, and
 * pending_key_. Printing an existing Value walks it and makes the same calls, so both routes share
 * one layout and one escaping rule.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>

#include "json/scan.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

void append_u64(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_value(Writer& w, const Value& v, bool sorted) {
  switch (v.kind()) {
    case Kind::null: w.null(); return;
    case Kind::boolean: w.boolean(v.as_bool()); return;
    case Kind::number: w.number(v.number_text()); return;
    case Kind::string: w.string(v.as_string()); return;
    case Kind::array:
      w.begin_array();
      for (const Value& e : v.as_array()) write_value(w, e, sorted);
      w.end_array();
      return;
    case Kind::object: {
      auto members = v.as_object();
      w.begin_object();
      if (!sorted) {
        for (const auto& m : members) {
          w.key(m.name);
          write_value(w, m.value, sorted);
        }
      } else {
        // Sorts pointers, which leaves the value untouched and copies no member. Names compare as
        // unsigned bytes, so "Z" comes before "a", and "a" before "ab".
        std::vector<const Value::Member*> order;
        order.reserve(members.size());
        for (const auto& m : members) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](const Value::Member* a, const Value::Member* b) { return a->name < b->name; });
        for (const Value::Member* m : order) {
          w.key(m->name);
          write_value(w, m->value, sorted);
        }
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // Plain bytes are copied in runs. For a"b the first stop copies a and writes the escape, run
  // moves to b, and the append after the loop copies it.
  const char* run = p;  // start of the bytes not yet copied
  while (scan::find_special(p, end)) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, p);
      append_escape(out, c);
      run = ++p;
      continue;
    }
    size_t n = scan::utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end));
    if (n != 0) {
      // A well-formed sequence only moves p; its bytes stay in the run and are copied with it.
      p += n;
      continue;
    }
    out.append(run, p);
    out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

Writer::Writer(std::string& out, Layout layout) : out_(&out), pretty_(layout == Layout::pretty) {}

Writer::Writer() = default;

void Writer::newline() {
  out_->push_back('\n');
  out_->append(2 * static_cast<size_t>(depth_), ' ');
}

void Writer::before_value() {
  // key has already written the comma and line break for this value. Clearing the flag lets the
  // items of a container that opens here get their own separators.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_->push_back(',');
  first_ = false;
  if (pretty_) newline();
}

// The reference lasts until the next append to the same container, so callers assign through it at
// once. The null put there is only a placeholder.
Value& Writer::slot() {
  if (stack_.empty()) return root_;
  Value* top = stack_.back();
  if (top->is_array()) return top->push(Value());
  QVL_INVARIANT(after_key_, "json writer: object member written without a key");
  after_key_ = false;
  return top->add(Text(pending_key_), Value());
}

void Writer::null() {
  if (!out_) {
    slot() = Value();
    return;
  }
  before_value();
  out_->append("null", 4);
}

void Writer::boolean(bool b) {
  if (!out_) {
    slot() = Value(b);
    return;
  }
  before_value();
  if (b) {
    out_->append("true", 4);
  } else {
    out_->append("false", 5);
  }
}

void Writer::u64(uint64_t n) {
  if (!out_) {
    slot() = Value(n);
    return;
  }
  before_value();
  append_u64(*out_, n);
}

void Writer::i64(int64_t n) {
  if (!out_) {
    slot() = Value(n);
    return;
  }
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_->append(buf, r.ptr);
}

void Writer::u128(qvl::u128 n) {
  if (!out_) {
    slot() = Value(n);
    return;
  }
  before_value();
  *out_ += to_string_u128(n);
}

void Writer::number(std::string_view text) {
  if (!out_) {
    slot() = Value::number(text);
    return;
  }
  before_value();
  out_->append(text);
}

void Writer::string(std::string_view s) {
  if (!out_) {
    slot() = Value(s);
    return;
  }
  before_value();
  append_string(*out_, s);
}

void Writer::hex(ByteView bytes) {
  if (!out_) {
    std::string s(2 * bytes.size(), '\0');
    hex::encode_into(bytes, s.data());
    slot() = Value(std::move(s));
    return;
  }
  before_value();
  std::string& o = *out_;
  size_t at = o.size();
  o.resize(at + 2 * bytes.size() + 2);
  // Taken after resize, which may move the buffer. Three bytes reserve 8 characters: a quote, six
  // digits, a quote; hex digits need no escaping.
  char* d = o.data() + at;
  *d++ = '"';
  hex::encode_into(bytes, d);
  d[2 * bytes.size()] = '"';
}

void Writer::open(Kind kind) {
  Value& s = slot();
  s = kind == Kind::array ? Value::array() : Value::object();
  // The address stays good while the container is open, because slot appends only to the top of
  // the stack and not to a parent meanwhile.
  stack_.push_back(&s);
}

void Writer::close() {
  QVL_INVARIANT(!stack_.empty() && !after_key_, "json writer: container closed out of turn");
  stack_.pop_back();
}

void Writer::begin_object() {
  if (!out_) return open(Kind::object);
  // Must run before first_ is reset, since it uses and clears the parent's flag.
  before_value();
  out_->push_back('{');
  ++depth_;
  first_ = true;
}

void Writer::key(std::string_view name) {
  if (!out_) {
    QVL_INVARIANT(!stack_.empty() && stack_.back()->is_object() && !after_key_,
                  "json writer: key outside an object");
    pending_key_.assign(name);
    after_key_ = true;
    return;
  }
  if (!first_) out_->push_back(',');
  first_ = false;
  if (pretty_) newline();
  append_string(*out_, name);
  if (pretty_) {
    out_->append(": ", 2);
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}

void Writer::end_object() {
  if (!out_) return close();
  // Lowered before newline so that the brace lines up with the line that opened it. first_ is
  // still true for an empty object, which prints as {} without a break.
  --depth_;
  if (!first_ && pretty_) newline();
  out_->push_back('}');
  first_ = false;
}

void Writer::begin_array() {
  if (!out_) return open(Kind::array);
  before_value();
  out_->push_back('[');
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  if (!out_) return close();
  --depth_;
  if (!first_ && pretty_) newline();
  out_->push_back(']');
  // The closed container counts as an item of its parent. Left true, [[],1] would lose its comma
  // and come out as [[]1].
  first_ = false;
}

void Writer::value(const Value& v) {
  if (!out_) {
    slot() = v;
    return;
  }
  write_value(*this, v, false);
}

Value Writer::take() {
  QVL_INVARIANT(!out_ && stack_.empty(), "json writer: take() of an unfinished value");
  // The move leaves root_ null, so the writer can build another value.
  return std::move(root_);
}

std::string write(const Value& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  write_value(w, v, false);
  return out;
}

std::string write_sorted(const Value& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  write_value(w, v, true);
  return out;
}

}  // namespace qvl::json
