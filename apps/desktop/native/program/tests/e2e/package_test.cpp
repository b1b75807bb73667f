// The Debian package: made by CPack from the build, its dependencies computed from the libraries
// the program loads, unpacked with dpkg-deb, and the unpacked program started in a desktop of its
// own until its tray menu answers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_session.hpp"

namespace zolva::app_test {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

int run(std::vector<std::string> argv, const fs::path& log, std::chrono::seconds limit = std::chrono::seconds(200)) {
  Process p(std::move(argv), {}, log);
  auto status = p.wait_exit(limit);
  return status ? *status : -1;
}

TEST(zolva_app_package, DebInstallsAndStarts) {
  const fs::path dir = fresh_folder("package");
  const fs::path log = dir / "cpack.log";
  ASSERT_EQ(run({"/usr/bin/cpack", "-G", "DEB", "-B", (dir / "out").string(), "--config",
                 std::string(ZOLVA_BUILD_DIR) + "/CPackConfig.cmake"},
                log),
            0)
      << read_file(log);
  fs::path deb;
  for (const auto& e : fs::directory_iterator(dir / "out"))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << read_file(log);

  const fs::path info = dir / "info.txt";
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--field", deb.string(), "Depends"}, info), 0);
  const std::string depends = read_file(info);
  for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from: " << depends;

  const fs::path root = dir / "root";
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-x", deb.string(), root.string()}, dir / "unpack.log"), 0);
  const fs::path program = root / "usr/bin/zolva";
  ASSERT_TRUE(fs::exists(program));
  const fs::path entry = root / "usr/share/applications/com.kestrovane.zolva.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(run({"/usr/bin/desktop-file-validate", entry.string()}, dir / "validate.log"), 0)
      << read_file(dir / "validate.log");
  EXPECT_TRUE(fs::exists(root / "usr/share/icons/hicolor/scalable/apps/com.kestrovane.zolva.svg"));
  EXPECT_TRUE(fs::exists(root / "usr/share/icons/hicolor/48x48/apps/com.kestrovane.zolva.png"));
  EXPECT_TRUE(fs::exists(root / "usr/share/icons/hicolor/256x256/apps/com.kestrovane.zolva.png"));

  // The unpacked program runs: its tray menu appears, and quitting from it ends it with 0.
  DesktopSession desk("package-desk");
  auto env = desk.env();
  env.push_back("ZOLVA_API_BASE=http://127.0.0.1:9");  // no directory here: start-up must not need one
  Process app({program.string()}, env, desk.root() / "logs/zolva.log");
  auto item = desk.bus().wait_item(std::chrono::seconds(30));
  ASSERT_TRUE(item) << read_file(desk.root() / "logs/zolva.log");
  auto menu = desk.bus().wait_menu_label(*item, "Quit Zolva", std::chrono::seconds(20));
  ASSERT_TRUE(menu);
  for (const auto& e : *menu)
    if (e.label == "Quit Zolva") desk.bus().click(*item, e.id);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(20)), 0) << read_file(desk.root() / "logs/zolva.log");
}

}  // namespace
}  // namespace zolva::app_test
