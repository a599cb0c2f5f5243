// The user-dirs file's reader (the download folder): any text gives a
// folder or none without fault; a folder it gives is absolute, under the
// home when it came from "$HOME", and a last line naming an absolute
// folder wins over whatever came before.
#include "desktop/src/update/update.h"
#include "fuzz_target.h"

#include <cstdlib>
#include <string>

QVL_FUZZ_TARGET(user_dirs) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dir = desktop::user_dirs_download(text, "/home/u");
  if (dir && (dir->empty() || dir->front() != '/')) std::abort();
  const auto last = desktop::user_dirs_download(std::string(text) + "\nXDG_DOWNLOAD_DIR=\"/d\"\n", "/home/u");
  if (last != "/d") std::abort();
  return 0;
}
