// Untrusted text echoed into messages.
//
// A message may reach a terminal, a log or a web page, so text that came
// from outside is shown with every byte outside printable ASCII escaped as
// \xNN (the backslash and both quote marks behind a backslash, so that a
// quoted echo stays one quoted text), and cut to a sane length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::text {

inline constexpr size_t kMaxEcho = 64;

// The text as it may be shown: escaped, and cut after `max` input bytes
// with "..." appended.
std::string printable(std::string_view untrusted, size_t max = kMaxEcho);

// `s` without Unicode White_Space (in UTF-8) at either end.
std::string_view trim_space(std::string_view s);
// An unsigned decimal as people and other programs write one: an optional
// leading '+', then one or more digits and nothing else, at most `max`.
// Anything else (a sign '-', blanks, an empty text, a larger value) is none.
std::optional<uint64_t> plus_decimal(std::string_view s, uint64_t max = UINT64_MAX);

}  // namespace qvl::text
