// The wallet module's 26 functions as one table, in the order the binding
// script lists them: each with the kinds of its arguments and of its
// result, and one entry point that calls it with arguments of those kinds.
// The WebAssembly export (wasm_export.cpp) and the native test of the table
// of cases both call through here, so they run the same code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/bytes.h"

namespace qvl::wallet {

// An argument: text, a boolean or a page number.
using Arg = std::variant<std::string_view, bool, double>;

enum class Kind : uint8_t { text = 0, boolean = 1, number = 2 };

struct Outcome {
  bool ok = false;
  Kind kind = Kind::text;
  // The result (a boolean as "true" or "false", a number in decimal), or
  // the failure's message, on one line.
  std::string text;
};

struct Export {
  std::string_view name;
  // One letter per argument: 't' text, 'b' boolean, 'n' number.
  std::string_view args;
  Kind result;
  Outcome (*call)(std::span<const Arg> args);
};

// The 26, in binding order.
std::span<const Export> exports();
const Export* find_export(std::string_view name);

// Calls `e` with `args`: an argument count or kind that does not fit the
// function fails ("{name} takes {n} arguments", "argument {i} of {name}
// must be {kind}"), and so does an internal fault of the code below
// ("internal fault: {what}"); nothing escapes.
Outcome call(const Export& e, std::span<const Arg> args);

// The table as text, "name:kinds>result" joined by ";": the binding script
// checks at start that it lists the same functions.
std::string signature_text();

// Arguments packed by the binding script: per argument one kind byte (0
// text, 1 boolean, 2 number), then for text a u32 little-endian length and
// the UTF-8 bytes, for a boolean one byte 0 or 1, for a number 8 bytes of
// an IEEE double, little-endian. The views borrow `packed`.
bool unpack_args(ByteView packed, std::vector<Arg>& out);

}  // namespace qvl::wallet
