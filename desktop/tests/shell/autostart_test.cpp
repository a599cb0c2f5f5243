// The start-at-login entry: where it goes, what Exec= says (read back by
// GLib's own desktop-file reader and argument parser, the way a login
// session reads it), turning it on and off, and what counts as on.
#include "desktop/src/shell/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace qvl::shell {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::TempDir;

// XDG_CONFIG_HOME counts only when it is an absolute path: unset, empty and "relative/cfg" all
// fall back to /home/u/.config/autostart. With no absolute HOME to fall back on, the result is a
// failure and not a folder relative to the working directory.
TEST(Autostart, FolderFollowsTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;  // "" for a failure
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/autostart"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{{"HOME", "relative"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // A name missing from the map gives no value, while a name mapped to "" gives an empty string,
    // so the unset and the empty XDG_CONFIG_HOME cases really are different inputs.
    auto folder = autostart_folder([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.folder.empty()) {
      EXPECT_FALSE(folder.ok());
    } else {
      ASSERT_TRUE(folder.ok()) << folder.error().message();
      EXPECT_EQ(folder->string(), c.folder);
    }
  }
}

// Exec= as a session reads it: the key file's string unescaping, then the
// argument quoting, then "%%" as a literal "%".
std::vector<std::string> read_back(const std::string& exec) {
  GKeyFile* file = g_key_file_new();
  // GLib reads keys only inside a group, so the value needs the header line above it.
  const std::string text = "[Desktop Entry]\nExec=" + exec + "\n";
  EXPECT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
  gchar* value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  gchar** argv = nullptr;
  gint argc = 0;
  // This splits and unquotes like a shell but expands nothing: $HOME or `id` comes back as plain
  // text if the quoting was right.
  EXPECT_TRUE(g_shell_parse_argv(value, &argc, &argv, nullptr)) << value;
  std::vector<std::string> out;
  for (gint i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // One "%" of each pair is erased and the search goes on after the one that stays, so "100%%"
    // becomes "100%" and "%%%%" becomes "%%", not a single "%".
    for (size_t at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) arg.erase(at, 1);
    out.push_back(arg);
  }
  g_strfreev(argv);
  g_free(value);
  g_key_file_free(file);
  return out;
}

TEST(Autostart, ExecStartsTheSameProgramWhateverItsPath) {
  const std::string paths[] = {
      "/opt/quorveler/quorveler-desktop",
      "/home/a user/Apps/Quorveler Desktop/quorveler-desktop",
      "/home/o'brien/\"quoted\"/q",
      "/tmp/$HOME/`id`/back\\slash/100%/q;rm -rf ~",
  };
  for (const auto& path : paths) {
    auto exec = desktop_exec_value(path, {"--background"});
    ASSERT_TRUE(exec.ok()) << exec.error().message();
    // The list must have exactly two elements, so an unquoted space or a lost quote in the path
    // shows up as a wrong count or a wrong first argument.
    EXPECT_EQ(read_back(*exec), (std::vector<std::string>{path, "--background"})) << *exec;
  }
  // A round trip would also pass with needless quotes; the exact text pins that a plain path is
  // written without them.
  EXPECT_EQ(*desktop_exec_value("/usr/bin/q", {"--background"}), "/usr/bin/q --background");
}

TEST(Autostart, ExecRefusesWhatNoSessionWouldReadBack) {
  EXPECT_FALSE(desktop_exec_value("quorveler-desktop", {}).ok()) << "relative";
  // A raw newline would end the Exec line and start another key, so it is refused, as is a tab in
  // an argument.
  EXPECT_FALSE(desktop_exec_value("/tmp/new\nline", {}).ok());
  EXPECT_FALSE(desktop_exec_value("/tmp/q", {"a\tb"}).ok());
}

AutostartEntry entry(const std::string& program = "/opt/q/quorveler-desktop") {
  return AutostartEntry{"quorveler-desktop", "Quorveler", program, {"--background"}, "quorveler-desktop"};
}

TEST(Autostart, TurningOnWritesTheEntryAndOffRemovesIt) {
  TempDir home;
  // Nothing here creates the folder: enabled() must read its absence as off, and the first
  // enable() has to make it.
  const fs::path folder = fs::path(home.path("config")) / "autostart";
  XdgAutostart autostart(entry(), folder);
  EXPECT_EQ(autostart.file(), folder / "quorveler-desktop.desktop");
  EXPECT_EQ(*autostart.enabled(), false);
  ASSERT_TRUE(autostart.disable().ok()) << "nothing to remove is no failure";

  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_EQ(*autostart.enabled(), true);
  EXPECT_EQ(read_text(autostart.file().string()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorveler\n"
            "Exec=/opt/q/quorveler-desktop --background\n"
            "Icon=quorveler-desktop\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  // The mask drops the file type bits from st_mode and leaves the permissions alone.
  ASSERT_EQ(::stat(autostart.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // On again after the program moved: the entry follows it.
  XdgAutostart moved(entry("/usr/local/bin/quorveler-desktop"), folder);
  // Both objects share the entry's id and the folder, hence one file; enable() must overwrite it
  // and not keep what is there.
  ASSERT_TRUE(moved.enable().ok());
  EXPECT_NE(read_text(moved.file().string()).find("Exec=/usr/local/bin/quorveler-desktop --background"),
            std::string::npos);

  // The first object removes the entry the second one wrote: on or off is decided by the file, not
  // by anything remembered in an object.
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(autostart.file()));
  EXPECT_EQ(*autostart.enabled(), false);
}

TEST(Autostart, TheApplicationEntryNamesTheProgramTheIconAndTheWindow) {
  AutostartEntry app = entry("/home/ann/my apps/bin/quorveler-desktop");
  // With no arguments Exec holds the program alone, in quotes because of the space in "my apps".
  app.args.clear();
  EXPECT_EQ(*application_entry(app, "Wallet and full node"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorveler\n"
            "Exec=\"/home/ann/my apps/bin/quorveler-desktop\"\n"
            "Icon=quorveler-desktop\n"
            "Terminal=false\n"
            "Comment=Wallet and full node\n"
            "Categories=Office;Finance;Network;\n"
            "StartupWMClass=quorveler-desktop\n");
  EXPECT_FALSE(application_entry(app, "two\nlines").ok());
  // The comment is empty this time, so the newline in the icon is the one thing left to refuse.
  app.icon = "bad\nicon";
  EXPECT_FALSE(application_entry(app, "").ok());
}

TEST(Autostart, AnEntryTheSessionWasToldToSkipCountsAsOff) {
  TempDir home;
  XdgAutostart autostart(entry(), home.path(""));
  const struct {
    std::string extra;
    bool on;
  } cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden = true\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"[Other Group]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the last case's file and closes at the end of the statement,
    // so enabled() reads this case's text in full.
    std::ofstream(autostart.file()) << "[Desktop Entry]\nType=Application\nExec=/opt/q/q --background\n"
                                    << c.extra;
    auto on = autostart.enabled();
    ASSERT_TRUE(on.ok()) << on.error().message();
    EXPECT_EQ(*on, c.on) << c.extra;
  }
}

TEST(Autostart, FailuresNameTheFile) {
  TempDir home;
  // A regular file in the folder's place makes creating it fail whatever rights the test runs
  // with.
  std::ofstream(home.path("config")) << "a file where the folder should be";
  XdgAutostart autostart(entry(), fs::path(home.path("config")) / "autostart");
  Status on = autostart.enable();
  ASSERT_FALSE(on.ok());
  EXPECT_NE(on.error().message().find("cannot create the autostart folder " + home.path("config")),
            std::string::npos)
      << on.error().message();

  // The id "dir" leads to dir.desktop, which is a directory here: something that exists but cannot
  // be read must be an error, not "off".
  fs::create_directories(home.path("dir.desktop"));
  XdgAutostart odd(AutostartEntry{"dir", "Q", "/q", {}, ""}, home.path(""));
  auto read = odd.enabled();
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find("cannot read the start-at-login entry"), std::string::npos);
}

}  // namespace
}  // namespace qvl::shell
