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
// Values are plain: copying copies the whole tree, moving is cheap (16
// bytes), and equality compares kinds, number texts, strings and members in
// order. A value is 16 bytes; strings and numbers of up to 14 bytes are held
// inside it, longer ones and the elements of arrays and objects in one heap
// block each, so a parsed document costs about what its text does.
// Accessors for the wrong kind are internal faults (check `kind()` first).
// Like any value it may be read from many threads at once but not mutated
// concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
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

// An owned byte string of at most 4 GiB; up to 15 bytes are held inline.
// The name of an object member.
class Text {
 public:
  Text() noexcept { clear_inline(); }
  Text(std::string_view s);
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const Text& other) : Text(other.view()) {}
  Text(Text&& other) noexcept;
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text() {
    if (static_cast<unsigned char>(b_[15]) == kHeap) release();
  }

  std::string_view view() const {
    unsigned char m = static_cast<unsigned char>(b_[15]);
    if (m != kHeap) return std::string_view(b_, kInline - m);
    return std::string_view(heap_ptr(), heap_size());
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator<(const Text& a, const Text& b) { return a.view() < b.view(); }

 private:
  friend class Reader;
  // Bytes 0..14: up to 15 inline bytes, or a pointer (bytes 0..7) and a
  // length (bytes 8..11); byte 15: 15 - the inline length, or kHeap.
  static constexpr size_t kInline = 15;
  static constexpr unsigned char kHeap = 0xFF;
  char* heap_ptr() const {
    char* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  uint32_t heap_size() const {
    uint32_t n;
    std::memcpy(&n, b_ + 8, sizeof n);
    return n;
  }
  void clear_inline() { b_[15] = static_cast<char>(kInline); }
  void assign(std::string_view s);
  void release() noexcept;

  alignas(8) char b_[16];
};

class Value {
 public:
  struct Member;

  // The payload bytes are zeroed: a move copies all of them whatever the kind.
  Value() noexcept : b_{}, tag_(kNullTag) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept;
  Value(uint64_t n);
  Value(uint32_t n) : Value(uint64_t{n}) {}
  Value(int n) : Value(int64_t{n}) {}
  Value(int64_t n);
  Value(u128 n);
  Value(std::string_view s) { set_text(Kind::string, s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::vector<Value> elements);
  Value(std::vector<Member> members);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (owns_heap()) release();
  }

  static Value array();
  static Value object();
  // A number from its JSON text; the text must be a valid JSON number
  // (an internal fault otherwise).
  static Value number(std::string_view text);

  Kind kind() const { return static_cast<Kind>(tag_ & kKindMask); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const;
  // The number's JSON text, as read or as built.
  std::string_view number_text() const;
  // The number as an exact integer: nullopt for a fraction, an exponent, a
  // sign (unsigned forms) or a value that does not fit.
  std::optional<uint64_t> as_u64() const;
  std::optional<u128> as_u128() const;
  std::optional<int64_t> as_i64() const;
  std::string_view as_string() const;
  // The elements of an array, the members of an object, in order.
  std::span<const Value> as_array() const;
  std::span<Value> as_array();
  std::span<const Member> as_object() const;
  std::span<Member> as_object();

  // The first member with this name, or nullptr (also for a non-object).
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);

  // Appends to an array / an object (an internal fault for other kinds).
  // References into the container are invalidated, as for std::vector.
  Value& push(Value v);
  Value& add(Text name, Value v);
  // Makes room for `n` elements or members in all.
  void reserve(size_t n);

  bool operator==(const Value& other) const;

 private:
  friend class Reader;
  static constexpr uint8_t kKindMask = 0x07;
  static constexpr uint8_t kInlineFlag = 0x80;
  static constexpr uint8_t kNullTag = static_cast<uint8_t>(Kind::null);
  static constexpr size_t kInline = 14;

  // Arrays and objects: a heap block of a header and the items.
  struct Block {
    uint32_t size;
    uint32_t capacity;
  };
  template <typename T>
  static T* items(Block* b) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(b) + kBlockHeader);
  }
  static constexpr size_t kBlockHeader = 16;  // keeps items 16-byte aligned

  void set_text(Kind kind, std::string_view s);
  std::string_view text() const;
  template <typename T>
  void grow(size_t n);
  // An array or object of the n items at `first`, moved.
  template <typename T>
  void adopt(T* first, size_t n, Kind kind);
  template <typename T>
  static Block* copy_block(const Block* b);
  template <typename T>
  static void free_block(Block* b) noexcept;
  void release() noexcept;
  // Whether release() has anything to free.
  bool owns_heap() const {
    return (tag_ & kKindMask) >= static_cast<uint8_t>(Kind::number) && !(tag_ & kInlineFlag);
  }
  void fail_kind(Kind want) const;

  // Bytes 0..13 hold the payload: a bool (byte 0); an inline text with its
  // length in byte 14; or a pointer (bytes 0..7: text bytes or a Block) with
  // a text's length in bytes 8..11. Byte 15 is the tag: the kind, and
  // kInlineFlag for an inline text.
  char* ptr() const {
    char* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  void set_ptr(void* p) { std::memcpy(b_, &p, sizeof p); }
  uint32_t text_size() const {
    uint32_t n;
    std::memcpy(&n, b_ + 8, sizeof n);
    return n;
  }
  Block* block() const { return reinterpret_cast<Block*>(ptr()); }

  alignas(8) char b_[15];
  uint8_t tag_;
};

struct Value::Member {
  Text name;
  Value value;
  bool operator==(const Member&) const = default;
};

}  // namespace qvl::json
