// The update check: the app's version against the newest signed release,
// and the download of one file of that release into the user's Downloads
// folder, saved only once its SHA-256 matches the signed release.
//
// Trust comes from the release signers built into the app. The built-in
// list is empty, so the check is switched off: both commands answer "updates
// are not configured in this build yet (no release signers)" and touch no
// network. A list that is not empty takes effect only with a threshold of at
// least two of its signers, for a release whose product is this app
// ("quorveler-desktop"); a download also needs the release to be newer than
// the running app.
//
// The signed release (a SignedRelease of the node program's
// `release-sign`/`release-merge`) is fetched from <download base>release.json,
// a file from <download base><name>. A download streams into memory that is
// reserved, not committed, for the 512 MiB bound (so it costs what arrived,
// once), is checked against the release (release::check_file), and is then
// written to a hidden temporary file beside its target, flushed, and renamed
// over the target: a refused or failed download leaves nothing of its own in
// Downloads.
//
// Blocking; nothing here takes a lock of Core or keeps any state between
// calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/main/commands.h"
#include "desktop/src/main/platform.h"
#include "json/value.h"
#include "release/release.h"
#include "util/result.h"

namespace qvl::desktop {

// The page commands' text while the built-in signer list is empty.
inline constexpr std::string_view kNoReleaseSigners = kUpdatesNotConfigured;
inline constexpr std::string_view kReleaseProduct = "quorveler-desktop";
// The fewest signatures a release must carry.
inline constexpr uint64_t kMinReleaseThreshold = 2;
inline constexpr size_t kMaxDownloadBytes = 536'870'912;
inline constexpr std::chrono::milliseconds kDownloadLimit{60'000};
inline constexpr std::chrono::milliseconds kReleaseLimit{20'000};
inline constexpr std::string_view kDownloadBase = "https://quorveler.org/downloads/";
inline constexpr std::string_view kReleaseFile = "release.json";

// Where releases come from and whom they must be signed by. The app uses
// builtin_update_source(); tests give their own signers and a loopback base.
struct UpdateSource {
  std::vector<std::string> signers;  // address texts (bech32m or hex); unreadable ones are skipped
  uint64_t threshold = kMinReleaseThreshold;
  std::string product{kReleaseProduct};
  std::string current_version{kAppVersion};
  std::string download_base{kDownloadBase};  // ends in "/downloads/"
  size_t max_download = kMaxDownloadBytes;
};

// The built-in signers (none), the app's version and the project's site.
UpdateSource builtin_update_source();

// One unsigned number per piece between "." characters, each without the
// white space around it, a leading "+" allowed; a piece that is empty, holds
// anything else or overflows 64 bits is 0. "0.1.0" gives [0, 1, 0], "" [0].
std::vector<uint64_t> parse_version(std::string_view text);

// The release signed by at least the threshold of the source's signers, for
// the source's product; the failure says why none can be had.
Result<release::Release> verified_release(const UpdateSource& source);

// {"status": "unavailable", "current", "reason"}, {"status": "current",
// "current", "latest"} or {"status": "available", "current", "version",
// "files": [{name, sha256}, ...]}. Never fails.
json::Value check_update(const UpdateSource& source);

// Success when `bytes` are the file `name` of the release (its first entry
// of that name, by SHA-256 in lowercase hex).
Status verify_download(const release::Release& release, std::string_view name, std::string_view bytes);

// The user's download folder as `xdg-user-dir DOWNLOAD` names it:
// XDG_DOWNLOAD_DIR of the user-dirs file ($XDG_CONFIG_HOME, else
// $HOME/.config, then "user-dirs.dirs"), a double-quoted "$HOME/..." or
// absolute path, the last line that sets it counting. Without one, or when
// it is no directory: $HOME (else $USERPROFILE) joined with "Downloads".
// Only a directory (following links) is answered.
std::optional<std::string> downloads_dir(const Platform& platform);

// XDG_DOWNLOAD_DIR in the text of a user-dirs file, $HOME replaced by
// `home`; none when no line sets it to a "$HOME..." or absolute path.
std::optional<std::string> user_dirs_download(std::string_view text, std::string_view home);

// Downloads the file `name` of the verified release into the Downloads
// folder and answers its path. "bad file name" for an empty name, one that
// begins with "." or holds "/" or "\"; then the failures of
// verified_release, a release not newer than this app, the client's text,
// "download is larger than allowed", verify_download's, "no Downloads
// folder", the operating system's text of the write.
Result<std::string> download_update(const UpdateSource& source, const Platform& platform, std::string_view name);

}  // namespace qvl::desktop
