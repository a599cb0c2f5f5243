// The table of cases of the wallet module, as the native runner reads it
// (cases.test.mjs reads the same files the same way through the binding).
//
// A table is a file of JSON lines; each line is one case:
//   {"case": label, "fn": one of the 25 functions, "args": [...], then what
//    is expected:}
//     "want": the exact result (text, boolean or number, or {"ref": name});
//     "error": the exact failure message, or true for any failure;
//     "contains": texts the result must contain;
//     "like": {"ref": name, "drop": [members]}: the result equals the saved
//             result once the named string members are removed from both;
//     "save": a name under which the result is kept for later cases;
//     "random": true: the result draws fresh randomness, so the two
//             builds are not held to the same text;
//     "mutate": i: the case runs once for every digit in the values of its
//             argument i (hex digits inside string values, decimal digits
//             of numbers), that digit changed to the one that differs in
//             its lowest bit; every run must fail.
// An argument is text, a boolean, a JSON number, {"number": text} (any
// number the page may pass: "NaN", "-5", "1e300") or {"ref": name} /
// {"ref": name, "member": m} (a saved result, or a string member of it).
//
// Lines that are empty or begin with "//" are skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::wallet::cases {

// The positions of the digits that "mutate" changes in `text`, in order.
std::vector<size_t> mutable_digits(std::string_view text);

// `text` with the digit at `at` changed.
std::string flip_digit(std::string text, size_t at);

}  // namespace qvl::wallet::cases
