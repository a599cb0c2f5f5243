/*
 * Writes a document by preparing its folder, choosing the permission bits and handing the bytes to
 * the file replacement.
 */
#include "main/json_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "util/file.h"

namespace qvl::cli {

namespace {

mode_t new_file_mode() {
  // umask can only be read by setting it, so the old value is put back at once. A mask of 0022
  // gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

Outcome write_json(const std::string& path, std::string_view pretty_text) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Failure(ec.message());
  }
  mode_t mode = new_file_mode();
  struct stat st {};
  // The mask drops the file-type bits that st_mode also carries.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  const auto* data = reinterpret_cast<const uint8_t*>(pretty_text.data());
  QVL_TRY(files::replace_file(path, ByteView(data, pretty_text.size()), mode));
  return {};
}

}  // namespace qvl::cli
