// Reading and writing "settings.json".
#include "zolva/desktop/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "zolva/core/directory/json.hpp"
#include "zolva/core/util.hpp"

namespace zolva::desktop {

namespace fs = std::filesystem;
namespace json = core::directory::json;
using Ordered = nlohmann::ordered_json;

namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // Text that is not UTF-8 is treated as unset, so the caller moves on to its fallback.
  if (!core::util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The environment wins over the built-in address, but an "api_base" in the settings file wins over
// both, because parse starts from the defaults and overwrites them.
std::string default_api_base() {
  if (auto v = env_text("ZOLVA_API_BASE")) return *v;
  return kBuiltinApiBase;
}

// Readers of one member value; false when the value has the wrong type.
bool read_text(const json::Value& v, std::string& out) {
  if (v.kind != json::Value::Kind::string) return false;
  out = v.string;
  return true;
}
// An explicit null clears the value and counts as valid; any other non-string is an error and
// leaves the target as it was.
bool read_opt_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_text(v, s)) return false;
  out = std::move(s);
  return true;
}
bool read_bool(const json::Value& v, bool& out) {
  if (v.kind != json::Value::Kind::boolean) return false;
  out = v.boolean;
  return true;
}
// One item of the wrong type fails the whole list and may leave the target partly filled, so a
// caller must discard it on false, as parse does.
bool read_text_list(const json::Value& v, std::vector<std::string>& out) {
  if (v.kind != json::Value::Kind::array) return false;
  out.clear();
  for (const auto& item : v.items) {
    std::string s;
    if (!read_text(item, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// No key twice in one object.
bool unique_keys(const json::Value& object) {
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    for (std::size_t k = i + 1; k < object.members.size(); ++k) {
      if (object.members[i].key == object.members[k].key) return false;
    }
  }
  return true;
}

// For "  ab " the first kept index is 2 and the last 3, so 3 - 2 + 1 = 2 characters remain. Text
// of nothing but white space becomes empty.
std::string trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.api_base = default_api_base();
  return s;
}

// Parsing is all or nothing: a known key with a value of the wrong type, or a repeated key,
// rejects the whole text. Missing keys keep their defaults, and unknown keys are ignored because
// ok stays true for them.
std::optional<Settings> Settings::parse(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree || !tree->is_object() || !unique_keys(*tree)) return std::nullopt;
  Settings s = defaults();
  for (const auto& m : tree->members) {
    const auto& v = m.value;
    bool ok = true;
    if (m.key == "api_base") {
      ok = read_text(v, s.api_base);
    } else if (m.key == "token") {
      ok = read_opt_text(v, s.token);
    } else if (m.key == "user") {
      if (v.is_null()) {
        s.user.reset();
      } else {
        auto user = core::directory::read_record<core::directory::UserInfo>(v);
        ok = user.has_value();
        if (ok) s.user = std::move(*user);
      }
    } else if (m.key == "device_id") {
      ok = read_opt_text(v, s.device_id);
    } else if (m.key == "device_name") {
      ok = read_opt_text(v, s.device_name);
    } else if (m.key == "download_dir") {
      ok = read_opt_text(v, s.download_dir);
    } else if (m.key == "contact_folders") {
      // Repeated folder keys are rejected up front, since emplace would silently keep the first
      // and drop the second.
      ok = v.is_object() && unique_keys(v);
      if (ok) {
        s.contact_folders.clear();
        for (const auto& f : v.members) {
          std::string folder;
          if (!read_text(f.value, folder)) return std::nullopt;
          s.contact_folders.emplace(f.key, std::move(folder));
        }
      }
    } else if (m.key == "auto_accept") {
      std::vector<std::string> ids;
      ok = read_text_list(v, ids);
      if (ok) s.auto_accept = {ids.begin(), ids.end()};
    } else if (m.key == "autostart") {
      ok = read_bool(v, s.autostart);
    } else if (m.key == "relays") {
      ok = read_text_list(v, s.relays);
    } else if (m.key == "allow_public_relays") {
      ok = read_bool(v, s.allow_public_relays);
    } else if (m.key == "notifications") {
      ok = read_bool(v, s.notifications);
    } else if (m.key == "hide_notice_shown") {
      ok = read_bool(v, s.hide_notice_shown);
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

// A file that is missing, unreadable or rejected by parse yields the defaults, and the caller is
// not told which of these happened.
Settings Settings::load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return defaults();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return defaults();
  if (auto s = parse(text)) return std::move(*s);
  return defaults();
}

// The token written is the argument, not the token member, so the caller decides whether the
// secret goes into the file. An empty argument is written as null.
std::string Settings::to_file_json(const std::optional<std::string>& token_in_file) const {
  auto opt = [](const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); };
  // The ordered JSON type keeps insertion order, so the order of the assignments below is the
  // order of keys in the file.
  Ordered j = Ordered::object();
  j["api_base"] = api_base;
  j["token"] = opt(token_in_file);
  if (user) {
    Ordered u;
    core::directory::to_json(u, *user);
    j["user"] = std::move(u);
  } else {
    j["user"] = nullptr;
  }
  j["device_id"] = opt(device_id);
  j["device_name"] = opt(device_name);
  j["download_dir"] = opt(download_dir);
  Ordered folders = Ordered::object();
  for (const auto& [k, v] : contact_folders) folders[k] = v;
  j["contact_folders"] = std::move(folders);
  Ordered accept = Ordered::array();
  for (const auto& id : auto_accept) accept.push_back(id);
  j["auto_accept"] = std::move(accept);
  j["autostart"] = autostart;
  j["relays"] = relays;
  j["allow_public_relays"] = allow_public_relays;
  j["notifications"] = notifications;
  j["hide_notice_shown"] = hide_notice_shown;
  // With the replace handler, invalid UTF-8 in a value becomes the replacement character; the
  // default handler would throw.
  return j.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

// The text goes to a temporary file beside the target, is synced, and is then renamed over it. A
// failure before the rename leaves the previous settings file in place.
base::Result<void> Settings::save(const fs::path& path,
                                  const std::optional<std::string>& token_in_file) const {
  std::error_code ec;
  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::fail(base::Error::from_error_code(ec));
  }
  const std::string text = to_file_json(token_in_file);
  fs::path tmp = path;
  // "settings.json" becomes "settings.json.tmp". Staying in the same directory keeps the rename
  // within one file system, where it replaces the target in one step.
  tmp.replace_extension("json.tmp");
  // Owner-only from the moment it exists: the file may carry the session token.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error::from_errno(errno).context("writing settings"));
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the data: if 600 of 1000 bytes go out, the next call starts at
    // offset 600 with 400 left. A call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return base::fail(base::Error::from_errno(err).context("writing settings"));
    }
    done += static_cast<std::size_t>(n);
  }
  // The sync comes before the rename, so the final name does not point at contents that have yet
  // to reach the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return base::fail(base::Error::from_errno(errno).context("writing settings"));
  }
  (void)::chmod(tmp.c_str(), 0600);  // an older file kept its mode through O_TRUNC
  fs::rename(tmp, path, ec);
  if (ec) return base::fail(base::Error::from_error_code(ec));
  return base::ok();
}

// HOSTNAME is tried first, then COMPUTERNAME, then the output of the command. A variable that is
// set but empty still counts as found, so the command is not run and the result is "My computer".
std::string automatic_device_name(const std::string& hostname_command) {
  std::optional<std::string> found = env_text("HOSTNAME");
  if (!found) found = env_text("COMPUTERNAME");
  if (!found) {
    // popen passes this text to the shell, which interprets the command and discards its error
    // output.
    std::string cmd = hostname_command + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p != nullptr) {
      std::string out;
      char buf[256];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
      if (core::util::is_valid_utf8(out)) {
        // Trimming removes the newline that ends the output, which would otherwise hide a ".local"
        // suffix. The suffix is removed repeatedly, so "desk.local.local" becomes "desk".
        out = trim(std::move(out));
        while (out.size() >= 6 && out.ends_with(".local")) out.resize(out.size() - 6);
        found = std::move(out);
      }
    }
  }
  // This also covers a command that could not be run or printed nothing, since its exit status is
  // not looked at.
  if (!found || found->empty()) return "My computer";
  return *found;
}

// Without a chosen name the automatic one is worked out again on each call, which may start a
// process and wait for it. Engine::login_start does this while holding the settings lock in shared
// mode.
std::string device_name(const Settings& settings) {
  if (settings.device_name) return *settings.device_name;
  return automatic_device_name();
}

std::optional<fs::path> xdg_download_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  fs::path config;
  // Only an absolute XDG_CONFIG_HOME is used; a relative or empty one falls back to .config in the
  // home directory.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
    config = c;
  } else {
    config = fs::path(home) / ".config";
  }
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<fs::path> result;
  std::string line;
  // The loop reads to the end of the file, so the last usable entry wins over earlier ones.
  while (std::getline(in, line)) {
    line = trim(line);
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      // "$HOME" must be the whole value or be followed by a slash, so "$HOMEX/a" is skipped.
      if (!rest.empty() && rest.front() != '/') continue;
      // With HOME=/home/u, "$HOME/Downloads" leaves "/Downloads" and gives /home/u/Downloads.
      // Plain concatenation is needed, because joining with the / operator would let the absolute
      // right side replace the home path.
      result = fs::path(home).concat(rest);
    } else if (value.starts_with("/")) {
      result = fs::path(value);
    }
  }
  return result;
}

// A configured directory is used exactly as given, while the desktop's download directory gets a
// "Zolva" folder inside it. The last resort is a relative path, which depends on the process's
// working directory.
fs::path download_dir(const Settings& settings) {
  if (settings.download_dir) return fs::path(*settings.download_dir);
  if (auto d = xdg_download_dir()) return *d / "Zolva";
  return fs::path("Zolva");
}

}  // namespace zolva::desktop
