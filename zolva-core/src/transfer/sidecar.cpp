// The receiver's plan for one transfer: local names, the resume record and its writes, and what
// is already on disk.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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
  out += "{\"rename\":";
  if (sidecar.rename.empty()) {
    out += "{}";
  } else {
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
    std::string candidate = fmt::format("{} ({}){}", stem, i, ext);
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

Result<void> check_distinct_paths(const Manifest& manifest) {
  std::set<std::string_view> files;
  std::set<std::string_view> folders;
  auto add_parents = [&](std::string_view path) {
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  };
  for (const auto& f : manifest.files) {
    if (!files.insert(f.path).second) return fail("conflicting paths in manifest: {}", f.path);
    add_parents(f.path);
  }
  for (const auto& d : manifest.dirs) {
    folders.insert(d);
    add_parents(d);
  }
  for (const auto& f : manifest.files) {
    if (folders.contains(f.path)) return fail("conflicting paths in manifest: {}", f.path);
  }
  return ok();
}

// --- Plan -------------------------------------------------------------------------------------

struct Plan::Waiter {
  std::uint64_t gen = 0;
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

Result<void> Plan::save() {
  std::lock_guard lock(mutex_);
  return write_sidecar(sidecar_path, sidecar_);
}

boost::asio::awaitable<Result<void>> Plan::commit_complete(std::uint32_t index) {
  auto [tx, rx] = base::make_oneshot<std::optional<base::Error>>();
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    sidecar_.complete.insert(index);
    if (index < complete_bits_.size()) mark_complete_locked(index);
    waiters_.push_back(std::make_unique<Waiter>(Waiter{++added_, std::move(tx)}));
    start = !writing_;
    writing_ = true;
  }
  if (start) {
    boost::asio::post(runtime.blocking_pool(), [self = shared_from_this()] { self->write_records(); });
  }
  auto got = co_await rx.receive();
  if (!got) co_return fail("resume record write abandoned");
  if (*got) co_return fail(std::move(**got));
  co_return ok();
}

// On the blocking pool: writes the record until every commit so far is covered. Each write
// takes everything recorded before it starts and answers the commits it covers; commits that
// come in meanwhile are taken by the next write on the same thread, without a trip back to the
// tasks in between.
void Plan::write_records() {
  for (;;) {
    std::uint64_t upto = 0;
    Result<void> written = ok();
    try {
      std::string body;
      {
        std::lock_guard lock(mutex_);
        if (written_ == added_) {
          writing_ = false;
          return;
        }
        // The text rather than a copy of the record: copying the set of indices cost more than
        // writing them out.
        body = record_json_locked();
        upto = added_;
      }
      written = write_sidecar_text(sidecar_path, body);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      upto = added_;
      written = fail("writing resume record: {}", e.what());
    }
    std::vector<std::unique_ptr<Waiter>> covered;
    {
      std::lock_guard lock(mutex_);
      written_ = upto;
      auto it = waiters_.begin();
      while (it != waiters_.end() && (*it)->gen <= upto) ++it;
      covered.assign(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(it));
      waiters_.erase(waiters_.begin(), it);
    }
    for (auto& w : covered) {
      std::optional<base::Error> error;
      if (!written) error = written.error();
      (void)w->tx.send(std::move(error));
    }
  }
}

namespace {

std::string first_component_str(std::string_view path) { return std::string(first_component(path)); }

Result<std::shared_ptr<Plan>> prepare_blocking(base::Runtime& rt, fs::path dest, TransferId id,
                                               Manifest manifest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(base::Error::from_error_code(ec).context(fmt::format("creating {}", dest.string())));
  const fs::path partial = dest / std::string(partial_dir_name);
  const fs::path sidecar_path = partial / (util::hex16(id) + ".json");

  std::optional<Sidecar> sidecar;
  if (auto text = read_small_file(sidecar_path)) sidecar = parse_sidecar(*text);
  if (!sidecar) {
    Sidecar fresh;
    fresh.total_files = static_cast<std::uint32_t>(manifest.files.size());
    std::set<std::string> names;
    for (const auto& f : manifest.files) names.insert(first_component_str(f.path));
    for (const auto& d : manifest.dirs) names.insert(first_component_str(d));
    std::set<std::string> taken = names;
    for (const auto& name : names) {
      std::string local = unique_name(dest, name, taken);
      if (local != name) {
        taken.insert(local);
        fresh.rename.emplace(name, std::move(local));
      }
    }
    sidecar = std::move(fresh);
  }

  auto plan = std::make_shared<Plan>(rt, dest, sidecar_path, std::move(manifest), std::move(*sidecar));
  if (auto saved = plan->save(); !saved) return fail(std::move(saved.error()));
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
        offset = f.size < len ? 0 : len;
      }
      out.push_back(ResumeEntry{i, offset, false});
    }
    return out;
  };
  co_return co_await plan.runtime.spawn_blocking(std::move(work));
}

}  // namespace zolva::core::transfer
