// The install step (`cmake --install <tree> --prefix <folder>`) puts what a
// Linux desktop looks for where it looks: the app's icon in the hicolor
// theme under the name the window and the entries use, and a menu entry
// that starts the installed program, also from a folder with a space; the
// Windows and macOS forms of the icon hold the sizes they are made with.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "desktop/src/main/app.h"
#include "main/process.h"
#include "support/temp_dir.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using cli::testing::run_program;
using testkit::read_text;
using testkit::TempDir;

// A PNG's width and height (its IHDR), 0 x 0 when it is no PNG.
std::pair<uint32_t, uint32_t> png_size(const std::string& path) {
  const std::string b = read_text(path);
  if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
  };
  return {be32(16), be32(20)};
}

TEST(Install, TheIconAndTheMenuEntryGoWhereTheDesktopLooks) {
  TempDir dir;
  const std::string prefix = dir.path("my home/.local");
  const auto installed = run_program(QVL_CMAKE, {"--install", QVL_BUILD_TREE, "--prefix", prefix}, 120s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const std::string icon(kIconName);
  for (const auto& [folder, size] : {std::pair{"32x32", 32u}, {"128x128", 128u}, {"256x256", 256u}}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(png_size(fmt::format("{}/share/icons/hicolor/{}/apps/{}.png", prefix, folder, icon)),
              std::pair(size, size));
  }
  const std::string program = prefix + "/bin/quorveler-desktop";
  EXPECT_TRUE(std::filesystem::exists(program));
  EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/quorveler-node")) << "the node program beside the app";
  EXPECT_TRUE(std::filesystem::exists(prefix + "/share/quorveler-desktop/network/testnet.json"));
  const std::string entry = read_text(prefix + "/share/applications/quorveler-desktop.desktop");
  EXPECT_EQ(entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorveler\n"
            "Exec=\"" + program + "\"\n"
            "Icon=" + icon + "\n"
            "Terminal=false\n"
            "Comment=Wallet and full node of the Quorveler network\n"
            "Categories=Office;Finance;Network;\n"
            "StartupWMClass=quorveler-desktop\n");

  // The other systems' forms, as their own tools read them.
  const auto ico = run_program("/usr/bin/icotool", {"-l", QVL_ICON_DIR "/icon.ico"});
  ASSERT_EQ(ico.status, 0) << ico.err << " (icoutils is installed by scripts/install-deps)";
  for (const char* size : {"--width=16 ", "--width=32 ", "--width=48 ", "--width=256 "})
    EXPECT_NE(ico.out.find(size), std::string::npos) << size << ico.out;
  const auto icns = run_program("/usr/bin/icns2png", {"-l", QVL_ICON_DIR "/icon.icns"});
  ASSERT_EQ(icns.status, 0) << icns.err << " (icnsutils is installed by scripts/install-deps)";
  for (const char* size : {" 16x16 ", " 32x32 ", " 128x128 ", " 256x256 ", " 512x512 "})
    EXPECT_NE(icns.out.find(size), std::string::npos) << size << icns.out;
}

}  // namespace
}  // namespace qvl::desktop
