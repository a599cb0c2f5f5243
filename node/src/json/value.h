// json::Value: one JSON value held in memory, owning all of its data.
//
// It is what a peer message's payload is buffered into before its kind is
// known, and the generic value that tools and the HTTP API build and print.
// It keeps exactly what the text said:
//   - object members in their order, duplicates included (a reader of a
//     record decides what a duplicate means, not the value);
//   - numbers as their text, so integers of any size stay exact and are only
//     interpreted when a reader asks for a u64, u128, ... (never through a
//     double); a fraction or exponent is kept as written;
//   - strings as decoded UTF-8 bytes.
//
// Values are plain: copying copies the whole tree, moving is cheap, and
// equality compares kinds, number texts, strings and members in order.
// Accessors for the wrong kind are internal faults (check `kind()` first).
// Like any value it may be read from many threads at once but not mutated
// concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/u128.h"

namespace qvl::json {

enum class Kind : uint8_t { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view kind_name(Kind k);

// Whether `text` is exactly one JSON number (RFC 8259 grammar).
bool is_number_text(std::string_view text);

class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b) noexcept : kind_(Kind::boolean) { u_.b = b; }
  Value(uint64_t n);
  Value(uint32_t n) : Value(uint64_t{n}) {}
  Value(int n) : Value(int64_t{n}) {}
  Value(int64_t n);
  Value(u128 n);
  Value(std::string s) : kind_(Kind::string) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : kind_(Kind::string) { new (&u_.s) std::string(s); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a) : kind_(Kind::array) { new (&u_.a) Array(std::move(a)); }
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  static Value array();
  static Value object();
  // A number from its JSON text; the text must be a valid JSON number
  // (an internal fault otherwise).
  static Value number(std::string text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const;
  // The number's JSON text, as read or as built.
  const std::string& number_text() const;
  // The number as an exact unsigned integer: nullopt for a fraction, an
  // exponent, a sign or a value that does not fit.
  std::optional<uint64_t> as_u64() const;
  std::optional<u128> as_u128() const;
  std::optional<int64_t> as_i64() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The first member with this name, or nullptr (also for a non-object).
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);

  // Appends to an array / an object (an internal fault for other kinds).
  Value& push(Value v);
  Value& add(std::string name, Value v);

  bool operator==(const Value& other) const;

 private:
  friend class Reader;
  struct NumberTag {};
  Value(NumberTag, std::string text) : kind_(Kind::number) { new (&u_.s) std::string(std::move(text)); }
  void destroy() noexcept;
  void move_from(Value&& other) noexcept;

  // Numbers and strings both keep their text in `s`.
  Kind kind_;
  union Storage {
    Storage() {}
    ~Storage() {}
    bool b;
    std::string s;
    Array a;
    Object o;
  } u_;
};

struct Value::Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

}  // namespace qvl::json
