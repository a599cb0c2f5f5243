/*
 * Finds out whether a newer signed release exists and brings one of its files into the user's
 * Downloads folder. check_update() and download_update() both go through verified_release(), which
 * fetches the release afresh and checks its signatures and product. A download is gathered in
 * memory under a size bound, checked against the release and then written out, so a body that
 * fails a check never reaches the disk.
 */
#include "desktop/src/update/update.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "crypto/address.h"
#include "desktop/src/node/http.h"
#include "desktop/src/node/text.h"
#include "json/json.h"
#include "util/file.h"
#include "util/text.h"

namespace qvl::desktop {
namespace {

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A download's body: address space reserved for the whole bound at once and
// committed page by page as bytes arrive, so a body costs its own size in
// memory and is never copied to grow.
class ReservedBody {
 public:
  explicit ReservedBody(size_t capacity) : capacity_(capacity) {
    // mmap refuses a length of zero, so a capacity of 0 still maps one byte; munmap must compute
    // the same length.
    void* p = ::mmap(nullptr, std::max<size_t>(capacity_, 1), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // On failure `data_` stays null; callers must check reserved() before the first append().
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~ReservedBody() {
    if (data_) ::munmap(data_, std::max<size_t>(capacity_, 1));
  }
  ReservedBody(const ReservedBody&) = delete;
  ReservedBody& operator=(const ReservedBody&) = delete;

  bool reserved() const { return data_ != nullptr; }
  // False, taking nothing, when the piece would go past the capacity.
  bool append(std::string_view piece) {
    // Written as a subtraction because size_ never exceeds capacity_, while a sum could overflow.
    // With capacity 10 and 8 bytes held, a piece of 3 is refused (3 > 2) and one of 2 fits.
    if (piece.size() > capacity_ - size_) {
      too_large_ = true;
      return false;
    }
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
  }
  bool too_large() const { return too_large_; }
  // Points into the mapping, so it ends with this object.
  std::string_view view() const { return {data_, size_}; }

 private:
  const size_t capacity_;
  char* data_ = nullptr;
  size_t size_ = 0;
  bool too_large_ = false;
};

// The name is appended to the download URL and to the Downloads path, so it must be one plain
// component: "..", hidden names and both kinds of slash are refused.
bool bad_file_name(std::string_view name) {
  return name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string_view::npos;
}

json::Value unavailable(const UpdateSource& source, std::string reason) {
  json::Value out = json::Value::object();
  out.add("status", "unavailable");
  out.add("current", source.current_version);
  out.add("reason", std::move(reason));
  return out;
}

// Compares numbers, not text: "1.10" gives {1, 10} and is newer than "1.9", {1, 9}. "1.2.0" counts
// as newer than "1.2", while equal versions are not newer.
bool newer(std::string_view version, std::string_view current) {
  // std::vector compares element by element; a prefix is the smaller.
  return parse_version(version) > parse_version(current);
}

}  // namespace

UpdateSource builtin_update_source() { return UpdateSource{}; }

// A piece that does not parse as a decimal counts as 0, so "1.x.3" gives {1, 0, 3}. The result
// holds at least one number, even for an empty text.
std::vector<uint64_t> parse_version(std::string_view text) {
  std::vector<uint64_t> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = trim(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    out.push_back(text::plus_decimal(piece).value_or(0));
    if (dot == std::string_view::npos) return out;
    // After a trailing dot this equals the text's size, which substr() still accepts, giving an
    // empty last piece.
    start = dot + 1;
  }
}

Result<release::Release> verified_release(const UpdateSource& source) {
  release::Signers signers;
  for (const std::string& s : source.signers) {
    // An address that does not parse is left out; the call fails below if none remains.
    if (auto a = Address::parse_any(s); a.ok()) signers.signers.push_back(*a);
  }
  if (signers.signers.empty()) return Error(std::string(kNoReleaseSigners));
  // The signer settings are checked before the network is used, so a threshold that is too low
  // fails without a request.
  if (source.threshold < kMinReleaseThreshold) {
    return fail("the release signer threshold is {}; updates need at least {} signers", source.threshold,
                kMinReleaseThreshold);
  }
  signers.threshold = source.threshold;

  const std::string url = source.download_base + std::string(kReleaseFile);
  QVL_ASSIGN(const HttpAnswer answer, http_get(url, kReleaseLimit));
  if (answer.status < 200 || answer.status > 299) return Error(request_error_text(answer.status, answer.body));
  auto signed_release = json::from_text<release::SignedRelease>(answer.body);
  if (!signed_release.ok()) return fail("the signed release is unreadable: {}", signed_release.error().text());
  // The release's fields are used from here on, once the signatures have been verified.
  QVL_TRY(release::verify(signers, *signed_release));
  const release::Release& r = signed_release->release;
  // Valid signatures are not enough: a release signed for another product is refused too.
  if (r.product != source.product) {
    return fail("the signed release is for {}, not for {}", lossy_utf8(r.product), source.product);
  }
  return r;
}

// A failure becomes an "unavailable" answer with its reason instead of an error, so the caller
// gets a JSON object either way. A release that is equal or older is reported as "current".
json::Value check_update(const UpdateSource& source) {
  auto r = verified_release(source);
  if (!r.ok()) return unavailable(source, r.error().message());
  json::Value out = json::Value::object();
  if (!newer(r->version, source.current_version)) {
    out.add("status", "current");
    out.add("current", source.current_version);
    out.add("latest", r->version);
    return out;
  }
  out.add("status", "available");
  out.add("current", source.current_version);
  out.add("version", r->version);
  json::Value files = json::Value::array();
  for (const release::FileHash& f : r->files) files.push(json::to_value(f));
  out.add("files", std::move(files));
  return out;
}

Status verify_download(const release::Release& release, std::string_view name, std::string_view bytes) {
  return release::check_file(release, name, bytes_of(bytes));
}

namespace {

// The user-dirs file is a few lines; a larger one is not read.
constexpr size_t kMaxUserDirsBytes = 64 * 1024;

bool is_dir(const std::string& path) {
  // stat() follows symbolic links, so a link to a folder counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The double-quoted shell word at the start of `s` (its closing quote
// included), with the backslash escapes a shell takes inside double quotes.
std::optional<std::string> quoted_word(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return out;
    // A backslash disappears only before $, `, " or another backslash: \$ becomes $, while \n
    // stays as two characters.
    if (c == '\\' && i + 1 < s.size() && std::string_view("$`\"\\").find(s[i + 1]) != std::string_view::npos) {
      out += s[++i];
    } else {
      out += c;
    }
  }
  // The closing quote never came, so the line's value is not used.
  return std::nullopt;
}

}  // namespace

// The last usable line wins, and an unusable one leaves an earlier result in place. With home
// "/home/u", the value "$HOME/Get" gives "/home/u/Get".
std::optional<std::string> user_dirs_download(std::string_view text, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    const std::optional<std::string> value = quoted_word(line.substr(kKey.size()));
    if (!value) continue;
    // The sixth character must be a slash or absent, so "$HOMEWORK/a" is not taken for the home
    // folder.
    if (value->starts_with("$HOME") && (value->size() == 5 || (*value)[5] == '/')) {
      if (!home.empty()) found = std::string(home) + value->substr(5);
    } else if (value->starts_with("/")) {
      found = *value;
    }
  }
  return found;
}

std::optional<std::string> downloads_dir(const Platform& platform) {
  std::optional<std::string> home = platform.env("HOME");
  if (!home) home = platform.env("USERPROFILE");
  std::optional<std::string> config = platform.env("XDG_CONFIG_HOME");
  // An XDG_CONFIG_HOME that is unset or relative falls back to .config in the home folder.
  if (!config || !config->starts_with("/")) config = home ? std::optional(*home + "/.config") : std::nullopt;
  if (config) {
    const auto text = files::read_file<std::string>(*config + "/user-dirs.dirs", kMaxUserDirsBytes);
    if (text.ok()) {
      // A configured folder that does not exist is passed over in favour of Downloads in the home
      // folder.
      if (auto dir = user_dirs_download(*text, home.value_or("")); dir && is_dir(*dir)) return dir;
    }
  }
  if (!home) return std::nullopt;
  const std::string dir = (std::filesystem::path(*home) / "Downloads").string();
  if (!is_dir(dir)) return std::nullopt;
  return dir;
}

// Returns the path written. The release is fetched and verified again here and does not rely on an
// earlier check_update().
Result<std::string> download_update(const UpdateSource& source, const Platform& platform, std::string_view name) {
  if (bad_file_name(name)) return Error("bad file name");
  QVL_ASSIGN(const release::Release release, verified_release(source));
  // An older release can still carry valid signatures; this keeps it from being fetched as an
  // update.
  if (!newer(release.version, source.current_version)) {
    return fail("the signed release {} is not newer than this app ({})", lossy_utf8(release.version),
                source.current_version);
  }

  ReservedBody body(source.max_download);
  if (!body.reserved()) return fail(ErrorCode::io, "no memory for a download of up to {} bytes", source.max_download);
  const Status got = http_get_streamed(source.download_base + std::string(name), kDownloadLimit,
                                       [&](std::string_view piece) { return body.append(piece); });
  // Looked at before `got`, so that an oversized body is reported as such, whatever status the
  // broken-off transfer returned.
  if (body.too_large()) return Error("download is larger than allowed");
  QVL_TRY(got);
  // The bytes must match the release's entry for this name before a folder is even looked up.
  QVL_TRY(verify_download(release, name, body.view()));

  const std::optional<std::string> dir = downloads_dir(platform);
  if (!dir) return Error("no Downloads folder");
  const std::string path = (std::filesystem::path(*dir) / std::string(name)).string();
  // Mode 0644 leaves the file without execute permission.
  QVL_TRY(files::replace_file(path, bytes_of(body.view()), 0644));
  return path;
}

}  // namespace qvl::desktop
