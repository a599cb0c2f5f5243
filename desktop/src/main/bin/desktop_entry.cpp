// quorveler-desktop-entry PROGRAM FILE: writes the app's entry for the
// desktop's application menu (autostart.h, application_entry) to FILE, with
// PROGRAM, an absolute path, as what it starts. The install step runs it
// with the installed program's path; it is not installed itself.
#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/src/main/app.h"
#include "desktop/src/shell/autostart.h"
#include "util/file.h"

int main(int argc, char** argv) {
  using namespace qvl;
  if (argc != 3) {
    std::fprintf(stderr, "usage: quorveler-desktop-entry PROGRAM FILE\n");
    return 2;
  }
  const shell::AutostartEntry entry{"quorveler-desktop", "Quorveler", argv[1], {},
                                    std::string(desktop::kIconName)};
  const auto text = shell::application_entry(entry, "Wallet and full node of the Quorveler network");
  if (!text.ok()) {
    std::fprintf(stderr, "error: %s\n", text.error().message().c_str());
    return 1;
  }
  const std::filesystem::path file(argv[2]);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (Status written = files::replace_file(file.string(), as_bytes(*text), 0644); !written.ok()) {
    std::fprintf(stderr, "error: cannot write %s: %s\n", argv[2], written.error().message().c_str());
    return 1;
  }
  return 0;
}
