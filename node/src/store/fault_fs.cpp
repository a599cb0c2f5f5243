/*
 * Passes file calls to a base file system while counting them, injecting the faults that were set,
 * and remembering what a power cut would leave behind. Each call goes through tick() first, so a
 * call that fails on request skips its normal work and its bookkeeping. Calls that change a folder
 * snapshot it beforehand with track_folder(); after success they update the current names, and
 * only fsync() moves names or content into the durable maps. crash() then rewrites the real files
 * from those maps and forgets them. Internal reads go straight to the base, so they neither count
 * nor trigger faults.
 */
#include "store/fault_fs.h"

#include <fcntl.h>

#include "util/fault.h"

namespace qvl::store {

// Trailing slashes are dropped because inside_root() compares against the root followed by one
// '/'. The loop stops at one character, so "///" becomes "/" and is refused below.
FaultFs::FaultFs(std::string root, std::shared_ptr<FileSystem> base)
    : root_(std::move(root)), base_(std::move(base)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty() || root_ == "/" || root_ == ".")
    fault("FaultFs: the root must be a scratch folder, not " + root_);
}

bool FaultFs::inside_root(const std::string& dir) const {
  // The separator must follow the root: with root "/tmp/a", "/tmp/a/b" is inside and "/tmp/ab" is
  // not.
  return dir == root_ ||
         (dir.size() > root_.size() && dir.compare(0, root_.size(), root_) == 0 && dir[root_.size()] == '/');
}

void FaultFs::fail(Op op, uint64_t nth, int err) {
  // Stored as an absolute count: after 5 calls of this kind, nth = 1 gives 6, the very next one.
  // Since tick() increments before it compares, nth = 0 never fires.
  pending_.push_back({false, op, counts_[static_cast<size_t>(op)] + nth, err, false, 0});
}

void FaultFs::fail_any(uint64_t nth, int err) {
  // Op::open only fills the field; tick() ignores the kind when `any` is set.
  pending_.push_back({true, Op::open, any_count_ + nth, err, false, 0});
}

void FaultFs::short_write(uint64_t nth, size_t keep, int err) {
  pending_.push_back({false, Op::write, counts_[static_cast<size_t>(Op::write)] + nth, err, true, keep});
}

// The call counters keep running, so faults set later still count from the moment they are set.
void FaultFs::clear_faults() {
  pending_.clear();
  fired_ = false;
}

uint64_t FaultFs::total_calls() const { return any_count_; }

// Both counters advance on every call, including one that is made to fail. At most one fault fires
// per call; if several match, the one set first is taken.
std::optional<FaultFs::Pending> FaultFs::tick(Op op) {
  const uint64_t n = ++counts_[static_cast<size_t>(op)];
  const uint64_t any = ++any_count_;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const bool hit = it->any ? any == it->at : (it->op == op && n == it->at);
    if (hit) {
      // Copied out first, because erase() invalidates the iterator.
      Pending p = *it;
      pending_.erase(it);
      fired_ = true;
      return p;
    }
  }
  return std::nullopt;
}

// "x" gives ".", "/x" gives "/" and "/a/b" gives "/a"; entry_path() joins the parts back into the
// same string, so map keys agree.
std::string FaultFs::folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FaultFs::name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The whole content of a file, read through `fs` (no fault counting).
std::optional<std::string> slurp(FileSystem& fs, const std::string& path) {
  files::UniqueFd fd;
  if (fs.open(path, O_RDONLY, 0, fd) != 0) return std::nullopt;
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    size_t got = 0;
    if (fs.read(fd.get(), out.size(), buf, got) != 0) return std::nullopt;
    if (got == 0) break;
    out.append(reinterpret_cast<const char*>(buf), got);
  }
  return out;
}

// The path of entry `name` of folder `dir`, as the fault layer tracks it
// ("." and "/" joined without a doubled separator).
std::string entry_path(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

void FaultFs::track_folder(const std::string& dir) {
  // A folder is snapshotted once, so this must run before the base call that changes it;
  // afterwards the old names and content would be gone.
  if (!inside_root(dir) || durable_names_.count(dir)) return;
  auto& names = durable_names_[dir];
  std::vector<std::string> found;
  if (base_->list(dir, found) != 0) return;
  for (const std::string& name : found) {
    const std::string path = entry_path(dir, name);
    FileInfo info;
    if (base_->stat(path, info) != 0 || !info.regular) continue;
    const int id = next_id_++;
    live_[path] = id;
    names[name] = id;
    durable_data_[id] = slurp(*base_, path);
  }
}

int FaultFs::open(const std::string& path, int flags, mode_t mode, files::UniqueFd& out) {
  if (auto f = tick(Op::open)) return f->err;
  // A folder opened to be flushed is not an entry being changed: its own
  // parent is not tracked for it.
  if (!(flags & O_DIRECTORY)) track_folder(folder_of(path));
  const int err = base_->open(path, flags, mode, out);
  if (err != 0) return err;
  // Descriptor numbers are reused after a close.
  fd_folder_.erase(out.get());
  fd_file_.erase(out.get());
  FileInfo info;
  if (base_->fstat(out.get(), info) == 0 && info.directory) {
    if (inside_root(path)) fd_folder_[out.get()] = path;
    return 0;
  }
  if (!inside_root(folder_of(path))) return 0;
  auto it = live_.find(path);
  if (it == live_.end()) {
    const int id = next_id_++;
    it = live_.emplace(path, id).first;
    // No durable content yet: until an fsync of the file, a crash leaves it empty at best, and
    // until an fsync of the folder, its name is lost too.
    durable_data_[id] = std::nullopt;
  }
  fd_file_[out.get()] = it->second;
  return 0;
}

int FaultFs::read(int fd, uint64_t offset, std::span<uint8_t> into, size_t& got) {
  if (auto f = tick(Op::read)) return f->err;
  return base_->read(fd, offset, into, got);
}

int FaultFs::write(int fd, ByteView data) {
  if (auto f = tick(Op::write)) {
    // `keep` is capped at the size of the data: keep = 100 on a 40-byte write stores all 40 bytes
    // and still returns the error.
    if (f->short_write) (void)base_->write(fd, data.first(std::min(f->keep, data.size())));
    return f->err;
  }
  return base_->write(fd, data);
}

int FaultFs::fsync(int fd) {
  if (auto f = tick(Op::fsync)) return f->err;
  const int err = base_->fsync(fd);
  if (err != 0) return err;
  if (auto it = fd_folder_.find(fd); it != fd_folder_.end()) {
    // The folder's names as they are now become the durable ones.
    const std::string& dir = it->second;
    // open() does not track a folder opened with O_DIRECTORY. Without this, files already in it
    // would be missing from live_, so the rebuilt list would omit them and crash() would delete
    // them.
    track_folder(dir);
    auto& names = durable_names_[dir];
    names.clear();
    for (const auto& [path, id] : live_) {
      if (folder_of(path) == dir) names[name_of(path)] = id;
    }
  } else if (auto jt = fd_file_.find(fd); jt != fd_file_.end()) {
    // The content as it is now becomes the durable one: read it back
    // through the descriptor's path.
    for (const auto& [path, id] : live_) {
      // Searched by id, not by the path used at open, so a file renamed since then is still found.
      // One that was removed or replaced has no path left and keeps its old durable content.
      if (id == jt->second) {
        durable_data_[id] = slurp(*base_, path);
        break;
      }
    }
  }
  return 0;
}

int FaultFs::fstat(int fd, FileInfo& out) {
  if (auto f = tick(Op::stat)) return f->err;
  return base_->fstat(fd, out);
}

int FaultFs::stat(const std::string& path, FileInfo& out) {
  if (auto f = tick(Op::stat)) return f->err;
  return base_->stat(path, out);
}

int FaultFs::rename(const std::string& from, const std::string& to) {
  if (auto f = tick(Op::rename)) return f->err;
  track_folder(folder_of(from));
  track_folder(folder_of(to));
  const int err = base_->rename(from, to);
  if (err != 0) return err;
  // Only the current name goes. If "b.tmp" (id 7) replaces "b" (id 3), live_ has b as 7 while
  // durable_names_ still has b as 3, and a crash before the folder's fsync brings 3 back.
  live_.erase(to);
  if (auto it = live_.find(from); it != live_.end()) {
    const int id = it->second;
    live_.erase(it);
    if (inside_root(folder_of(to))) live_[to] = id;
  }
  return 0;
}

int FaultFs::list(const std::string& dir, std::vector<std::string>& names) {
  if (auto f = tick(Op::list)) return f->err;
  return base_->list(dir, names);
}

int FaultFs::remove(const std::string& path) {
  if (auto f = tick(Op::remove)) return f->err;
  track_folder(folder_of(path));
  const int err = base_->remove(path);
  if (err == 0) live_.erase(path);
  return err;
}

int FaultFs::mkdir(const std::string& path, mode_t mode) {
  if (auto f = tick(Op::mkdir)) return f->err;
  return base_->mkdir(path, mode);
}

int FaultFs::lock(int fd) {
  if (auto f = tick(Op::lock)) return f->err;
  return base_->lock(fd);
}

// Works through the base alone, so pending faults cannot disturb it. Faults, counters and fired_
// outlive the crash.
void FaultFs::crash() {
  for (const auto& [dir, names] : durable_names_) {
    if (!inside_root(dir)) fault("FaultFs::crash: " + dir + " is outside the root");
    std::vector<std::string> found;
    if (base_->list(dir, found) == 0) {
      for (const std::string& name : found) {
        const std::string path = entry_path(dir, name);
        FileInfo info;
        if (base_->stat(path, info) != 0 || !info.regular) continue;
        if (!names.count(name)) (void)base_->remove(path);
      }
    }
    for (const auto& [name, id] : names) {
      const std::string path = entry_path(dir, name);
      // A durable name whose content was never synced has no data here, and the file is left
      // truncated to zero bytes.
      const std::optional<std::string>& data = durable_data_[id];
      files::UniqueFd fd;
      if (base_->open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, fd) != 0) {
        fault("FaultFs::crash: cannot restore " + path);
      }
      if (data)
        (void)base_->write(fd.get(), ByteView(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    }
  }
  // The disk now equals the durable state, so tracking starts over and each folder is snapshotted
  // again when next touched.
  live_.clear();
  durable_names_.clear();
  durable_data_.clear();
  fd_file_.clear();
  fd_folder_.clear();
}

}  // namespace qvl::store
