#include "json/value.h"

#include <charconv>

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

bool is_number_text(std::string_view t) {
  size_t i = 0, n = t.size();
  auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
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

[[noreturn]] void wrong_kind(Kind want, Kind have) {
  faultf("json value is {}, not {}", kind_name(have), kind_name(want));
}

std::string decimal(u128 v) { return to_string_u128(v); }

}  // namespace

Value::Value(uint64_t n) : kind_(Kind::number) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  new (&u_.s) std::string(buf, r.ptr);
}

Value::Value(int64_t n) : kind_(Kind::number) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  new (&u_.s) std::string(buf, r.ptr);
}

Value::Value(u128 n) : kind_(Kind::number) { new (&u_.s) std::string(decimal(n)); }

Value::Value(Object o) : kind_(Kind::object) { new (&u_.o) Object(std::move(o)); }

Value Value::array() { return Value(Array{}); }

Value Value::object() { return Value(Object{}); }

Value Value::number(std::string text) {
  QVL_INVARIANT(is_number_text(text), "json number text is not a JSON number");
  return Value(NumberTag{}, std::move(text));
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::number:
    case Kind::string: u_.s.~basic_string(); break;
    case Kind::array: u_.a.~Array(); break;
    case Kind::object: u_.o.~Object(); break;
    default: break;
  }
  kind_ = Kind::null;
}

void Value::move_from(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::boolean: u_.b = other.u_.b; break;
    case Kind::number:
    case Kind::string: new (&u_.s) std::string(std::move(other.u_.s)); break;
    case Kind::array: new (&u_.a) Array(std::move(other.u_.a)); break;
    case Kind::object: new (&u_.o) Object(std::move(other.u_.o)); break;
    default: break;
  }
  other.destroy();
}

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::boolean: u_.b = other.u_.b; break;
    case Kind::number:
    case Kind::string: new (&u_.s) std::string(other.u_.s); break;
    case Kind::array: new (&u_.a) Array(other.u_.a); break;
    case Kind::object: new (&u_.o) Object(other.u_.o); break;
    default: break;
  }
}

Value::Value(Value&& other) noexcept { move_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])):
    // take it out before this value's storage goes.
    Value taken;
    taken.move_from(std::move(other));
    destroy();
    move_from(std::move(taken));
  }
  return *this;
}

bool Value::as_bool() const {
  if (kind_ != Kind::boolean) wrong_kind(Kind::boolean, kind_);
  return u_.b;
}

const std::string& Value::number_text() const {
  if (kind_ != Kind::number) wrong_kind(Kind::number, kind_);
  return u_.s;
}

std::optional<u128> Value::as_u128() const {
  if (kind_ != Kind::number) return std::nullopt;
  const std::string& t = u_.s;
  if (t.empty() || t[0] == '-' || t.find_first_of(".eE") != std::string::npos) return std::nullopt;
  return parse_u128(t);
}

std::optional<uint64_t> Value::as_u64() const {
  auto v = as_u128();
  if (!v || *v > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<int64_t> Value::as_i64() const {
  if (kind_ != Kind::number) return std::nullopt;
  const std::string& t = u_.s;
  if (t.find_first_of(".eE") != std::string::npos) return std::nullopt;
  bool neg = !t.empty() && t[0] == '-';
  auto mag = parse_u128(std::string_view(t).substr(neg ? 1 : 0));
  if (!mag) return std::nullopt;
  if (neg) {
    if (*mag > u128{1} << 63) return std::nullopt;
    return *mag == 0 ? 0 : static_cast<int64_t>(-static_cast<int64_t>(*mag - 1) - 1);
  }
  if (*mag > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

const std::string& Value::as_string() const {
  if (kind_ != Kind::string) wrong_kind(Kind::string, kind_);
  return u_.s;
}

std::string& Value::as_string() {
  if (kind_ != Kind::string) wrong_kind(Kind::string, kind_);
  return u_.s;
}

const Value::Array& Value::as_array() const {
  if (kind_ != Kind::array) wrong_kind(Kind::array, kind_);
  return u_.a;
}

Value::Array& Value::as_array() {
  if (kind_ != Kind::array) wrong_kind(Kind::array, kind_);
  return u_.a;
}

const Value::Object& Value::as_object() const {
  if (kind_ != Kind::object) wrong_kind(Kind::object, kind_);
  return u_.o;
}

Value::Object& Value::as_object() {
  if (kind_ != Kind::object) wrong_kind(Kind::object, kind_);
  return u_.o;
}

const Value* Value::find(std::string_view name) const {
  if (kind_ != Kind::object) return nullptr;
  for (const Member& m : u_.o)
    if (m.name == name) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(name));
}

Value& Value::push(Value v) { return as_array().emplace_back(std::move(v)); }

Value& Value::add(std::string name, Value v) {
  return as_object().emplace_back(Member{std::move(name), std::move(v)}).value;
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null: return true;
    case Kind::boolean: return u_.b == other.u_.b;
    case Kind::number:
    case Kind::string: return u_.s == other.u_.s;
    case Kind::array: return u_.a == other.u_.a;
    case Kind::object: return u_.o == other.u_.o;
  }
  return false;
}

}  // namespace qvl::json
