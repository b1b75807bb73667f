// The updater: the feed, the package download and its check, installing it over the program.
#include "zolva/shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

namespace zolva::shell {
namespace fs = std::filesystem;
using base::fail;

std::string updater_target() {
  struct utsname u{};
  if (uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

fs::path current_program() {
  static const fs::path program = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : p;
  }();
  return program;
}

namespace {

struct Body {
  std::string data;
  std::size_t cap;
  bool too_big = false;
};

size_t collect(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->data.size() + len > body->cap) {
    body->too_big = true;
    return 0;  // ends the transfer
  }
  body->data.append(ptr, len);
  return len;
}

// One HTTPS GET with verification on, https only (redirects too), a time limit and a size cap.
Result<std::string> https_get(const UpdaterConfig& config, const std::string& url,
                              std::size_t cap, std::string_view what) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return fail("cannot start a download");
  Body body{{}, cap};
  char error[CURL_ERROR_SIZE] = {0};
  std::string agent = "Zolva/" + config.current_version;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(config.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (body.too_big) return fail("the {} is larger than {} bytes", what, cap);
  if (rc != CURLE_OK)
    return fail("cannot download the {}: {}", what, error[0] ? error : curl_easy_strerror(rc));
  if (status < 200 || status > 299) return fail("cannot download the {}: HTTP {}", what, status);
  return std::move(body.data);
}

}  // namespace

Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoint.empty()) return fail("no update endpoint is configured");
  if (config.endpoint.rfind("https://", 0) != 0)
    return fail("the update endpoint must be an https address");
  if (config.public_key.empty()) return fail("no update public key is configured");
  auto key = minisign::PublicKey::parse(config.public_key);
  if (!key) return fail(std::move(key.error()));
  auto current = Version::parse(config.current_version);
  if (!current) return fail(std::move(current.error()).context("the running version"));
  return Updater(std::move(config), *key, std::move(*current));
}

Result<std::optional<UpdateHandle>> Updater::check() const {
  ZOLVA_TRY(auto text, https_get(config_, config_.endpoint, config_.max_feed_bytes, "update feed"));
  auto feed = nlohmann::json::parse(text, nullptr, false);
  if (!feed.is_object()) return fail("the update feed is not a JSON object");
  auto str = [](const nlohmann::json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  std::string version = str(feed, "version");
  if (version.empty()) version = str(feed, "name");
  if (version.empty()) return fail("the update feed names no version");
  auto v = Version::parse(version);
  if (!v) return fail("the update feed's version `{}` is not a semantic version", version);
  if (!(*v > current_)) return std::optional<UpdateHandle>{};

  UpdateHandle update{v->to_string(), str(feed, "notes"), str(feed, "pub_date"), {}, {}};
  auto platforms = feed.find("platforms");
  if (platforms != feed.end() && platforms->is_object()) {
    auto entry = platforms->find(config_.target);
    if (entry != platforms->end() && entry->is_object()) {
      update.url = str(*entry, "url");
      update.signature = str(*entry, "signature");
    }
  }
  if (update.url.empty() && update.signature.empty()) {
    update.url = str(feed, "url");
    update.signature = str(feed, "signature");
  }
  if (update.url.empty() || update.signature.empty())
    return fail("the update feed has no package for {}", config_.target);
  if (update.url.rfind("https://", 0) != 0)
    return fail("the update package address must be an https address");
  return std::optional<UpdateHandle>(std::move(update));
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdateHandle& update) const {
  if (update.url.rfind("https://", 0) != 0)
    return fail("the update package address must be an https address");
  ZOLVA_TRY(auto body, https_get(config_, update.url, config_.max_package_bytes, "update package"));
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  auto verified = minisign::verify(key_, update.signature, bytes);
  if (!verified) return fail(std::move(verified.error()).context("the update was refused"));
  return bytes;
}

Result<void> Updater::install(const UpdateHandle&, const std::vector<std::uint8_t>& bytes) const {
  fs::path target = config_.install_path.empty() ? current_program() : config_.install_path;
  if (target.empty()) return fail("cannot tell where the program is installed");
  if (bytes.empty()) return fail("the update package is empty");
  auto r = replace_file_atomically(target, bytes, 0755);
  if (!r) return fail(std::move(r.error()).context(fmt::format("cannot install the update into {}",
                                                               target.parent_path().string())));
  return {};
}

Result<void> replace_file_atomically(const fs::path& target, const std::vector<std::uint8_t>& bytes,
                                     unsigned mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  std::string tmp_name = "." + target.filename().string() + ".new-" + std::to_string(getpid()) +
                         "-" + std::to_string(rd());
  fs::path tmp = dir / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("{}", std::strerror(errno));
  auto undo = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("{}", std::strerror(err));
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return undo(errno);
  if (::fsync(fd) != 0) return undo(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("{}", std::strerror(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("{}", std::strerror(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zolva::shell
