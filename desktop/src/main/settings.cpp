/*
 * Turns the settings file into a Settings value; a failed read and a failed parse both end in a
 * default-constructed one.
 */
#include "desktop/src/main/settings.h"

#include "desktop/src/node/json_files.h"
#include "util/file.h"

namespace qvl::desktop {

Settings settings_from_text(std::string_view text) {
  auto s = json::from_text<Settings>(text);
  return s.ok() ? *s : Settings{};
}

Settings read_settings(const std::string& path) {
  auto text = files::read_file<std::string>(path, kMaxJsonFileBytes);
  return text.ok() ? settings_from_text(*text) : Settings{};
}

}  // namespace qvl::desktop
