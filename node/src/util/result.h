// Result<T, E>: a value or a failure; Error: a failure meant for a person.
//
// Refusals of outside input are always returned as a Result, never thrown.
// An Error carries a plain-English message, complete on its own, and an
// ErrorCode that callers branch on (an HTTP answer, a retry, a store's
// recovery) without reading the text. A caller adds its own context with
// `context("reading {}", path)`, which prefixes the message ("reading
// node.json: missing field `rpc`") and keeps the code.
//
// The failure type is Error unless a layer needs more: the JSON readers
// return Result<T, json::ReadError> (json/error.h), whose failures keep
// their position and path and convert to an Error where a Result<T> is
// wanted. Result<void> is spelled Status.
//
// Asking a failure for its value (value(), *, ->) or a success for its
// error is a broken invariant: an InternalFault, never undefined behaviour.
// Both are cheap to move; neither is thread-safe for concurrent mutation,
// like any value.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/fault.h"

namespace qvl {

// What kind of failure an Error is. Messages say what happened; codes say
// how a caller may answer it.
enum class ErrorCode : uint8_t {
  invalid,    // well-formed input that breaks a rule (the default)
  syntax,     // input that is not in the expected format at all
  not_found,  // a named thing that does not exist
  exists,     // a thing to be created that already exists
  corrupt,    // stored data that fails its own checks
  io,         // the operating system refused or failed an operation
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::invalid)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }

  // "<context>: <message>", with the same code.
  Error with_context(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), code_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::invalid;
};

// fail("invalid {}", x): builds an Error (code invalid) with a formatted
// message; fail(ErrorCode::io, "...", ...) one with another code.
template <typename... Args>
Error fail(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error fail(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), code);
}

namespace detail {

// The fault of a Result asked for what it does not hold.
template <typename E>
[[noreturn]] void result_misuse(const char* what, const E* error) {
  if constexpr (std::is_convertible_v<const E&, Error>) {
    if (error) faultf("{}: {}", what, Error(*error).message());
  }
  fault(what);
}

// Whether a failure of type From may stand where a failure of type To is
// wanted (a json::ReadError where an Error is).
template <typename From, typename To>
inline constexpr bool converts_to_error = !std::is_same_v<From, To> && std::is_convertible_v<const From&, To>;

}  // namespace detail

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // A failure of another type that converts to E.
  template <typename E2>
  requires(detail::converts_to_error<E2, E> && !std::is_convertible_v<const E2&, T>) Result(const E2& error)
      : v_(std::in_place_index<1>, E(error)) {}
  // The same result with its failure converted to E.
  template <typename E2>
  requires detail::converts_to_error<E2, E> Result(Result<T, E2>&& other)
      : Result(from_other(std::move(other))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Preconditions: ok() for value(), * and ->; !ok() for error().
  T& value() & { return *held(); }
  const T& value() const& { return *held(); }
  T&& value() && { return std::move(*held()); }
  T* operator->() { return held(); }
  const T* operator->() const { return held(); }
  T& operator*() & { return *held(); }
  const T& operator*() const& { return *held(); }
  T&& operator*() && { return std::move(*held()); }

  const E& error() const {
    if (ok()) detail::result_misuse<E>("Result::error() called on a success", nullptr);
    return *std::get_if<1>(&v_);
  }

  // The failure, prefixed by the formatted context; a success passes through.
  template <typename... Args>
  requires requires(const E& e) { e.with_context(std::string_view{}); }
  Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return std::move(*this);
    return error().with_context(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  template <typename E2>
  static Result from_other(Result<T, E2>&& other) {
    if (other.ok()) return std::move(other).value();
    return E(other.error());
  }
  T* held() {
    if (!ok()) detail::result_misuse("Result::value() called on a failure", std::get_if<1>(&v_));
    return std::get_if<0>(&v_);
  }
  const T* held() const {
    if (!ok()) detail::result_misuse("Result::value() called on a failure", std::get_if<1>(&v_));
    return std::get_if<0>(&v_);
  }

  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)) {}
  template <typename E2>
  requires detail::converts_to_error<E2, E> Result(const E2& error) : error_(E(error)) {}
  template <typename E2>
  requires detail::converts_to_error<E2, E> Result(const Result<void, E2>& other) {
    if (!other.ok()) error_.emplace(E(other.error()));
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Precondition: !ok().
  const E& error() const {
    if (ok()) detail::result_misuse<E>("Result::error() called on a success", nullptr);
    return *error_;
  }

  template <typename... Args>
  requires requires(const E& e) { e.with_context(std::string_view{}); }
  Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return std::move(*this);
    return error_->with_context(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace qvl

// QVL_TRY(expr): evaluates a Result or Status; on failure returns its error
// from the enclosing function (converted, as a ReadError to an Error, where
// the function's failure type differs).
#define QVL_TRY(expr)                                \
  do {                                               \
    auto&& qvl_try_r_ = (expr);                      \
    if (!qvl_try_r_.ok()) return qvl_try_r_.error(); \
  } while (0)

#define QVL_DETAIL_CONCAT_INNER(a, b) a##b
#define QVL_DETAIL_CONCAT(a, b) QVL_DETAIL_CONCAT_INNER(a, b)

// QVL_ASSIGN(decl, expr): `decl = value of expr`, or return its error.
//   QVL_ASSIGN(auto bytes, hex::decode(text));
#define QVL_ASSIGN(decl, expr) QVL_DETAIL_ASSIGN(QVL_DETAIL_CONCAT(qvl_r_, __LINE__), decl, expr)
#define QVL_DETAIL_ASSIGN(tmp, decl, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return tmp.error();       \
  decl = std::move(tmp).value()
