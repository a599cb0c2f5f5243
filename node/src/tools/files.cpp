#include "tools/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/file.h"

namespace qvl::tools {

Result<std::string> read_text(const std::string& path) {
  return files::read_file<std::string>(path, kMaxInputFileBytes);
}

Status make_parent_dirs(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return files::os_failure(ec.value());
  return {};
}

Status write_plain(const std::string& path, std::string_view data) {
  QVL_TRY(make_parent_dirs(path));
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return files::os_failure(errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::os_failure(errno);
    }
    done += static_cast<size_t>(n);
  }
  return fd.close();
}

}  // namespace qvl::tools
