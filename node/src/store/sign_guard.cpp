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
    g.restored_ = f->last;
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
  return write_durable(*fs_, path, as_bytes(text)).context("cannot write the double-sign guard {}", path);
}

Status SignGuard::record_vote(const types::Vote& vote) {
  last_vote = vote;
  return persist();
}

SignGuard::Text SignGuard::text_of(const types::Block& block) const {
  if (!lock) return nullptr;
  if (locked_text_ && lock->locked && lock->locked->second == block) return locked_text_;
  if (valid_text_ && lock->valid && lock->valid->second == block) return valid_text_;
  return nullptr;
}

std::optional<std::string_view> SignGuard::block_text(const types::Block& block) const {
  if (Text t = text_of(block)) return std::string_view(*t);
  return std::nullopt;
}

namespace {

// The text of one (round, block) member, "null" or "[round," ... "]", around
// the block's JSON, which goes in between.
struct MemberText {
  std::string head;
  std::string tail;
};

MemberText member_text(const types::RoundBlock& rb) {
  if (!rb) return {"null", ""};
  return {"[" + json::to_text(rb->first) + ",", "]"};
}

}  // namespace

Status SignGuard::record_lock(LockRecord record) {
  // The JSON of a block is megabytes. The locked and the valid block are
  // most often one block (both set by the same polka), and a later polka of
  // the height often names a block the kept record holds already: each
  // distinct block is encoded once, and the record is written from its
  // pieces, the very text json::to_text(record) gives, without being
  // assembled in memory.
  auto encoded = [&](const types::RoundBlock& rb) -> Text {
    if (!rb) return nullptr;
    if (Text t = text_of(rb->second)) return t;
    return std::make_shared<const std::string>(json::to_text(rb->second));
  };
  Text locked_text = encoded(record.locked);
  const bool one_block = record.locked && record.valid && record.locked->second == record.valid->second;
  Text valid_text = one_block ? locked_text : encoded(record.valid);
  const MemberText l = member_text(record.locked);
  const MemberText v = member_text(record.valid);
  const std::string head = "{\"height\":" + json::to_text(record.height) + ",\"locked\":" + l.head;
  const std::string mid = l.tail + ",\"valid\":" + v.head;
  const std::string tail = v.tail + "}";
  auto bytes_of = [](const Text& t) { return t ? as_bytes(*t) : ByteView(); };
  const ByteView parts[] = {as_bytes(head), bytes_of(locked_text), as_bytes(mid), bytes_of(valid_text),
                            as_bytes(tail)};
  QVL_TRY(write_durable(*fs_, lock_path(), std::span<const ByteView>(parts))
              .context("cannot write the double-sign guard {}", lock_path()));
  lock = std::move(record);
  locked_text_ = std::move(locked_text);
  valid_text_ = std::move(valid_text);
  return {};
}

std::optional<LockRecord> SignGuard::lock_at(uint64_t height) const {
  if (lock && lock->height == height) return lock;
  return std::nullopt;
}

namespace {

std::string what_is_signed(const SignPoint& p) {
  const std::string_view kind = p.step == 1 ? "proposal" : p.step == 2 ? "prevote" : "precommit";
  return fmt::format("the {} of height {} round {}", kind, p.height, p.round);
}

}  // namespace

Status SignGuard::check_point(const SignPoint& point) const {
  if (point > last) return {};
  const std::string_view when = last_from_before_restart() ? " before the restart" : "";
  if (point == last) return fail("already signed {}{}; not signing it again", what_is_signed(point), when);
  return fail("already signed {}{}; not signing the earlier {}", what_is_signed(last), when,
              what_is_signed(point).substr(4));
}

}  // namespace qvl::store
