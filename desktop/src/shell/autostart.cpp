/*
 * Turns start-at-login on and off through a desktop entry in the user's autostart folder. Command,
 * name, icon and comment are refused if they hold control characters; the command is then quoted
 * and escaped, and a common head is completed either as the login entry or as an application
 * entry. The file is the only record of the setting: enabled parses it at each call, enable
 * replaces it whole and disable unlinks it.
 */
#include "desktop/src/shell/autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "util/file.h"

namespace qvl::shell {

namespace fs = std::filesystem;

namespace {

// A desktop file is small; anything larger is not ours.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// The characters after which an Exec argument must be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";

// An empty argument needs quotes as well, or it would vanish from the command line.
bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
}

// One argument as the Exec rules quote it, "%" doubled so that it is no
// field code, then the string escape of a desktop file's values (a
// backslash written twice).
std::string exec_argument(std::string_view arg) {
  std::string quoted;
  const bool quote = needs_quotes(arg);
  if (quote) quoted += '"';
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The second layer must come last, because a reader undoes the value's string escape before the
  // Exec quoting. The argument a$b first becomes "a\$b" with its quotes, then "a\\$b"; 50% needs
  // no quotes and becomes 50%%.
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A line feed inside a value would end its line and turn the rest into a key of its own. The loop
// uses unsigned char so that UTF-8 bytes from 0x80 up do not compare as negative and count as
// controls.
bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<fs::path> autostart_folder(const std::function<std::optional<std::string>(const char*)>& getenv) {
  // The base directory rules: a relative $XDG_CONFIG_HOME is invalid and
  // ignored.
  if (auto config = getenv("XDG_CONFIG_HOME"); config && !config->empty() && (*config)[0] == '/') {
    return fs::path(*config) / "autostart";
  }
  // Reached when XDG_CONFIG_HOME is unset, empty or relative: HOME=/home/u then gives
  // /home/u/.config/autostart.
  if (auto home = getenv("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return fs::path(*home) / ".config" / "autostart";
  }
  return fail("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
}

Result<fs::path> autostart_folder() {
  return autostart_folder([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

Result<std::string> desktop_exec_value(const fs::path& program, const std::vector<std::string>& args) {
  // What a relative path means would depend on the environment the session has at login.
  if (!program.is_absolute()) return fail("the program path {} is not absolute", program.string());
  if (has_control(program.string())) return fail("the program path holds a control character");
  std::string value = exec_argument(program.string());
  for (const auto& arg : args) {
    if (has_control(arg)) return fail("a start-at-login argument holds a control character");
    value += ' ';
    value += exec_argument(arg);
  }
  return value;
}

// The entry counts as on until a key in its main group says otherwise, so a text without either
// key, even an empty one, is on. The first key that switches it off decides.
bool entry_is_on(std::string_view text) {
  bool in_entry = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // On a last line without a line feed `end` is npos, and substr takes all that is left.
    std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header clears the flag, so the same keys in, say, an action group do not
      // count.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

XdgAutostart::XdgAutostart(AutostartEntry entry, fs::path folder)
    : entry_(std::move(entry)),
      folder_(std::move(folder)),
      file_(folder_ / (entry_.file_stem + ".desktop")) {}

namespace {

// The lines both entries begin with.
Result<std::string> entry_head(const AutostartEntry& entry) {
  QVL_ASSIGN(std::string exec, desktop_exec_value(entry.program, entry.args));
  if (has_control(entry.name)) return fail("the app's name holds a control character");
  if (has_control(entry.icon)) return fail("the icon's name holds a control character");
  std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n",
      entry.name, exec);
  if (!entry.icon.empty()) text += fmt::format("Icon={}\n", entry.icon);
  text += "Terminal=false\n";
  return text;
}

}  // namespace

Result<std::string> application_entry(const AutostartEntry& entry, std::string_view comment) {
  QVL_ASSIGN(std::string text, entry_head(entry));
  if (has_control(comment)) return fail("the entry's comment holds a control character");
  // Desktops use StartupWMClass to match a window to its entry, so file_stem has to equal the
  // window's class.
  return text + fmt::format(
                    "Comment={}\n"
                    "Categories=Office;Finance;Network;\n"
                    "StartupWMClass={}\n",
                    comment, entry.file_stem);
}

Result<std::string> XdgAutostart::contents() const {
  QVL_ASSIGN(std::string text, entry_head(entry_));
  return text + "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> XdgAutostart::enabled() const {
  auto text = files::read_file<std::string>(file_.string(), kMaxEntryBytes);
  if (!text.ok()) {
    // A missing file simply means off; other read failures are reported and not taken for off.
    if (text.error().code() == ErrorCode::not_found) return false;
    return fail(text.error().code(), "cannot read the start-at-login entry {}: {}", file_.string(),
                text.error().message());
  }
  return entry_is_on(*text);
}

Status XdgAutostart::enable() const {
  // Built first, so a refused value leaves the folder and any existing entry untouched.
  QVL_ASSIGN(std::string text, contents());
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec)
    return fail(ErrorCode::io, "cannot create the autostart folder {}: {}", folder_.string(), ec.message());
  // Replacing the whole file also drops a Hidden=true that was in it, so enabled answers true
  // afterwards.
  Status written = files::replace_file(file_.string(), as_bytes(text), 0644);
  if (!written.ok()) {
    return fail(ErrorCode::io, "cannot write the start-at-login entry {}: {}", file_.string(),
                written.error().message());
  }
  return {};
}

Status XdgAutostart::disable() const {
  // An entry that is already gone counts as success, so disabling twice is no error.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return fail(ErrorCode::io, "cannot remove the start-at-login entry {}: {}", file_.string(),
                files::os_error(errno));
  }
  return {};
}

}  // namespace qvl::shell
