// Opening a URL or a path with the desktop's opener: /usr/bin/xdg-open by
// its absolute path (never through PATH), the text as its one argument,
// started with posix_spawn (never through a shell), without waiting for it.
//
// The opener runs in a session of its own, with standard input from
// /dev/null, default signal handling and no blocked signals, so that the
// browser or file manager it starts outlives a Ctrl-C at the app's terminal.
// A thread of its own reaps it, however long it runs.
//
// A text that begins with "-" is refused: the opener, or the browser it
// hands the text to, would read it as an option. So is one holding a NUL.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace qvl::shell {

inline constexpr const char* kSystemOpener = "/usr/bin/xdg-open";

Status open_with_system(std::string_view text, const std::string& opener = kSystemOpener);

}  // namespace qvl::shell
