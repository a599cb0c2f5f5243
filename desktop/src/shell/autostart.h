// Start at login through an XDG autostart entry: the file
// "<config>/autostart/<file stem>.desktop", where <config> is
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. A
// session that follows the XDG autostart rules starts `Exec=` at login; the
// entry is on while the file exists and neither hides it (`Hidden=true`) nor
// turns it off (`X-GNOME-Autostart-enabled=false`, as GNOME's settings
// write). Turning it off removes the file.
//
// Exec= holds the program's absolute path and the arguments, each quoted
// and escaped as the Desktop Entry rules say, so that a path with spaces,
// quotes, "$" or "%" starts the same program.
//
// Failure texts name the file and the operating system's reason. Thread
// compatible: one instance per thread, or external locking.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qvl::shell {

struct AutostartEntry {
  std::string file_stem;          // "quorveler-desktop"
  std::string name;               // Name=, as menus and settings show it
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // {"--background"}
  std::string icon;               // Icon=, the icon theme's name; empty: none
};

// The app's entry in the desktop's application menu, the file
// "<data>/applications/<file stem>.desktop" that the install step writes:
// Name, Comment, Exec (the program and the arguments, quoted as Exec
// wants), Icon, Terminal=false, the categories, and StartupWMClass (the
// file stem, which is also the window's class), so that the desktop ties
// the running window to the entry and its icon.
Result<std::string> application_entry(const AutostartEntry& entry, std::string_view comment);

// The autostart folder from the environment (`getenv` stands in for the
// process's environment in tests); a failure when neither variable helps.
Result<std::filesystem::path> autostart_folder(
    const std::function<std::optional<std::string>(const char*)>& getenv);
Result<std::filesystem::path> autostart_folder();

// The Exec= value for a program and its arguments (the string escapes of a
// desktop file included); refuses a relative program and control
// characters, which no login session would read back as written.
Result<std::string> desktop_exec_value(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

// Whether a desktop entry's text leaves the entry on: neither `Hidden=true`
// nor `X-GNOME-Autostart-enabled=false` in its [Desktop Entry] group.
bool entry_is_on(std::string_view text);

class XdgAutostart {
 public:
  XdgAutostart(AutostartEntry entry, std::filesystem::path folder);

  const std::filesystem::path& file() const { return file_; }
  // The file's whole text as enable() writes it.
  Result<std::string> contents() const;

  Result<bool> enabled() const;
  // Writes the entry (replacing any), creating the folder when needed.
  Status enable() const;
  // Removes the entry; nothing to remove is success.
  Status disable() const;

 private:
  AutostartEntry entry_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace qvl::shell
