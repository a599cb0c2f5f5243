// The text the app's window runs at the start of every page, in its top
// frame, before the page's own scripts: the local node's API base as
// `window.__QUORVELER_DESKTOP__`, then the desktop overlay's script.
#pragma once

#include <string>
#include <string_view>

namespace qvl::desktop {

// The overlay's script (status bar, Earn screen, settings), injected after
// the first line. Empty while the app ships none: the pages then run
// without it, and `window.__quorvelerShow` is not defined.
std::string_view overlay_script();

// "window.__QUORVELER_DESKTOP__ = { api: \"{api_base}\" };", a line feed and
// `overlay`. `api_base` is "http://127.0.0.1:{port}", which needs no escape;
// it is written as a JSON string all the same.
std::string injected_text(std::string_view api_base, std::string_view overlay);

}  // namespace qvl::desktop
