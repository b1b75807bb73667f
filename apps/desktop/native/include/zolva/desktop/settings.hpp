// The settings record the application keeps between runs in "settings.json", with its
// defaults, its lenient reading and its complete-or-nothing writing.
//
//   auto s = Settings::load(path);          // never fails: any fault gives all defaults
//   s.notifications = false;
//   if (auto r = s.save(path); !r) log(r.error().chain());
//
// The session token is a secret: the engine keeps it in the desktop's Secret Service and
// writes "token": null here whenever the Secret Service holds it (see secret_store.hpp).
// `to_file_json` therefore takes the token text to write separately from the record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/core/directory/records.hpp"

namespace zolva::desktop {

// The directory address used when neither the settings file nor ZOLVA_API_BASE names one.
inline constexpr const char* kBuiltinApiBase = "https://directory.zolva.app";

struct Settings {
  std::string api_base;
  std::optional<std::string> token;  // a secret: never log or format it
  std::optional<core::directory::UserInfo> user;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> download_dir;
  std::unordered_map<std::string, std::string> contact_folders;
  std::unordered_set<std::string> auto_accept;
  bool autostart = false;
  std::vector<std::string> relays;
  bool allow_public_relays = true;
  bool notifications = true;
  bool hide_notice_shown = false;

  // A fresh default record; reads ZOLVA_API_BASE each time.
  static Settings defaults();

  // The record in `path`; all defaults when the file cannot be read or decoded (silently).
  static Settings load(const std::filesystem::path& path);
  // Parses a whole document; nothing when it is not a valid settings record.
  static std::optional<Settings> parse(std::string_view text);

  // Writes the record to `path` through "settings.json.tmp" beside it (owner-only from its
  // creation) and one rename. `token_in_file` is what the "token" key gets: the token itself
  // while no Secret Service keeps it, else nothing (written as null).
  base::Result<void> save(const std::filesystem::path& path,
                          const std::optional<std::string>& token_in_file) const;
  // The same, writing the record's own token.
  base::Result<void> save(const std::filesystem::path& path) const { return save(path, token); }

  // The file's text: pretty, two spaces per level, the thirteen keys in order.
  std::string to_file_json(const std::optional<std::string>& token_in_file) const;

};

// The device's name (a record field of the same name holds the user's own choice): the
// setting, else HOSTNAME, COMPUTERNAME, or the `hostname` command (white space trimmed, trailing
// ".local" removed), else "My computer". Computed afresh at each call.
std::string device_name(const Settings& settings);
// The download folder: the setting, else the desktop's download folder joined with "Zolva",
// else the relative "Zolva".
std::filesystem::path download_dir(const Settings& settings);

// The automatic device name alone (used when no name is set). `hostname_command` is the
// program run for the last source; tests replace it.
std::string automatic_device_name(const std::string& hostname_command = "hostname");

// The XDG download folder named by "user-dirs.dirs" of the configuration folder, when the
// home folder is known and the file names one.
std::optional<std::filesystem::path> xdg_download_dir();

}  // namespace zolva::desktop
