// The failure of a JSON read, and the result type of the reader entry points.
//
// Every failure keeps its kind, because callers answer them differently (the
// HTTP API refuses a body that is not JSON with 400 and JSON that is not the
// record with 422):
//   - syntax: the text is not one well-formed JSON value (bad grammar,
//     invalid UTF-8, a lone surrogate escape, nesting deeper than 128 levels,
//     text after the value);
//   - data: well-formed JSON that is not the record (missing or duplicate
//     member, wrong type, number out of range, bad hex, unknown variant).
// Converted to an Error, the kinds become the codes ErrorCode::syntax and
// ErrorCode::invalid.
//
// A read from text carries the position: line and column, both 1-based,
// counted in bytes. For a syntax failure it is the offending byte (one past
// the last byte when the text ends too early); for a data failure it is the
// last byte of the value that failed (the closing brace for a missing
// member). Reads from a Value have no position (line 0).
//
// `text()` is the one-line message shown to people:
//   "{path}: {message} at line {L} column {C}"
// where the path part appears only for the path-tracking reader and a
// non-empty path, and the position part only for reads from text.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace qvl::json {

enum class ErrorKind { syntax, data };

struct ReadError {
  ErrorKind kind = ErrorKind::data;
  std::string message;  // without path or position
  size_t line = 0;      // 0: no position (read from a Value)
  size_t column = 0;
  std::string path;  // path-tracking reader only: "kind.type", "txs[2].sig"

  std::string text() const;
  ErrorCode code() const { return kind == ErrorKind::syntax ? ErrorCode::syntax : ErrorCode::invalid; }
  // The failure as an Error: text() with code().
  Error error() const { return Error(text(), code()); }
  // So that a ReadResult's failure is returned as it stands from a function
  // returning Result<T> (QVL_TRY, QVL_ASSIGN) and a ReadResult converts to a
  // Result<T>.
  operator Error() const { return error(); }
};

// A record read from JSON, or the failure: error() is the ReadError.
template <typename T>
using ReadResult = Result<T, ReadError>;

}  // namespace qvl::json
