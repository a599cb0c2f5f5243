/*
 * Holds JSON values in 16 bytes each and manages the storage behind them. Text, used for member
 * names, and Value both keep short byte strings inside themselves and longer ones in a heap
 * allocation, and a marker byte tells which form is in use. Arrays and objects share the templates
 * grow, adopt, copy_block and free_block, which treat a block as a counted run of constructed
 * items. Ownership follows the marker: a move copies the raw bytes and resets the source's marker,
 * so one side alone frees the storage.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "util/fault.h"

namespace qvl::json {

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "?";
}

// Walks the text once from left to right, each part of the grammar moving i forward, and accepts
// only if i lands exactly on the end. So "-0.5e+3" passes, while "" and "1." fail at a missing
// digit.
bool is_number_text(std::string_view t) {
  size_t i = 0, n = t.size();
  auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the integer part: for "01", i stops at 1 while n is 2, and the final
  // comparison rejects it.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

namespace {

char* copy_bytes(std::string_view s) {
  QVL_INVARIANT(s.size() <= UINT32_MAX, "json text longer than 4 GiB");
  char* p = static_cast<char*>(::operator new(s.size()));
  std::memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace

// ------------------------------------------------------------------ Text

Text::Text(std::string_view s) { assign(s); }

// Overwrites the bytes without freeing an earlier heap block, so it needs a text that owns none.
void Text::assign(std::string_view s) {
  if (s.size() <= kInline) {
    std::memcpy(b_, s.data(), s.size());
    // Stores the unused room: 10 for a 5-byte text, 0 for a full 15-byte one. These values stay
    // within 0..15 and cannot be mistaken for kHeap.
    b_[15] = static_cast<char>(kInline - s.size());
    return;
  }
  char* p = copy_bytes(s);
  auto n = static_cast<uint32_t>(s.size());
  std::memcpy(b_, &p, sizeof p);
  std::memcpy(b_ + 8, &n, sizeof n);
  b_[15] = static_cast<char>(kHeap);
}

void Text::release() noexcept {
  if (static_cast<unsigned char>(b_[15]) == kHeap) ::operator delete(heap_ptr());
  clear_inline();
}

Text::Text(Text&& other) noexcept {
  std::memcpy(b_, other.b_, sizeof b_);
  other.clear_inline();
}

Text& Text::operator=(const Text& other) {
  if (this != &other) {
    Text copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(b_, other.b_, sizeof b_);
    other.clear_inline();
  }
  return *this;
}

// ----------------------------------------------------------------- Value

void Value::set_text(Kind kind, std::string_view s) {
  // Neither branch frees earlier storage, so this is for a value that owns none. A 14-byte text
  // fills bytes 0..13 and stays inline; a 15-byte one goes to the heap.
  if (s.size() <= kInline) {
    std::memcpy(b_, s.data(), s.size());
    b_[14] = static_cast<char>(s.size());
    tag_ = static_cast<uint8_t>(kind) | kInlineFlag;
    return;
  }
  set_ptr(copy_bytes(s));
  auto n = static_cast<uint32_t>(s.size());
  std::memcpy(b_ + 8, &n, sizeof n);
  tag_ = static_cast<uint8_t>(kind);
}

// A view of inline text points into this value, so it does not follow the value through a move; a
// view of heap text keeps pointing at the same block.
std::string_view Value::text() const {
  if (tag_ & kInlineFlag) return std::string_view(b_, static_cast<unsigned char>(b_[14]));
  return std::string_view(ptr(), text_size());
}

Value::Value(bool b) noexcept : tag_(static_cast<uint8_t>(Kind::boolean)) { b_[0] = b ? 1 : 0; }

Value::Value(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  set_text(Kind::number, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Value::Value(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  set_text(Kind::number, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Value::Value(u128 n) { set_text(Kind::number, to_string_u128(n)); }

Value Value::number(std::string_view text) {
  QVL_INVARIANT(is_number_text(text), "json number text is not a JSON number");
  Value v;
  v.set_text(Kind::number, text);
  return v;
}

Value Value::array() {
  Value v;
  // No block until there is room to make: a null pointer stands for an empty container in the
  // accessors, grow, copy_block and free_block.
  v.set_ptr(nullptr);
  v.tag_ = static_cast<uint8_t>(Kind::array);
  return v;
}

Value Value::object() {
  Value v;
  v.set_ptr(nullptr);
  v.tag_ = static_cast<uint8_t>(Kind::object);
  return v;
}

// The items are moved one by one, leaving the caller's array with emptied items that it must still
// destroy. The size is set last, once all n are in place.
template <typename T>
void Value::adopt(T* first, size_t n, Kind kind) {
  set_ptr(nullptr);
  tag_ = static_cast<uint8_t>(kind);
  if (n == 0) return;
  grow<T>(n);
  T* dst = items<T>(block());
  for (size_t i = 0; i < n; ++i) new (dst + i) T(std::move(first[i]));
  block()->size = static_cast<uint32_t>(n);
}

Value::Value(std::vector<Value> elements) : tag_(kNullTag) {
  adopt(elements.data(), elements.size(), Kind::array);
}

Value::Value(std::vector<Member> members) : tag_(kNullTag) {
  adopt(members.data(), members.size(), Kind::object);
}

// The template bodies live in this file, so these instantiations are what lets other translation
// units link against adopt.
template void Value::adopt<Value>(Value*, size_t, Kind);
template void Value::adopt<Value::Member>(Value::Member*, size_t, Kind);

// Makes room for n items in all (a larger block, the items moved over).
template <typename T>
void Value::grow(size_t n) {
  // A request at or below the present capacity does nothing, so a block never shrinks here. The
  // new capacity is exactly n; doubling is left to push and add.
  Block* old = block();
  size_t cap = old ? old->capacity : 0;
  if (n <= cap || n == 0) return;
  QVL_INVARIANT(n <= UINT32_MAX, "json container larger than 2^32 items");
  auto* b = static_cast<Block*>(::operator new(kBlockHeader + n * sizeof(T)));
  b->size = 0;
  b->capacity = static_cast<uint32_t>(n);
  if (old) {
    T* from = items<T>(old);
    T* to = items<T>(b);
    for (uint32_t i = 0; i < old->size; ++i) {
      new (to + i) T(std::move(from[i]));
      from[i].~T();
    }
    b->size = old->size;
    ::operator delete(old);
  }
  set_ptr(b);
}

template <typename T>
Value::Block* Value::copy_block(const Block* from) {
  if (!from || from->size == 0) return nullptr;
  auto* b = static_cast<Block*>(::operator new(kBlockHeader + from->size * sizeof(T)));
  b->size = 0;
  b->capacity = from->size;
  const T* src = items<T>(const_cast<Block*>(from));
  T* dst = items<T>(b);
  try {
    for (uint32_t i = 0; i < from->size; ++i) {
      new (dst + i) T(src[i]);
      // Counts only finished copies: if the third item throws, size is 2 and free_block destroys
      // just those two.
      ++b->size;
    }
  } catch (...) {
    free_block<T>(b);
    throw;
  }
  return b;
}

template <typename T>
void Value::free_block(Block* b) noexcept {
  if (!b) return;
  T* it = items<T>(b);
  for (uint32_t i = 0; i < b->size; ++i) it[i].~T();
  ::operator delete(b);
}

void Value::release() noexcept {
  switch (kind()) {
    case Kind::number:
    case Kind::string:
      if (!(tag_ & kInlineFlag)) ::operator delete(ptr());
      break;
    case Kind::array: free_block<Value>(block()); break;
    case Kind::object: free_block<Member>(block()); break;
    default: break;
  }
  tag_ = kNullTag;
}

Value::Value(const Value& other) : tag_(kNullTag) {
  switch (other.kind()) {
    case Kind::number:
    case Kind::string: set_text(other.kind(), other.text()); return;
    case Kind::array: set_ptr(copy_block<Value>(other.block())); break;
    case Kind::object: set_ptr(copy_block<Member>(other.block())); break;
    default: std::memcpy(b_, other.b_, sizeof b_); break;
  }
  tag_ = other.tag_;
}

Value::Value(Value&& other) noexcept : tag_(other.tag_) {
  std::memcpy(b_, other.b_, sizeof b_);
  // The pointer now sits in both values, but the null tag on the source keeps its destructor from
  // freeing the block.
  other.tag_ = kNullTag;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying before replacing keeps this value intact if the copy throws, and also allows
    // assigning an element of this very container.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])):
    // take it out before this value's storage goes.
    Value taken(std::move(other));
    release();
    std::memcpy(b_, taken.b_, sizeof b_);
    tag_ = taken.tag_;
    // This value now owns the storage; with its old tag, taken would free it on leaving the scope.
    taken.tag_ = kNullTag;
  }
  return *this;
}

void Value::fail_kind(Kind want) const {
  faultf("json value is {}, not {}", kind_name(kind()), kind_name(want));
}

bool Value::as_bool() const {
  if (kind() != Kind::boolean) fail_kind(Kind::boolean);
  return b_[0] != 0;
}

std::string_view Value::number_text() const {
  if (kind() != Kind::number) fail_kind(Kind::number);
  return text();
}

std::string_view Value::as_string() const {
  if (kind() != Kind::string) fail_kind(Kind::string);
  return text();
}

std::optional<u128> Value::as_u128() const {
  if (kind() != Kind::number) return std::nullopt;
  std::string_view t = text();
  // Any minus sign is refused, so "-0" gives nullopt too, and "1e3" is not expanded to 1000.
  if (t[0] == '-' || t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return parse_u128(t);
}

std::optional<uint64_t> Value::as_u64() const {
  auto v = as_u128();
  // Going through 128 bits lets 18446744073709551616, one above the limit, be seen and refused
  // rather than wrapped to 0.
  if (!v || *v > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<int64_t> Value::as_i64() const {
  if (kind() != Kind::number) return std::nullopt;
  std::string_view t = text();
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  bool neg = t[0] == '-';
  auto mag = parse_u128(t.substr(neg ? 1 : 0));
  if (!mag) return std::nullopt;
  if (neg) {
    if (*mag > u128{1} << 63) return std::nullopt;
    // Negating 2^63 as an int64_t would overflow. For that magnitude, mag - 1 is
    // 9223372036854775807, and its negation minus 1 is the lowest int64_t. Zero, from "-0", is
    // split off because mag - 1 would wrap.
    return *mag == 0 ? 0 : static_cast<int64_t>(-static_cast<int64_t>(*mag - 1) - 1);
  }
  if (*mag > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

std::span<const Value> Value::as_array() const {
  if (kind() != Kind::array) fail_kind(Kind::array);
  Block* b = block();
  return b ? std::span<const Value>(items<Value>(b), b->size) : std::span<const Value>();
}

std::span<Value> Value::as_array() {
  if (kind() != Kind::array) fail_kind(Kind::array);
  Block* b = block();
  return b ? std::span<Value>(items<Value>(b), b->size) : std::span<Value>();
}

std::span<const Value::Member> Value::as_object() const {
  if (kind() != Kind::object) fail_kind(Kind::object);
  Block* b = block();
  return b ? std::span<const Member>(items<Member>(b), b->size) : std::span<const Member>();
}

std::span<Value::Member> Value::as_object() {
  if (kind() != Kind::object) fail_kind(Kind::object);
  Block* b = block();
  return b ? std::span<Member>(items<Member>(b), b->size) : std::span<Member>();
}

const Value* Value::find(std::string_view name) const {
  if (kind() != Kind::object) return nullptr;
  for (const Member& m : as_object())
    if (m.name == name) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(name));
}

void Value::reserve(size_t n) {
  if (kind() == Kind::array) return grow<Value>(n);
  if (kind() == Kind::object) return grow<Member>(n);
  fail_kind(Kind::array);
}

// Taking v by value matters: an element of this same array is already copied or moved out before
// grow relocates the items.
Value& Value::push(Value v) {
  if (kind() != Kind::array) fail_kind(Kind::array);
  size_t size = block() ? block()->size : 0;
  size_t cap = block() ? block()->capacity : 0;
  // Capacity runs 0, 4, 8, 16, so the cost of moving items stays constant per append on average.
  if (size == cap) grow<Value>(cap < 4 ? 4 : 2 * cap);
  Value* slot = new (items<Value>(block()) + size) Value(std::move(v));
  ++block()->size;
  return *slot;
}

Value& Value::add(Text name, Value v) {
  if (kind() != Kind::object) fail_kind(Kind::object);
  size_t size = block() ? block()->size : 0;
  size_t cap = block() ? block()->capacity : 0;
  if (size == cap) grow<Member>(cap < 4 ? 4 : 2 * cap);
  Member* slot = new (items<Member>(block()) + size) Member{std::move(name), std::move(v)};
  ++block()->size;
  return slot->value;
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return as_bool() == other.as_bool();
    case Kind::number:
    // Numbers compare by text, so 1, 1.0 and 1e0 are three different values.
    case Kind::string: return text() == other.text();
    case Kind::array: {
      auto a = as_array(), b = other.as_array();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Kind::object: {
      auto a = as_object(), b = other.as_object();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  }
  return false;
}

}  // namespace qvl::json
