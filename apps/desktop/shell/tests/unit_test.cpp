// The shell's parts that need no display: versions, signatures, argument readers, page
// addresses, start-at-login entries, atomic replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zolva/shell/shell.hpp"

namespace zolva::shell {
namespace {
namespace fs = std::filesystem;

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const char* ordered[] = {"0.2.5", "0.2.6-alpha", "0.2.6-alpha.1", "0.2.6-alpha.beta",
                           "0.2.6-beta", "0.2.6-beta.2", "0.2.6-beta.11", "0.2.6-rc.1",
                           "0.2.6", "0.2.10", "0.10.0", "1.0.0", "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = Version::parse(ordered[i]);
    auto b = Version::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  // A leading v is accepted, and build metadata takes no part in the comparison.
  EXPECT_EQ(*Version::parse("v1.2.3+build.5"), *Version::parse("1.2.3"));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "a.b.c", "1.2.3 ", "-1.2.3", "18446744073709551616.0.0"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

TEST(BridgeText, ArgumentReadersGiveTheInvalidArgumentText) {
  // The outer braces become a JSON object because each element is a pair that starts with a
  // string; {"a", "b"} stays an array because its elements are plain strings.
  Invocation call{"set_thing", {{"s", "x"}, {"b", true}, {"n", 5}, {"l", {"a", "b"}},
                                {"bad", {"a", 1}}, {"z", nullptr}}, "popover",
                  Reply(nullptr)};
  EXPECT_EQ(*arg_string(call, "s"), "x");
  EXPECT_EQ(*arg_bool(call, "b"), true);
  EXPECT_EQ(*arg_string_list(call, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*arg_optional_string(call, "z"), std::nullopt);
  // Null and absent both read as no value, while a value of the wrong type, such as the number
  // under "n", is an error.
  EXPECT_EQ(*arg_optional_string(call, "absent"), std::nullopt);
  EXPECT_EQ(arg_string(call, "missing").error().message(),
            "invalid args `missing` for command `set_thing`: command set_thing missing required "
            "key missing");
  EXPECT_EQ(arg_bool(call, "s").error().message(),
            "invalid args `s` for command `set_thing`: expected a boolean, found a string");
  EXPECT_FALSE(arg_string_list(call, "bad"));
  EXPECT_FALSE(arg_optional_string(call, "n"));
  EXPECT_EQ(command_not_found_text("frob"), "Command frob not found");
}

TEST(BridgeText, LabelPatterns) {
  EXPECT_TRUE(label_matches("drop-*", "drop-device-ab"));
  // The star also matches nothing at all, but the hyphen before it has to be there.
  EXPECT_TRUE(label_matches("drop-*", "drop-"));
  EXPECT_FALSE(label_matches("drop-*", "drop"));
  EXPECT_TRUE(label_matches("popover", "popover"));
  EXPECT_FALSE(label_matches("popover", "popover2"));
}

TEST(Pages, AddressesAndTypes) {
  EXPECT_EQ(page_url("index.html?window=popover"), "zolva://app/index.html?window=popover");
  EXPECT_EQ(page_url("zolva://app/x.html"), "zolva://app/x.html");
  // An address that is neither relative nor under the app's own scheme gives an empty string. That
  // includes "//host/x", which looks relative but names another host.
  EXPECT_EQ(page_url("https://example.org/"), "");
  EXPECT_EQ(page_url("javascript:alert(1)"), "");
  EXPECT_EQ(page_url("//host/x"), "");
  EXPECT_TRUE(is_own_page("zolva://app/index.html"));
  EXPECT_FALSE(is_own_page("zolva://other/index.html"));
  EXPECT_FALSE(is_own_page("zolva://app.evil/index.html"));
  EXPECT_EQ(mime_type_for("assets/index-1a2b.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("a/b.WOFF2"), "font/woff2");
  EXPECT_EQ(mime_type_for("index.html"), "text/html");
  EXPECT_EQ(mime_type_for("x.css"), "text/css");
  EXPECT_EQ(mime_type_for("noext"), "application/octet-stream");
  // Only a dot in the last path part starts an extension.
  EXPECT_EQ(mime_type_for("dir.js/file"), "application/octet-stream");
  EXPECT_EQ(single_instance_bus_name("com.kestrovane.zolva"), "com.kestrovane.zolva.SingleInstance");
  EXPECT_EQ(single_instance_object_path("com.kestrovane.zolva"), "/com/kestrovane/zolva/SingleInstance");
  // D-Bus object paths allow only letters, digits and underscores between slashes, so dots become
  // slashes and the hyphen becomes an underscore.
  EXPECT_EQ(single_instance_object_path("a-b.c"), "/a_b/c/SingleInstance");
}

TEST(Placement, UnderTheTrayIcon) {
  TrayPlacement p;
  EXPECT_EQ(p.under_tray({300, 500}).error().message(), "Tray position not set");
  p.record({.rect = {1001, 0, 33, 24}});
  // The window is centred under the icon: 1001 plus half of 33, rounded down to 16, is 1017; less
  // half of the window's 300 this gives x = 867.
  EXPECT_EQ(*p.under_tray({301, 500}), (Position{1001 + 16 - 150, 0}));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the Xs, so the template must be a writable array.
    char t[] = "/tmp/zolva-shell-unit-XXXXXX";
    dir = mkdtemp(t);
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have left the folder read-only, which would make the removal fail, so the owner's
    // rights come back first.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

using Autostarting = TempDir;

TEST_F(Autostarting, EntryWrittenReadAndRemoved) {
  // GLib reads the folder once per process, and each test runs in a process of its own.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  Autostart a({"com.kestrovane.zolva", "Zolva", "/opt/My Apps/zolva", {"--hidden", "100%"}});
  EXPECT_EQ(*a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.entry_path(), dir / "autostart" / "com.kestrovane.zolva.desktop");
  std::ifstream in(a.entry_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The path is quoted for its space, and the percent sign is doubled because a single one starts
  // a field code in an Exec line.
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/zolva\" --hidden \"100%%\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Zolva\n"), std::string::npos);
  EXPECT_EQ(*a.is_enabled(), true);
  // A desktop's own switch turned off counts as disabled.
  {
    std::ofstream out(a.entry_path(), std::ios::app);
    out << "Hidden=true\n";
  }
  EXPECT_EQ(*a.is_enabled(), false);
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(a.entry_path()));
  // Disabling again, with the entry already gone, still succeeds.
  EXPECT_TRUE(a.disable());
}

TEST_F(Autostarting, UnwritableFolderFailsClearly) {
  // sysfs refuses new files even to root.
  setenv("XDG_CONFIG_HOME", "/sys", 1);
  Autostart a({"zolva", "Zolva", "/usr/bin/zolva", {"--hidden"}});
  auto r = a.enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().substr(0, 9), "cannot ma") << r.error().chain();
  // After the failed enable, the question still gets an answer, false, and not an error.
  EXPECT_FALSE(*a.is_enabled());
}

TEST(DesktopExec, Quoting) {
  EXPECT_EQ(desktop_exec_quote("--hidden"), "--hidden");
  EXPECT_EQ(desktop_exec_quote("a b"), "\"a b\"");
  // Two layers of escaping apply, one for the quoted argument and one for the desktop file's
  // string value. A dollar sign becomes \$ and then \\$; a backslash becomes two and then four.
  EXPECT_EQ(desktop_exec_quote("$HOME\\x\"y"), "\"\\\\$HOME\\\\\\\\x\\\\\"y\"");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(desktop_exec_quote(""), "\"\"");
}

using Replacing = TempDir;

TEST_F(Replacing, ReplacesWholeOrNotAtAll) {
  auto target = dir / "zolva";
  { std::ofstream(target) << "old"; }
  std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
  ASSERT_TRUE(replace_file_atomically(target, bytes, 0755));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The target is the only entry, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // Root is not held back by the folder's permission bits, so this part would prove nothing there.
  if (geteuid() != 0) {
    // Without write permission on the folder no file can be created or renamed in it, even though
    // the target itself stays writable.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(replace_file_atomically(target, {'x'}, 0755));
    fs::permissions(dir, fs::perms::owner_all);
    std::ifstream again(target);
    std::string still((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(still, "new");
  }
  // A missing parent folder is an error; it is not created.
  EXPECT_FALSE(replace_file_atomically(dir / "missing" / "zolva", bytes, 0755));
  auto sys = replace_file_atomically("/sys/kernel/zolva", bytes, 0755);
  ASSERT_FALSE(sys);
}

}  // namespace
}  // namespace zolva::shell
