// The navigation rule of the app's window: which URLs its web view may show.
//
// The window shows the app's own pages only: a URL on the app's scheme with
// exactly the app's host (quorveler://localhost, no user name, no port).
// Every other http:// or https:// URL, loopback ones included, is refused
// and opened in the user's browser, so that no page of another origin ever
// runs inside the window that holds the wallet and can call the app. The
// node's API is reached by the pages' fetch() calls, never by a navigation,
// so no loopback page needs the window. Anything else (mailto:, file:,
// data:, javascript:, about:, another host of the app's scheme) is refused
// and nothing is opened.
//
// Pure: safe from any thread.
#pragma once

#include <string_view>

namespace qvl::desktop {

enum class NavigationVerdict { allow, open_in_browser, refuse };

NavigationVerdict allow_navigation(std::string_view url);

}  // namespace qvl::desktop
