// Text from child processes and files, made fit to show.
#pragma once

#include <string>
#include <string_view>

namespace qvl::desktop {

// The bytes decoded as UTF-8, each byte that is not part of a well-formed
// sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without white space (space, tab, line feed, carriage return,
// vertical tab, form feed) at either end.
std::string_view trim(std::string_view s);

}  // namespace qvl::desktop
