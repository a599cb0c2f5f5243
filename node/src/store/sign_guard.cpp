#include "store/sign_guard.h"

#include <cerrno>

#include "store/io.h"
#include "store/store.h"
#include "store/stored.h"

namespace qvl::store {

std::string to_string(const SignPoint& p) {
  return fmt::format("SignPoint {{ height: {}, round: {}, step: {} }}", p.height, p.round, p.step);
}

namespace {

// The guard file's text, or nullopt when it does not exist. Every other
// failure is an error: see the header.
Result<std::optional<std::string>> read_guard_file(FileSystem& fs, const std::string& p) {
  FileInfo info;
  if (int err = fs.stat(p, info)) {
    if (err == ENOENT) return std::optional<std::string>();
    return os_failure(err).with_context(fmt::format("cannot read {}", p));
  }
  auto text = read_whole(fs, p, kMaxSmallFileBytes);
  if (!text.ok()) return text.error().with_context(fmt::format("cannot read {}", p));
  return std::optional<std::string>(std::move(text).value());
}

}  // namespace

Result<SignGuard> SignGuard::open(const std::string& dir, std::shared_ptr<FileSystem> fs) {
  SignGuard g;
  g.fs_ = std::move(fs);
  g.path = join(dir, "sign_state.json");
  QVL_ASSIGN(std::optional<std::string> sign, read_guard_file(*g.fs_, g.path));
  if (sign) {
    auto f = parse_stored<GuardFile>(*sign);
    if (!f.ok()) return f.error().with_context(fmt::format("reading {}", g.path));
    g.last = f->last;
    g.last_vote = std::move(f->last_vote);
  }
  QVL_ASSIGN(std::optional<std::string> lock, read_guard_file(*g.fs_, g.lock_path()));
  if (lock) {
    auto r = parse_stored<std::optional<LockRecord>>(*lock);
    if (!r.ok()) return r.error().with_context(fmt::format("reading {}", g.lock_path()));
    g.lock = std::move(*r);
  }
  return g;
}

std::string SignGuard::lock_path() const {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("lock_state.json")
                                    : path.substr(0, slash + 1) + "lock_state.json";
}

Status SignGuard::persist() const {
  const std::string text = json::to_text(GuardFile{last, last_vote});
  return write_durable(*fs_, path, as_bytes(text));
}

Status SignGuard::record_vote(const types::Vote& vote) {
  last_vote = vote;
  return persist();
}

namespace {

// The record's JSON. The locked and the valid block are most often one
// block (both set by the same polka): a block's JSON is megabytes, so it is
// encoded once and written twice, into the very text the record's codec
// writes.
std::string lock_text(const LockRecord& r) {
  if (!r.locked || !r.valid || r.locked->second != r.valid->second) return json::to_text(r);
  const std::string block = json::to_text(r.locked->second);
  std::string out;
  out.reserve(2 * block.size() + 96);
  out += "{\"height\":";
  out += json::to_text(r.height);
  out += ",\"locked\":[";
  out += json::to_text(r.locked->first);
  out += ',';
  out += block;
  out += "],\"valid\":[";
  out += json::to_text(r.valid->first);
  out += ',';
  out += block;
  out += "]}";
  return out;
}

}  // namespace

Status SignGuard::record_lock(const LockRecord& record) {
  const std::string text = lock_text(record);
  QVL_TRY(write_durable(*fs_, lock_path(), as_bytes(text)));
  lock = record;
  return {};
}

std::optional<LockRecord> SignGuard::lock_at(uint64_t height) const {
  if (lock && lock->height == height) return lock;
  return std::nullopt;
}

Status SignGuard::check_point(const SignPoint& point) const {
  if (point > last) return {};
  return fail("double-sign guard: refusing to sign {}, last signed {}", to_string(point), to_string(last));
}

}  // namespace qvl::store
