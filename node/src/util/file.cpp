#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/secret.h"

namespace qvl::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  const int fd = release();
  // On Linux the descriptor is released even when close fails (EINTR
  // included), so it is never retried.
  if (::close(fd) != 0) return Error(os_error(errno));
  return {};
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

bool already_exists(const Error& e) { return e.code() == ErrorCode::exists; }

Error os_failure(int err) {
  const ErrorCode code = err == ENOENT   ? ErrorCode::not_found
                         : err == EEXIST ? ErrorCode::exists
                                         : ErrorCode::io;
  return Error(os_error(err), code);
}

namespace {

Error errno_error() { return os_failure(errno); }

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The folder that holds `path` as written: "." for a bare file name.
std::string containing_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the folder's entries (a file created, linked or renamed in it).
Status sync_folder(const std::string& path) {
  UniqueFd fd(::open(containing_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_error();
  if (::fsync(fd.get()) != 0) return errno_error();
  return fd.close();
}

// A temporary file beside `path`, removed when this goes unless kept.
class TempFile {
 public:
  // Creates the file with mode `mode`; the failure is the creation's.
  static Result<TempFile> create(const std::string& path, mode_t mode) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    TempFile t;
    t.path_ = folder + "." + name + ".tmp-XXXXXX";
    t.fd_ = UniqueFd(::mkostemp(t.path_.data(), O_CLOEXEC));
    if (!t.fd_.valid()) {
      t.path_.clear();
      return errno_error();
    }
    // mkostemp makes mode 0600; set exactly the bits asked for.
    if (::fchmod(t.fd_.get(), mode) != 0) return errno_error();
    return t;
  }

  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    (void)fd_.close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // Writes `data`, flushes it to the device and closes the file.
  Status write_and_sync(ByteView data) {
    QVL_TRY(write_all(fd_.get(), data));
    if (::fsync(fd_.get()) != 0) return errno_error();
    return fd_.close();
  }

  // The file now has another name; nothing to remove.
  void keep() { path_.clear(); }

 private:
  TempFile() = default;
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

Status write_all(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

template <typename Buffer>
Result<Buffer> read_file(const std::string& path, size_t max_bytes) {
  if (has_nul(path)) return Error(os_error(EINVAL));
  // Refused before opening, so that opening has no side effect on a device;
  // checked again on the descriptor in case the path changed in between.
  auto check = [&](const struct stat& st) -> Status {
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error(std::string(kNotRegularFile));
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return Error(os_error(EFBIG));
    return {};
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error();
  QVL_TRY(check(st));
  // O_NONBLOCK: opening a FIFO swapped in after the check does not wait for
  // a writer; it has no effect on a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno_error();
  if (::fstat(fd.get(), &st) != 0) return errno_error();
  QVL_TRY(check(st));

  Buffer buf;
  buf.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  for (;;) {
    if (buf.size() == buf.capacity()) buf.reserve(2 * buf.capacity());
    const size_t at = buf.size();
    buf.resize(buf.capacity());
    const ssize_t n = ::read(fd.get(), buf.data() + at, buf.size() - at);
    if (n < 0) {
      const int err = errno;
      buf.resize(at);
      if (err == EINTR) continue;
      return os_failure(err);
    }
    buf.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
    if (buf.size() > max_bytes) return Error(os_error(EFBIG));
  }
  return buf;
}

template Result<std::string> read_file<std::string>(const std::string&, size_t);
template Result<Bytes> read_file<Bytes>(const std::string&, size_t);
template Result<SecretBytes> read_file<SecretBytes>(const std::string&, size_t);
template Result<SecretChars> read_file<SecretChars>(const std::string&, size_t);

Status create_file(const std::string& path, ByteView data, mode_t mode) {
  if (has_nul(path)) return Error(os_error(EINVAL));
  // A name already taken is refused before anything is written; link(2)
  // below is what guarantees it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return os_failure(EEXIST);
  QVL_ASSIGN(TempFile temp, TempFile::create(path, mode));
  QVL_TRY(temp.write_and_sync(data));
  if (::link(temp.path().c_str(), path.c_str()) != 0) return errno_error();
  // `path` now names the file; the temporary name goes.
  if (::unlink(temp.path().c_str()) != 0) {
    const Error e = errno_error();
    ::unlink(path.c_str());
    return e;
  }
  temp.keep();
  // A file reported as created must survive a power cut: its folder entry
  // too. If that fails the file is taken back, so a failure leaves nothing.
  if (Status s = sync_folder(path); !s.ok()) {
    ::unlink(path.c_str());
    return s;
  }
  return {};
}

Status replace_file(const std::string& path, ByteView data, mode_t mode) {
  if (has_nul(path)) return Error(os_error(EINVAL));
  QVL_ASSIGN(TempFile temp, TempFile::create(path, mode));
  QVL_TRY(temp.write_and_sync(data));
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return errno_error();
  temp.keep();
  return sync_folder(path);
}

}  // namespace qvl::files
