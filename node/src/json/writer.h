// json::Writer: the push interface that every codec writes through, and the
// printers of generic values.
//
// One writer, three outputs, so that a codec written once gives all forms:
//   - compact text: no white space at all (files, peer messages);
//   - pretty text: two-space indent, `"name": value`, one member or element
//     per line, `[]` and `{}` for empty containers, no final newline;
//   - a json::Value (the generic value that the HTTP API and tools build;
//     printed later with write_sorted()).
// Members are written in the order the codec writes them (declaration order
// for records). Strings are escaped by one rule everywhere:
// `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx,
// everything else raw UTF-8; a byte sequence that is not UTF-8 is written as
// U+FFFD, so the output is always valid JSON.
//
// Precondition (internal fault otherwise for the value output): calls nest
// properly, and inside an object every value is preceded by key().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/bytes.h"
#include "util/u128.h"

namespace qvl::json {

enum class Layout { compact, pretty };

class Writer {
 public:
  // Appends text to `out`, which must outlive the writer.
  explicit Writer(std::string& out, Layout layout = Layout::compact);
  // Builds a Value; take() hands it out.
  Writer();

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool b);
  void u64(uint64_t n);
  void i64(int64_t n);
  void u128(qvl::u128 n);
  // Precondition: `text` is a valid JSON number.
  void number(std::string_view text);
  void string(std::string_view s);
  // A string of the bytes in lowercase hex, two digits per byte.
  void hex(ByteView bytes);
  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();
  // A whole generic value, members in their order.
  void value(const Value& v);

  // Value output: the value written (null if nothing was).
  Value take();

 private:
  void before_value();
  void newline();
  Value& slot();
  void open(Kind kind);
  void close();

  std::string* out_ = nullptr;  // nullptr: value output
  bool pretty_ = false;
  int depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
  // Value output.
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
};

// Appends the JSON string literal of `s` (quotes included).
void append_string(std::string& out, std::string_view s);

// Prints a generic value with its members in their own order.
std::string write(const Value& v, Layout layout = Layout::compact);
// Prints a generic value with the members of every object, at every depth,
// sorted by name byte-wise (a stable sort: duplicates keep their order).
// This is how values that the HTTP API and tools build are printed.
std::string write_sorted(const Value& v, Layout layout = Layout::compact);

}  // namespace qvl::json
