/*
 * Decides what the window does with a URL by splitting off its scheme, then checking the host for
 * the app's own scheme or the "//" for web ones. Whatever matches neither is refused, including
 * text without a valid scheme.
 */
#include "desktop/src/main/navigation.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "desktop/src/shell/shell.h"

namespace qvl::desktop {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The scheme of an absolute URL (RFC 3986: a letter, then letters, digits,
// "+", "-" or "."), lower-cased; empty when there is none.
std::string scheme_of(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(url.substr(0, colon));
}

}  // namespace

NavigationVerdict allow_navigation(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme.empty()) return NavigationVerdict::refuse;
  // Lower-casing keeps the length, so the scheme's size plus one for the colon also fits the
  // original URL.
  const std::string_view rest = url.substr(scheme.size() + 1);
  if (scheme == shell::kAppScheme) {
    if (rest.substr(0, 2) != "//") return NavigationVerdict::refuse;
    // For "//localhost/a" the slash is found at 11, and 11 - 2 takes the 9 characters of
    // "localhost". A user name or port stays in the authority and makes the comparison fail.
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    return lower(authority) == shell::kAppHost ? NavigationVerdict::allow : NavigationVerdict::refuse;
  }
  if ((scheme == "http" || scheme == "https") && rest.substr(0, 2) == "//") return NavigationVerdict::open_in_browser;
  return NavigationVerdict::refuse;
}

}  // namespace qvl::desktop
