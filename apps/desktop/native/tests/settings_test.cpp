// The settings file: defaults and layout, lenient reading, complete-or-nothing writing, the
// directory address default, the automatic device name and the download folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/offline.hpp"
#include "zolva/base/log.hpp"

namespace zolva::desktop::test {
namespace {

// Sets or unsets environment variables for one test and puts them back afterwards.
class Env {
 public:
  // Call this through one Env per test: the old value is captured before the change, so the
  // destructor can undo it.
  void set(const char* name, const char* value) {
    remember(name);
    // A null value removes the variable, while "" leaves it present but empty. Several tests below
    // rely on that difference.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Runs even when a failed ASSERT leaves the test early. Env is declared first in the tests, so
  // it is destroyed last, after the objects that were built under the changed environment.
  ~Env() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Keeps the first value seen for a name. A test that sets ZOLVA_API_BASE three times still gets
  // back what was there before the first call, not its own second value.
  void remember(const char* name) {
    for (auto& [n, o] : saved_) {
      if (n == name) return;
    }
    // The text is copied into a std::string because a later setenv or unsetenv may invalidate the
    // pointer getenv returned.
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // nullopt means the variable was absent and must be unset again; an empty string means it was
  // present and empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SettingsFile, DefaultsAreWrittenWithAllThirteenKeysInOrder) {
  Env env;
  // Without this, a value in the developer's own environment would replace the built-in address in
  // the expected text.
  env.set("ZOLVA_API_BASE", nullptr);
  TempDir tmp;
  // The folder does not exist yet, so load has nothing to read and save has to create the parent.
  auto path = tmp.path() / "missing" / "settings.json";
  Settings s = Settings::load(path);
  ASSERT_TRUE(s.save(path));
  // The comparison is byte for byte: unset values appear as null instead of being left out, and
  // there is no newline after the closing brace.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"api_base\": \"https://directory.zolva.app\",\n"
            "  \"token\": null,\n"
            "  \"user\": null,\n"
            "  \"device_id\": null,\n"
            "  \"device_name\": null,\n"
            "  \"download_dir\": null,\n"
            "  \"contact_folders\": {},\n"
            "  \"auto_accept\": [],\n"
            "  \"autostart\": false,\n"
            "  \"relays\": [],\n"
            "  \"allow_public_relays\": true,\n"
            "  \"notifications\": true,\n"
            "  \"hide_notice_shown\": false\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for group or others, since the file can hold a token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp.path() / "missing" / "settings.json.tmp"));
}

TEST(SettingsFile, NestedValuesArePrettyAndRoundTrip) {
  Settings s = Settings::defaults();
  // The quotes inside the name make the text check cover escaping as well as indentation.
  s.user = core::directory::UserInfo{"u1", "ann@example.org", "Ann \"A\"", true};
  s.relays = {"https://r1/", "https://r2/"};
  s.contact_folders["u2"] = "/data/bob";
  s.auto_accept.insert("u2");
  std::string text = s.to_file_json(std::nullopt);
  EXPECT_NE(text.find("  \"user\": {\n    \"id\": \"u1\",\n    \"email\": \"ann@example.org\",\n    \"name\": "
                      "\"Ann \\\"A\\\"\",\n    \"is_admin\": true\n  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"relays\": [\n    \"https://r1/\",\n    \"https://r2/\"\n  ],\n"), std::string::npos);
  auto back = Settings::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, s.user);
  EXPECT_EQ(back->contact_folders, s.contact_folders);
  EXPECT_EQ(back->auto_accept, s.auto_accept);
  EXPECT_EQ(back->relays, s.relays);
}

// The token acts as a probe. The broken texts, apart from the empty one, start with a readable
// token, so its absence afterwards shows that the whole file was rejected and not just the faulty
// key.
TEST(SettingsFile, AnyFaultGivesAllDefaultsAndUnknownKeysAreDropped) {
  Env env;
  env.set("ZOLVA_API_BASE", "http://from-env");
  TempDir tmp;
  auto path = tmp.path() / "settings.json";
  struct Case {
    const char* text;
    bool whole;  // the file's token survives
  } cases[] = {
      {R"({"token":"t","notifications":false})", true},
      {R"(  {"token":"t","extra":{"a":[1,2]}}  )", true},
      {R"({"token":"t",})", false},
      {R"({"token":"t","token":"u"})", false},
      {R"({"token":"t","autostart":1})", false},
      {R"({"token":"t","user":{"id":"u","name":"n","is_admin":false}})", false},
      {R"({"token":"t"} x)", false},
      {R"({"token":"t","contact_folders":{"a":"x","a":"y"}})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    Settings s = Settings::load(path);
    EXPECT_EQ(s.token.has_value(), c.whole) << c.text;
    // No case names api_base, so the environment's value must show up both for accepted files and
    // for rejected ones.
    EXPECT_EQ(s.api_base, "http://from-env") << c.text;
    EXPECT_EQ(read_file(path), c.text);  // reading leaves the file alone
  }
  // A valid file with few keys: the missing allow_public_relays takes its default of true, and the
  // unknown key is gone after the next save.
  write_file(path, R"({"notifications":false,"extra":1})");
  Settings s = Settings::load(path);
  EXPECT_FALSE(s.notifications);
  EXPECT_TRUE(s.allow_public_relays);
  ASSERT_TRUE(s.save(path));
  EXPECT_EQ(read_file(path).find("extra"), std::string::npos);
}

TEST(SettingsFile, ApiBaseFromTheFileWinsAndAnEmptyVariableIsKept) {
  Env env;
  env.set("ZOLVA_API_BASE", "");
  EXPECT_EQ(Settings::defaults().api_base, "");
  env.set("ZOLVA_API_BASE", "http://env");
  EXPECT_EQ(Settings::parse(R"({"api_base":"http://file"})")->api_base, "http://file");
  // The byte 0xff can't occur in UTF-8, so this variable counts as unusable and the built-in
  // address is taken, unlike the empty value above.
  env.set("ZOLVA_API_BASE", "\xff");
  EXPECT_EQ(Settings::defaults().api_base, kBuiltinApiBase);
}

TEST(SettingsFile, FailedWritesReportTheirStageAndKeepTheOldFile) {
  TempDir tmp;
  auto path = tmp.path() / "settings.json";
  Settings s = Settings::defaults();
  ASSERT_TRUE(s.save(path));
  const std::string before = read_file(path);
  // A directory under the temporary name blocks the open even when the tests run as root, which a
  // permission change would not.
  fs::create_directory(tmp.path() / "settings.json.tmp");  // the temporary file cannot be opened
  s.notifications = false;
  auto r = s.save(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing settings");
  // Two messages: the stage, "writing settings", and the underlying cause beneath it.
  EXPECT_EQ(r.error().messages().size(), 2u);
  EXPECT_EQ(read_file(path), before);
  // A parent that is a file: the folder cannot be made, the error comes without context.
  auto under_file = tmp.path() / "settings.json" / "x" / "settings.json";
  auto r2 = s.save(under_file);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().messages().size(), 1u);
}

TEST(SettingsFile, EngineSaveFailureIsLoggedAndTheChangeStaysInMemory) {
  Offline o;
  base::log::CaptureSink sink;
  // Takes up the temporary name beside the engine's file, so the save below fails while the update
  // before it still applies.
  fs::create_directory(o.engine->settings_path().parent_path() / "settings.json.tmp");
  o.engine->update_settings([](Settings& s) { s.autostart = true; });
  o.engine->save_settings();
  EXPECT_TRUE(sink.contains(base::log::Level::warn, "saving settings: writing settings: "));
  EXPECT_TRUE(o.engine->settings().autostart);
}

// Thread t stores t + 1 copies of a 200-character string of its own letter; thread 2 writes three
// strings of 'c'. The lengths differ between threads, so interleaved writes would show up as
// broken JSON or as a list that doesn't match.
TEST(SettingsFile, OverlappingEngineSavesNeverMixTheirWrites) {
  Offline o;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        o.engine->update_settings([&](Settings& s) {
          s.relays.assign(static_cast<std::size_t>(t + 1), std::string(200, static_cast<char>('a' + t)));
        });
        o.engine->save_settings();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto parsed = Settings::parse(read_file(o.engine->settings_path()));
  ASSERT_TRUE(parsed);
  // With all threads joined, the file must hold the last update made in memory, so a save may not
  // put an older snapshot over a newer one.
  EXPECT_EQ(parsed->relays, o.engine->settings().relays);
}

TEST(DeviceName, SettingThenVariablesThenTheHostnameCommand) {
  Env env;
  Settings s = Settings::defaults();
  s.device_name = "";
  EXPECT_EQ(device_name(s), "");
  s.device_name = "desk";
  EXPECT_EQ(device_name(s), "desk");
  // An empty HOSTNAME still counts as set: it ends the search with the fallback name, and
  // COMPUTERNAME is not used until HOSTNAME is removed.
  env.set("HOSTNAME", "");
  env.set("COMPUTERNAME", "pc");
  EXPECT_EQ(automatic_device_name(), "My computer");
  env.set("HOSTNAME", nullptr);
  EXPECT_EQ(automatic_device_name(), "pc");
  env.set("COMPUTERNAME", nullptr);
  TempDir tmp;
  // Surrounding blanks and repeated ".local" endings are removed, so "  box.local.local  " gives
  // "box". Other domains stay, and empty or non-UTF-8 output gives the fallback.
  struct Case {
    const char* output;
    const char* name;
  } cases[] = {{"box.local\n", "box"}, {"  box.local.local  \n", "box"}, {"", "My computer"},
               {"\xff\xfe\n", "My computer"}, {"work.example\n", "work.example"}};
  for (const auto& c : cases) {
    auto script = tmp.path() / "hostname.sh";
    write_file(tmp.path() / "out.txt", c.output);
    // The script prints a file instead of echoing the text, so bytes such as 0xff reach the output
    // without passing through shell quoting.
    write_file(script, "#!/bin/sh\ncat '" + (tmp.path() / "out.txt").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_EQ(automatic_device_name(script.string()), c.name) << c.output;
  }
  EXPECT_EQ(automatic_device_name((tmp.path() / "no-such-program").string()), "My computer");
}

TEST(DownloadDir, SettingThenTheDesktopDownloadFolderThenRelative) {
  Env env;
  TempDir tmp;
  // Both variables matter: HOME points at the empty temporary folder, and with XDG_CONFIG_HOME
  // unset the lookup goes to .config below it, not to the real user's configuration.
  env.set("HOME", tmp.path().c_str());
  env.set("XDG_CONFIG_HOME", nullptr);
  Settings s = Settings::defaults();
  EXPECT_EQ(download_dir(s), fs::path("Zolva"));
  write_file(tmp.path() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // $HOME in the entry is expanded and "Zolva" is appended to the result.
  EXPECT_EQ(download_dir(s), tmp.path() / "Fetched" / "Zolva");
  // A setting that is present is returned as it stands, even when empty, and gets no "Zolva"
  // appended.
  s.download_dir = "";
  EXPECT_EQ(download_dir(s), fs::path(""));
}

}  // namespace
}  // namespace zolva::desktop::test
