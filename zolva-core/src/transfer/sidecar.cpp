// The receiver's plan for one transfer: local names, the resume record and its writes, and what
// is already on disk.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zolva/core/manifest.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core::transfer {

namespace fs = std::filesystem;
using base::fail;
using base::fail_errno;
using base::ok;
using base::Result;

// --- Record -----------------------------------------------------------------------------------

namespace {

// The record is rewritten after every verified file, so its text is built by hand: the list of
// complete indices grows to the size of the transfer, and a JSON tree of it per write dominated
// the reception of small files. Names go through the JSON library for their escaping.
void append_rename_json(std::string& out, const Sidecar& sidecar) {
  // The text is made in three parts that must follow one another: this one opens the object and
  // leaves the "complete" array open, append_index fills the array, and append_total_json closes
  // both.
  out += "{\"rename\":";
  if (sidecar.rename.empty()) {
    out += "{}";
  } else {
    // dump would throw on a name that is not valid UTF-8. The replace handler writes U+FFFD for
    // the bad bytes instead, so such a name reads back changed.
    nlohmann::ordered_json rename = nlohmann::ordered_json::object();
    for (const auto& [from, to] : sidecar.rename) rename[from] = to;
    out += rename.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  out += ",\"complete\":[";
}

void append_index(std::string& out, bool& first, std::uint32_t i) {
  char num[16];
  if (!first) out += ',';
  first = false;
  const auto end = std::to_chars(num, num + sizeof num, i).ptr;
  out.append(num, end);
}

void append_total_json(std::string& out, const Sidecar& sidecar) {
  out += "],\"total_files\":";
  char num[16];
  const auto end = std::to_chars(num, num + sizeof num, sidecar.total_files).ptr;
  out.append(num, end);
  out += '}';
}

void append_sidecar_json(std::string& out, const Sidecar& sidecar) {
  append_rename_json(out, sidecar);
  bool first = true;
  for (const auto i : sidecar.complete) append_index(out, first, i);
  append_total_json(out, sidecar);
}

}  // namespace

std::string sidecar_json(const Sidecar& sidecar) {
  std::string out;
  // An index takes at most 11 bytes with its comma.
  out.reserve(std::max<std::size_t>(128, 64 + sidecar.complete.size() * 11));
  append_sidecar_json(out, sidecar);
  return out;
}

// One malformed entry rejects the whole record, and prepare_blocking then plans afresh as if there
// were none. Indices are checked here only against 32 bits; the manifest is not known at this
// point.
std::optional<Sidecar> parse_sidecar(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto rename = j.find("rename");
  const auto complete = j.find("complete");
  const auto total = j.find("total_files");
  if (rename == j.end() || complete == j.end() || total == j.end()) return std::nullopt;
  if (!rename->is_object() || !complete->is_array() || !total->is_number_unsigned()) return std::nullopt;
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  Sidecar s;
  for (const auto& [from, to] : rename->items()) {
    if (!to.is_string()) return std::nullopt;
    s.rename.emplace(from, to.get<std::string>());
  }
  for (const auto& i : *complete) {
    // The range test has to come before the cast: 4294967296 would otherwise wrap to 0 and mark
    // the first file as complete.
    if (!i.is_number_unsigned() || i.get<std::uint64_t>() > u32_max) return std::nullopt;
    s.complete.insert(static_cast<std::uint32_t>(i.get<std::uint64_t>()));
  }
  if (total->get<std::uint64_t>() > u32_max) return std::nullopt;
  s.total_files = static_cast<std::uint32_t>(total->get<std::uint64_t>());
  return s;
}

namespace {

// Records of every transfer share one temporary name per record; writes of the whole process
// are serialised so two sessions of one transfer cannot interleave on it.
std::mutex record_write_mutex;

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<void> write_sidecar_text(const fs::path& path, std::string_view body) {
  fs::path tmp = path;
  tmp += ".tmp";

  std::lock_guard lock(record_write_mutex);
  auto open_tmp = [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666); };
  int fd = open_tmp();
  // The partial folder is there after the first write; make it only when it is missing (again).
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(base::Error::from_error_code(ec));
    fd = open_tmp();
  }
  if (fd < 0) return fail_errno(errno);
  auto written = write_all(fd, body);
  if (::close(fd) != 0 && written) written = fail_errno(errno);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Swapped with the old record, which is then removed, rather than renamed over it: ext4 starts
  // writing a file out at once when it is renamed over another, and under disk load that cost
  // ten times the rest of the record write, once per verified file. Either way the name holds
  // a whole record at every moment. Without an old record, or where swapping is not supported,
  // it is a plain rename.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());
    return ok();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail_errno(err);
  }
  return ok();
}

Result<void> write_sidecar(const fs::path& path, const Sidecar& sidecar) {
  return write_sidecar_text(path, sidecar_json(sidecar));
}

// --- Names ------------------------------------------------------------------------------------

namespace {

// Something is there, also a link that leads nowhere: a dangling link is no free name, since a
// file written there would be refused rather than follow it.
bool occupied(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(fs::status(p, ec))) return true;
  ec.clear();
  return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

std::string unique_name(const fs::path& dest, const std::string& name, const std::set<std::string>& taken) {
  // The partial folder is ours in every destination, whether it exists yet or not.
  const bool reserved = name == partial_dir_name;
  if (!reserved && !occupied(dest / name)) return name;

  std::string stem = name;
  std::string ext;
  const auto dot = name.rfind('.');
  std::error_code ec;
  const bool is_dir = fs::is_directory(fs::status(dest / name, ec));
  if (dot != std::string::npos && dot != 0 && !is_dir) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int i = 2; i <= 9999; ++i) {
    std::string candidate = numbered_name(name, is_dir, i);
    if (taken.contains(candidate)) continue;
    if (occupied(dest / candidate)) continue;
    return candidate;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return fmt::format("{}-{}{}", stem, secs < 0 ? 0 : secs, ext);
}

namespace {

std::string_view first_component(std::string_view path) {
  const auto slash = path.find('/');
  return slash == std::string_view::npos ? path : path.substr(0, slash);
}

}  // namespace

namespace {

// Byte order with '/' below every other byte: a path is then followed at once by the paths
// below it, before any other path that merely starts with the same text ("a", "a/x", "a b").
bool path_less(std::string_view a, std::string_view b) {
  const auto key = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

}  // namespace

Result<void> check_distinct_paths(std::span<const std::string_view> files, std::span<const std::string_view> dirs) {
  // Sorted views rather than sets of every path and its parents: a hostile offer may list a
  // million entries, each many levels deep.
  std::vector<std::string_view> sorted_files(files.begin(), files.end());
  std::sort(sorted_files.begin(), sorted_files.end(), path_less);
  for (const auto f : files) {
    const auto [lo, hi] = std::equal_range(sorted_files.begin(), sorted_files.end(), f, path_less);
    if (hi - lo > 1) return fail("conflicting paths in manifest: {}", f);
  }
  std::vector<std::string_view> all = std::move(sorted_files);
  all.insert(all.end(), dirs.begin(), dirs.end());
  std::sort(all.begin(), all.end(), path_less);
  for (const auto f : files) {
    // A file is also a folder when a folder of that path is listed or a path lies below it.
    const auto [lo, hi] = std::equal_range(all.begin(), all.end(), f, path_less);
    const bool listed_as_folder = hi - lo > 1;
    const bool has_children = hi != all.end() && hi->size() > f.size() && hi->starts_with(f) && (*hi)[f.size()] == '/';
    if (listed_as_folder || has_children) return fail("conflicting paths in manifest: {}", f);
  }
  return ok();
}

Result<void> check_distinct_paths(const Manifest& manifest) {
  std::vector<std::string_view> files;
  std::vector<std::string_view> dirs;
  files.reserve(manifest.files.size());
  for (const auto& f : manifest.files) files.push_back(f.path);
  dirs.assign(manifest.dirs.begin(), manifest.dirs.end());
  return check_distinct_paths(files, dirs);
}

// --- Plan -------------------------------------------------------------------------------------

struct Plan::Waiter {
  std::optional<std::uint32_t> index;  // none: a flush that only waits for the batches before it
  int fd = -1;  // the file, made durable before a record names it; -1: nothing to sync
  base::OneShotSender<std::optional<base::Error>> tx;  // the error of the write that covered it
};

Plan::Plan(base::Runtime& rt, fs::path dest, fs::path sidecar, Manifest m, Sidecar s)
    : runtime(rt),
      dest_dir(std::move(dest)),
      sidecar_path(std::move(sidecar)),
      manifest(std::move(m)),
      sidecar_(std::move(s)),
      complete_bits_(manifest.files.size(), 0) {
  append_rename_json(record_head_, sidecar_);
  for (const auto i : sidecar_.complete) {
    if (i < complete_bits_.size()) mark_complete_locked(i);
  }
}

void Plan::mark_complete_locked(std::uint32_t index) {
  complete_bits_[index] = 1;
  top_ = std::max(top_, index + 1);
  bool first = run_end_ == 0;
  while (run_end_ < complete_bits_.size() && complete_bits_[run_end_]) {
    append_index(run_text_, first, run_end_);
    ++run_end_;
  }
}

std::string Plan::record_json_locked() const {
  // A record read back may list indices beyond this manifest; only the set has those.
  const bool in_range = sidecar_.complete.empty() || *sidecar_.complete.rbegin() < complete_bits_.size();
  if (!in_range) return sidecar_json(sidecar_);
  std::string out;
  out.reserve(record_head_.size() + run_text_.size() + 64 + (top_ - std::min(top_, run_end_)) * 11);
  out += record_head_;
  out += run_text_;
  bool first = run_end_ == 0;
  for (std::uint32_t i = run_end_; i < top_; ++i) {
    if (complete_bits_[i]) append_index(out, first, i);
  }
  append_total_json(out, sidecar_);
  return out;
}

// Only the first component can be renamed: with "photos" mapped to "photos (2)", "photos/a/b.jpg"
// becomes "photos (2)/a/b.jpg" under dest. No lock is taken here, so the caller passes either the
// map guarded by mutex_ or a copy of its own.
fs::path Plan::resolve(const fs::path& dest, const std::map<std::string, std::string>& rename,
                       std::string_view path) {
  const auto slash = path.find('/');
  const std::string first(path.substr(0, slash));
  fs::path out = dest;
  if (auto it = rename.find(first); it != rename.end()) {
    out /= it->second;
  } else {
    out /= first;
  }
  if (slash == std::string_view::npos) return out;
  std::string_view rest = path.substr(slash + 1);
  for (;;) {
    const auto next = rest.find('/');
    out /= std::string(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return out;
}

fs::path Plan::local_path(std::string_view manifest_path) const {
  std::lock_guard lock(mutex_);
  return resolve(dest_dir, sidecar_.rename, manifest_path);
}

Sidecar Plan::sidecar() const {
  std::lock_guard lock(mutex_);
  return sidecar_;
}

std::vector<std::uint32_t> Plan::incomplete() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  const auto n = static_cast<std::uint32_t>(manifest.files.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!sidecar_.complete.contains(i)) out.push_back(i);
  }
  return out;
}

// mutex_ is held through the file write, and record_write_mutex is taken inside it. Code that
// holds record_write_mutex must therefore not ask for mutex_.
Result<void> Plan::save() {
  std::lock_guard lock(mutex_);
  return write_sidecar(sidecar_path, sidecar_);
}

boost::asio::awaitable<Result<void>> Plan::commit_complete(std::uint32_t index) {
  co_return co_await commit_complete(index, -1);
}

void Plan::enqueue(std::optional<std::uint32_t> index, int file, base::OneShotSender<std::optional<base::Error>> tx) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::make_unique<Waiter>(Waiter{index, file, std::move(tx)}));
    start = !writing_;
    writing_ = true;
  }
  if (start) {
    boost::asio::post(runtime.blocking_pool(), [self = shared_from_this()] { self->write_records(); });
  }
}

void Plan::record_verified(std::uint32_t index, int file) {
  auto [tx, rx] = base::make_oneshot<std::optional<base::Error>>();
  enqueue(index, file, std::move(tx));
}

boost::asio::awaitable<Result<void>> Plan::flush() {
  auto [tx, rx] = base::make_oneshot<std::optional<base::Error>>();
  enqueue(std::nullopt, -1, std::move(tx));
  auto got = co_await rx.receive();
  if (!got) co_return fail("resume record write abandoned");
  if (*got) co_return fail(std::move(**got));
  co_return ok();
}

boost::asio::awaitable<Result<void>> Plan::commit_complete(std::uint32_t index, int file) {
  auto [tx, rx] = base::make_oneshot<std::optional<base::Error>>();
  enqueue(index, file, std::move(tx));
  auto got = co_await rx.receive();
  if (!got) co_return fail("resume record write abandoned");
  if (*got) co_return fail(std::move(**got));
  co_return ok();
}

// On the blocking pool: takes every commit waiting so far as one batch, makes the batch's files
// durable, records them and writes the record once; commits that come in meanwhile form the next
// batch on the same thread, without a trip back to the tasks in between. A record therefore
// never names a file whose data could still be lost, and one pass of syncs and one record write
// serve a whole batch.
void Plan::write_records() {
  for (;;) {
    std::vector<std::unique_ptr<Waiter>> batch;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        writing_ = false;
        return;
      }
      batch.swap(waiters_);
    }
    std::vector<std::optional<base::Error>> errors(batch.size());
    // Write-back was started when each file was finished, so these mostly wait for it.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const int fd = std::exchange(batch[i]->fd, -1);
      if (fd < 0) continue;
      if (::fdatasync(fd) != 0) errors[i] = base::Error::from_errno(errno).context("syncing received file");
      ::close(fd);
    }
    const bool records = std::any_of(batch.begin(), batch.end(), [](const auto& w) { return w->index.has_value(); });
    Result<void> written = ok();
    try {
      std::string body;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (errors[i] || !batch[i]->index) continue;
          const auto index = *batch[i]->index;
          sidecar_.complete.insert(index);
          if (index < complete_bits_.size()) mark_complete_locked(index);
        }
        // The text rather than a copy of the record: copying the set of indices cost more than
        // writing them out.
        if (records) body = record_json_locked();
      }
      if (records) written = write_sidecar_text(sidecar_path, body);
    } catch (const std::exception& e) {
      written = fail("writing resume record: {}", e.what());
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::optional<base::Error> error = std::move(errors[i]);
      if (!error && !written) error = written.error();
      (void)batch[i]->tx.send(std::move(error));
    }
  }
}

namespace {

std::string first_component_str(std::string_view path) { return std::string(first_component(path)); }

// Whether a name read back from a record may stand for a top-level item: one component, inside
// the destination, and not the partial folder.
bool safe_local_name(std::string_view name) {
  return is_safe_relative(name) && name.find_first_of("/\\") == std::string_view::npos && name != partial_dir_name;
}

// Files and folders that a plan claimed carry the transfer's id in an extended attribute, so a
// later plan (also after a restart) can tell them from what someone else put at the same name.
constexpr const char* owner_attr = "user.zolva.transfer";

// Where the file system keeps no extended attributes, the claims of this process stand in.
struct ClaimRegistry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, TransferId> claims;
};
ClaimRegistry& claim_registry() {
  static ClaimRegistry r;
  return r;
}

void mark_ours(int fd, const TransferId& id) {
  const std::string tag = util::hex16(id);
  (void)::fsetxattr(fd, owner_attr, tag.data(), tag.size(), 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  auto& r = claim_registry();
  std::lock_guard lock(r.mutex);
  r.claims[{st.st_dev, st.st_ino}] = id;
}

// The entry at `path` (not followed if it is a link) was claimed by the transfer `id`.
bool claimed_by(const fs::path& path, const TransferId& id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  const std::string want = util::hex16(id);
  char got[64];
  const ssize_t n = ::lgetxattr(path.c_str(), owner_attr, got, sizeof got);
  if (n >= 0) return std::string_view(got, static_cast<std::size_t>(n)) == want;
  // Untagged where tags are kept: not ours (the registry could mistake a new file that got a
  // freed inode number for ours).
  if (errno != ENOTSUP) return false;
  auto& r = claim_registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.claims.find({st.st_dev, st.st_ino});
  return it != r.claims.end() && it->second == id;
}

enum class Claim { made, taken, failed };

// Creates the top-level item at `path` exclusively (a file, or a folder) and marks it as the
// transfer's: two plans never get one name, and nothing that was already there is ever taken.
Claim claim(const fs::path& path, bool folder, const TransferId& id, base::Error& error) {
  int fd = -1;
  if (folder) {
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST) return Claim::taken;
      error = base::Error::from_errno(errno).context(fmt::format("creating {}", path.string()));
      return Claim::failed;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return Claim::taken;
      error = base::Error::from_errno(errno).context(fmt::format("creating {}", path.string()));
      return Claim::failed;
    }
  }
  if (fd >= 0) {
    mark_ours(fd, id);
    ::close(fd);
  }
  return Claim::made;
}

struct TopLevel {
  std::string name;
  bool folder = true;  // false: the manifest offers a file of exactly this name
};

std::vector<TopLevel> top_level_items(const Manifest& manifest) {
  std::map<std::string, bool> names;  // ordered by byte value
  for (const auto& f : manifest.files) {
    auto name = first_component_str(f.path);
    const bool folder = name.size() != f.path.size();
    auto [it, fresh] = names.emplace(std::move(name), folder);
    if (!fresh) it->second = it->second && folder;
  }
  for (const auto& d : manifest.dirs) names.emplace(first_component_str(d), true);
  std::vector<TopLevel> out;
  out.reserve(names.size());
  for (auto& [name, folder] : names) out.push_back({name, folder});
  return out;
}

// A record read back serves only when every top-level name maps to a distinct, safe local name.
bool record_fits(const Sidecar& record, const std::vector<TopLevel>& items) {
  std::set<std::string_view> locals;
  for (const auto& item : items) {
    const auto it = record.rename.find(item.name);
    const std::string_view local = it == record.rename.end() ? std::string_view(item.name) : it->second;
    if (!safe_local_name(local) || !locals.insert(local).second) return false;
  }
  return true;
}

class Claims {
 public:
  explicit Claims(const fs::path& dest) : dest_(dest) {}
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // A plan that fails lets go of the names it claimed (they are still empty).
  ~Claims() {
    if (kept_) return;
    for (const auto& [name, folder] : made_) {
      const auto p = dest_ / name;
      folder ? (void)::rmdir(p.c_str()) : (void)::unlink(p.c_str());
    }
  }
  void made(const std::string& name, bool folder) { made_.emplace_back(name, folder); }
  void keep() { kept_ = true; }

 private:
  fs::path dest_;
  std::vector<std::pair<std::string, bool>> made_;
  bool kept_ = false;
};

// Gives every top-level item a local name that this transfer holds on disk: a name kept from the
// record when what stands there is the transfer's own (or nothing stands there yet), else a
// fresh unique name, claimed exclusively. Files recorded complete under a name that had to change
// are received again, into the new place.
Result<void> claim_names(const fs::path& dest, const TransferId& id, const Manifest& manifest,
                         const std::vector<TopLevel>& items, Sidecar& record, bool reused, Claims& claims) {
  std::set<std::string> taken;
  for (const auto& item : items) taken.insert(item.name);
  for (const auto& [from, to] : record.rename) taken.insert(to);
  std::set<std::string> assigned;  // local names given in this plan

  for (const auto& item : items) {
    const auto it = record.rename.find(item.name);
    std::string local = it == record.rename.end() ? item.name : it->second;
    base::Error error;
    bool placed = false;
    if (reused) {
      if (assigned.contains(local)) {
        // Not a name this plan can keep twice.
      } else if (claimed_by(dest / local, id)) {
        placed = true;
      } else {
        struct stat st {};
        if (::lstat((dest / local).c_str(), &st) != 0 && errno == ENOENT) {
          const auto c = claim(dest / local, item.folder, id, error);
          if (c == Claim::failed) return fail(std::move(error));
          if (c == Claim::made) {
            claims.made(local, item.folder);
            placed = true;
          }
        }
      }
      if (!placed) {
        // Someone else's file or folder stands at the recorded name: nothing received there
        // counts any more.
        const std::string prefix = item.name + "/";
        for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
          const auto& path = manifest.files[i].path;
          if (path == item.name || path.starts_with(prefix)) record.complete.erase(i);
        }
      }
    } else if (local == item.name && item.name != partial_dir_name) {
      const auto c = claim(dest / local, item.folder, id, error);
      if (c == Claim::failed) return fail(std::move(error));
      if (c == Claim::made) {
        claims.made(local, item.folder);
        placed = true;
      }
    }
    // A name can be taken between the choice and the claim; a few more tries settle that.
    for (int attempt = 0; !placed; ++attempt) {
      if (attempt == 16) return fail("no free name for {} in {}", item.name, dest.string());
      local = unique_name(dest, item.name, taken);
      taken.insert(local);
      const auto c = claim(dest / local, item.folder, id, error);
      if (c == Claim::failed) return fail(std::move(error));
      if (c == Claim::made) {
        claims.made(local, item.folder);
        placed = true;
      }
    }
    assigned.insert(local);
    if (local == item.name) {
      record.rename.erase(item.name);
    } else {
      record.rename[item.name] = local;
    }
  }
  return ok();
}

Result<std::shared_ptr<Plan>> prepare_blocking(base::Runtime& rt, fs::path dest, TransferId id,
                                               Manifest manifest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(base::Error::from_error_code(ec).context(fmt::format("creating {}", dest.string())));
  const fs::path partial = dest / std::string(partial_dir_name);
  const fs::path sidecar_path = partial / (util::hex16(id) + ".json");
  const auto items = top_level_items(manifest);

  std::optional<Sidecar> sidecar;
  if (auto text = read_small_file(sidecar_path)) sidecar = parse_sidecar(*text);
  // A record whose names would lead outside the destination, into the partial folder or onto one
  // another was not written by us: it is planned afresh.
  if (sidecar && !record_fits(*sidecar, items)) sidecar.reset();
  const bool reused = sidecar.has_value();
  if (!sidecar) {
    sidecar.emplace();
    sidecar->total_files = static_cast<std::uint32_t>(manifest.files.size());
  }
  Claims claims(dest);
  if (auto claimed = claim_names(dest, id, manifest, items, *sidecar, reused, claims); !claimed) {
    return fail(std::move(claimed.error()));
  }

  auto plan = std::make_shared<Plan>(rt, dest, sidecar_path, std::move(manifest), std::move(*sidecar));
  if (auto saved = plan->save(); !saved) return fail(std::move(saved.error()));
  claims.keep();
  for (const auto& d : plan->manifest.dirs) {
    std::error_code ignored;
    fs::create_directories(plan->local_path(d), ignored);
  }
  return plan;
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Plan>>> prepare_plan(base::Runtime& rt, fs::path dest,
                                                                  TransferId id, Manifest manifest) {
  auto work = [&rt, dest = std::move(dest), id, manifest = std::move(manifest)]() mutable {
    return prepare_blocking(rt, std::move(dest), id, std::move(manifest));
  };
  co_return co_await rt.spawn_blocking(std::move(work));
}

// The job holds plan by reference, so the caller must keep it alive until this completes.
boost::asio::awaitable<std::vector<ResumeEntry>> compute_resume(const Plan& plan) {
  auto work = [&plan] {
    const Sidecar record = plan.sidecar();
    std::vector<ResumeEntry> out;
    out.reserve(plan.manifest.files.size());
    for (std::uint32_t i = 0; i < plan.manifest.files.size(); ++i) {
      const auto& f = plan.manifest.files[i];
      if (record.complete.contains(i)) {
        out.push_back(ResumeEntry{i, f.size, true});
        continue;
      }
      std::uint64_t offset = 0;
      struct stat st {};
      const auto local = Plan::resolve(plan.dest_dir, record.rename, f.path);
      if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const auto len = static_cast<std::uint64_t>(st.st_size);
        // For a file of 1000 bytes, 400 on disk resume at 400, while 1200 are more than the file
        // can have, so it starts again at 0. A full 1000 gives offset 1000 but still not complete,
        // since the record does not list it.
        offset = f.size < len ? 0 : len;
      }
      out.push_back(ResumeEntry{i, offset, false});
    }
    return out;
  };
  co_return co_await plan.runtime.spawn_blocking(std::move(work));
}

}  // namespace zolva::core::transfer
