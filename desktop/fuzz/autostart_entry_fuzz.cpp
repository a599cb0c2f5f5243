// The start-at-login entry's reader: any text is read to on or off without
// fault, and an entry whose [Desktop Entry] group begins by hiding it stays
// off whatever follows.
#include "desktop/src/shell/autostart.h"
#include "fuzz_target.h"

#include <cstdlib>
#include <string>

QVL_FUZZ_TARGET(autostart_entry) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::entry_is_on(text);
  if (shell::entry_is_on("[Desktop Entry]\nHidden=true\n" + std::string(text))) std::abort();
  return 0;
}
