/*
 * Builds the script text for each page; JSON quoting keeps the API base inside one string literal.
 */
#include "desktop/src/main/overlay.h"

#include "json/json.h"

namespace qvl::desktop {

std::string_view overlay_script() { return {}; }

std::string injected_text(std::string_view api_base, std::string_view overlay) {
  std::string out = "window.__QUORVELER_DESKTOP__ = { api: ";
  out += json::write(json::Value(api_base));
  out += " };\n";
  out += overlay;
  return out;
}

}  // namespace qvl::desktop
