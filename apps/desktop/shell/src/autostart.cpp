#include <glib.h>

#include <fstream>
#include <sstream>

#include "zolva/shell/autostart.hpp"
#include "zolva/shell/updater.hpp"

namespace zolva::shell {
namespace fs = std::filesystem;

std::string desktop_exec_quote(std::string_view arg) {
  // Desktop entry Exec rules: reserved characters need double quotes, inside which ", `, $ and
  // \ are escaped with a backslash; a literal % is written %%. The whole value is then a string
  // value of the key file, whose own escapes (\\ for \) apply on top.
  bool plain = !arg.empty();
  for (char c : arg)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`=%").find(c) != std::string_view::npos)
      plain = false;
  std::string out;
  if (plain) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      if (c == '%') {
        out += "%%";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return escaped;
}

fs::path Autostart::entry_path() const {
  return fs::path(g_get_user_config_dir()) / "autostart" / (entry_.name + ".desktop");
}

Result<void> Autostart::enable() const {
  if (entry_.name.empty() || entry_.name.find('/') != std::string::npos)
    return base::fail("`{}` cannot name a start-at-login entry", entry_.name);
  fs::path program = entry_.program.empty() ? current_program() : entry_.program;
  if (program.empty()) return base::fail("cannot tell which program starts at login");
  std::string exec = desktop_exec_quote(program.string());
  for (const auto& a : entry_.args) exec += " " + desktop_exec_quote(a);
  std::string name = entry_.display_name.empty() ? entry_.name : entry_.display_name;
  for (auto& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name +
                     "\nComment=" + name + " at login\nExec=" + exec +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  fs::path path = entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail("cannot make {}: {}", path.parent_path().string(), ec.message());
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (auto r = replace_file_atomically(path, bytes, 0644); !r)
    return base::fail(std::move(r.error()).context("cannot write the start-at-login entry"));
  return {};
}

Result<void> Autostart::disable() const {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec) return base::fail("cannot remove {}: {}", entry_path().string(), ec.message());
  return {};
}

Result<bool> Autostart::is_enabled() const {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  bool loaded = g_key_file_load_from_file(file, entry_path().c_str(), G_KEY_FILE_NONE, &error);
  if (!loaded) {
    bool missing = error && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    std::string why = error ? error->message : "unreadable";
    g_clear_error(&error);
    g_key_file_free(file);
    if (missing) return false;
    return base::fail("cannot read {}: {}", entry_path().string(), why);
  }
  auto flag = [&](const char* key, bool fallback) {
    GError* e = nullptr;
    gboolean v = g_key_file_get_boolean(file, "Desktop Entry", key, &e);
    if (e) {
      g_error_free(e);
      return fallback;
    }
    return v != 0;
  };
  bool enabled = !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
  g_key_file_free(file);
  return enabled;
}

}  // namespace zolva::shell
