// Untrusted text echoed into messages.
//
// A message may reach a terminal, a log or a web page, so text that came
// from outside is shown with every byte outside printable ASCII escaped as
// \xNN (the backslash and both quote marks behind a backslash, so that a
// quoted echo stays one quoted text), and cut to a sane length.
#pragma once

#include <string>
#include <string_view>

namespace qvl::text {

inline constexpr size_t kMaxEcho = 64;

// The text as it may be shown: escaped, and cut after `max` input bytes
// with "..." appended.
std::string printable(std::string_view untrusted, size_t max = kMaxEcho);

// `s` without Unicode White_Space (in UTF-8) at either end.
std::string_view trim_space(std::string_view s);

}  // namespace qvl::text
