// Result<T>: a value or a failure carrying a plain-English message.
//
// Refusals of outside input are always returned as a Result, never thrown.
// A caller adds its own context with `context("reading {}", path)`, which
// prefixes the message ("reading node.json: missing field `rpc`").
//
// Result<void> is spelled Status. Both are cheap to move; neither is
// thread-safe for concurrent mutation, like any value.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

namespace qvl {

// A failure: a message meant for a person, complete on its own.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "<context>: <message>"
  Error with_context(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

// fail("invalid {}", x): builds an Error with a formatted message.
template <typename... Args>
Error fail(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Preconditions: ok() for value(), !ok() for error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const { return std::get<1>(v_); }

  // The failure, prefixed by the formatted context; a success passes through.
  template <typename... Args>
  Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return std::move(*this);
    return error().with_context(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  template <typename... Args>
  Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return std::move(*this);
    return error_.with_context(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qvl

// QVL_TRY(expr): evaluates a Result or Status; on failure returns its error
// from the enclosing function.
#define QVL_TRY(expr)                          \
  do {                                         \
    auto&& qvl_try_r_ = (expr);                \
    if (!qvl_try_r_.ok()) return qvl_try_r_.error(); \
  } while (0)

#define QVL_CONCAT_INNER(a, b) a##b
#define QVL_CONCAT(a, b) QVL_CONCAT_INNER(a, b)

// QVL_ASSIGN(decl, expr): `decl = value of expr`, or return its error.
//   QVL_ASSIGN(auto bytes, hex::decode(text));
#define QVL_ASSIGN(decl, expr) QVL_ASSIGN_IMPL(QVL_CONCAT(qvl_r_, __LINE__), decl, expr)
#define QVL_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) return tmp.error();     \
  decl = std::move(tmp).value()
