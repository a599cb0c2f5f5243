// Checked integer arithmetic for u64 and u128 (and any built-in integer).
//
// checked_* return std::nullopt where the exact result does not fit: callers
// that must refuse use these. must_* raise InternalFault instead: callers
// whose rules call an overflow fatal use these. Neither ever wraps.
#pragma once

#include <optional>

#include "util/fault.h"
#include "util/u128.h"

namespace qvl {

template <typename T>
std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <typename T>
std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <typename T>
std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <typename T>
T must_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) fault("arithmetic overflow in addition");
  return r;
}

template <typename T>
T must_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) fault("arithmetic overflow in subtraction");
  return r;
}

template <typename T>
T must_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) fault("arithmetic overflow in multiplication");
  return r;
}

// a / b for b != 0; division by zero is an internal fault.
template <typename T>
T must_div(T a, T b) {
  if (b == 0) fault("division by zero");
  return a / b;
}

// Narrows a value to a smaller unsigned type, or faults when it does not fit.
template <typename To, typename From>
To must_narrow(From v) {
  To r = static_cast<To>(v);
  if (static_cast<From>(r) != v || (v < 0) != (r < 0)) fault("value out of range in conversion");
  return r;
}

}  // namespace qvl
