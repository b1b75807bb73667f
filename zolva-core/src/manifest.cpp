#include "zolva/core/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "zolva/core/util.hpp"

namespace zolva::core {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// More folders than this are never open at once, however deep the tree: a deep tree must not
// exhaust the process's descriptors, which the node needs for its sockets and file streams.
constexpr std::size_t kMaxOpenFolders = 10;

std::string display(const fs::path& p) { return util::lossy_utf8(p.native()); }

// A walk failure names the entry it happened at, over the system's own text.
Error walk_error(const fs::path& at, int err) {
  std::error_code ec(err, std::generic_category());
  return Error(fmt::format("{}: {}", display(at), ec.message()), ec);
}

std::optional<std::uint64_t> mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Entry {
  std::string name;
  unsigned char type;  // DT_* as listed, DT_UNKNOWN when the file system does not say
};

// One folder on the way down. It is read through its open handle while it is among the most
// recently entered folders; an older one has its remaining entries read ahead in listing order
// and is closed, so the order stays the system's and the number of open folders stays bounded.
struct Frame {
  fs::path abs;     // absolute path, as bytes
  std::string rel;  // its manifest path
  DirHandle dir;
  std::deque<Entry> ahead;
  dev_t dev = 0;
  ino_t ino = 0;
};

class Walker {
 public:
  Walker(Manifest& m, std::vector<fs::path>& sources) : m_(m), sources_(sources) {}

  Result<void> walk(const fs::path& root, const std::string& name) {
    m_.dirs.push_back(name);
    if (auto r = enter(nullptr, root, name); !r) return r;
    while (!stack_.empty()) {
      auto next = next_entry(stack_.back());
      if (!next) return base::fail(std::move(next.error()));
      if (!*next) {
        if (stack_.back().dir) --open_;
        stack_.pop_back();
        continue;
      }
      if (auto r = visit(**next); !r) return r;
    }
    return base::ok();
  }

 private:
  Result<std::optional<Entry>> next_entry(Frame& f) {
    if (!f.dir) {
      if (f.ahead.empty()) return std::optional<Entry>{};
      Entry e = std::move(f.ahead.front());
      f.ahead.pop_front();
      return std::optional<Entry>{std::move(e)};
    }
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(f.dir.get());
      if (d == nullptr) {
        if (errno != 0) return base::fail(walk_error(f.abs, errno));
        return std::optional<Entry>{};
      }
      const std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      return std::optional<Entry>{Entry{std::string(n), d->d_type}};
    }
  }

  // Reads the rest of the oldest open folder ahead and closes it, making room for one more.
  Result<void> make_room() {
    for (Frame& f : stack_) {
      if (!f.dir) continue;
      for (;;) {
        auto e = next_entry(f);
        if (!e) return base::fail(std::move(e.error()));
        if (!*e) break;
        f.ahead.push_back(std::move(**e));
      }
      f.dir.reset();
      --open_;
      return base::ok();
    }
    return base::ok();
  }

  Result<void> enter(const Frame* parent, const fs::path& abs, std::string rel) {
    if (open_ >= kMaxOpenFolders) {
      if (auto r = make_room(); !r) return r;
    }
    // O_NOFOLLOW: an entry listed as a folder that has meanwhile become a link is not followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = parent != nullptr && parent->dir
                       ? ::openat(::dirfd(parent->dir.get()), abs.filename().c_str(), flags)
                       : ::open(abs.c_str(), flags);
    if (fd < 0) return base::fail(walk_error(abs, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(walk_error(abs, err));
    }
    // Links are never followed, so only a mount of an outer folder inside itself can bring the
    // walk back to where it has been; without this check it would go round until paths overflow.
    for (const Frame& f : stack_) {
      if (f.dev == st.st_dev && f.ino == st.st_ino) {
        ::close(fd);
        return base::fail(Error(
            fmt::format("file system loop found: {} is the same folder as {}", display(abs),
                        display(f.abs)),
            std::make_error_code(std::errc::too_many_symbolic_link_levels)));
      }
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return base::fail(walk_error(abs, err));
    }
    stack_.push_back(Frame{abs, std::move(rel), DirHandle(d), {}, st.st_dev, st.st_ino});
    ++open_;
    return base::ok();
  }

  Result<void> visit(const Entry& e) {
    // Copies: entering a folder grows the stack and would move the parent frame.
    const fs::path abs = stack_.back().abs / e.name;
    const std::string rel = stack_.back().rel + "/" + manifest::rel_to_string(fs::path(e.name));
    const int parent_fd = stack_.back().dir ? ::dirfd(stack_.back().dir.get()) : AT_FDCWD;
    const char* at = parent_fd == AT_FDCWD ? abs.c_str() : e.name.c_str();

    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(parent_fd, at, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::fail(walk_error(abs, errno));
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      m_.dirs.push_back(rel);
      return enter(&stack_.back(), abs, rel);
    }
    if (type == DT_REG) {
      struct stat st{};
      if (::fstatat(parent_fd, at, &st, 0) != 0) return base::fail(walk_error(abs, errno));
      const auto size = static_cast<std::uint64_t>(st.st_size);
      m_.files.push_back(FileEntry{rel, size, mtime_of(st)});
      sources_.push_back(abs);
      m_.total_bytes += size;
    }
    // Links, devices, sockets and pipes below a dropped folder are left out.
    return base::ok();
  }

  Manifest& m_;
  std::vector<fs::path>& sources_;
  std::vector<Frame> stack_;
  std::size_t open_ = 0;
};

}  // namespace

std::string numbered_name(const std::string& name, bool folder, int i) {
  const auto dot = name.rfind('.');
  if (folder || dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, i);
  return fmt::format("{} ({}){}", name.substr(0, dot), i, name.substr(dot));
}

namespace manifest {

std::string rel_to_string(const fs::path& component) {
  return util::lossy_utf8(component.native());
}

Result<SourceManifest> build(const std::vector<fs::path>& paths) {
  if (paths.empty()) return base::fail("nothing to send");
  struct Item {
    fs::path resolved;
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
  };
  std::vector<Item> items;
  items.reserve(paths.size());
  for (const fs::path& given : paths) {
    std::error_code ec;
    fs::path resolved = fs::canonical(given, ec);
    if (ec) {
      return base::fail(Error::from_error_code(ec).context(
          fmt::format("{} not found", display(given))));
    }
    struct stat st{};
    if (::stat(resolved.c_str(), &st) != 0) return base::fail_errno(errno);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return base::fail("{} is neither a file nor a directory", display(resolved));
    }
    std::string name = file_name_of(resolved);
    items.push_back(Item{std::move(resolved), std::move(name), S_ISDIR(st.st_mode),
                         static_cast<std::uint64_t>(st.st_size), mtime_of(st)});
  }

  // Items dropped together under one name ("report.pdf" from two folders) would land on one
  // file at the receiver, which refuses such an offer: later ones are numbered the way the
  // receiver numbers a name that is taken, past every name of the offer.
  std::set<std::string> names;
  for (const auto& item : items) names.insert(item.name);
  std::set<std::string> used;
  for (auto& item : items) {
    if (used.insert(item.name).second) continue;
    for (int i = 2;; ++i) {
      std::string candidate = numbered_name(item.name, item.folder, i);
      if (names.contains(candidate) || used.contains(candidate)) continue;
      item.name = std::move(candidate);
      used.insert(item.name);
      break;
    }
  }

  SourceManifest out;
  Manifest& m = out.manifest;
  for (auto& item : items) {
    if (item.folder) {
      Walker w(m, out.sources);
      if (auto r = w.walk(item.resolved, item.name); !r) return base::fail(std::move(r.error()));
    } else {
      m.files.push_back(FileEntry{item.name, item.size, item.mtime});
      out.sources.push_back(std::move(item.resolved));
      m.total_bytes += item.size;
    }
  }
  if (paths.size() == 1) {
    std::error_code ec;
    const fs::path again = fs::canonical(paths.front(), ec);
    if (ec) return base::fail(Error::from_error_code(ec));
    m.root_name = file_name_of(again);
  } else {
    m.root_name = fmt::format("{} items", paths.size());
  }
  return out;
}

}  // namespace manifest

Result<void> validate_manifest(const Manifest& manifest) {
  for (const FileEntry& f : manifest.files) {
    if (!is_safe_relative(f.path)) return base::fail("unsafe path in manifest: {}", f.path);
  }
  for (const std::string& d : manifest.dirs) {
    if (!is_safe_relative(d)) return base::fail("unsafe path in manifest: {}", d);
  }
  if (manifest.files.empty() && manifest.dirs.empty()) return base::fail("empty transfer");
  return base::ok();
}

bool is_safe_relative(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = path.find_first_of("/\\", start);
    const std::string_view comp =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}

std::string file_name_of(const fs::path& path) {
  // Trailing separators and "." components name nothing of their own: "a/b/" and "a/b/." are b.
  std::string_view s = path.native();
  std::string_view last;
  while (!s.empty()) {
    const std::size_t sep = s.find_last_of('/');
    const std::string_view comp = sep == std::string_view::npos ? s : s.substr(sep + 1);
    s = sep == std::string_view::npos ? std::string_view{} : s.substr(0, sep);
    if (comp.empty() || comp == ".") continue;
    last = comp;
    break;
  }
  if (last.empty() || last == "..") return "untitled";
  return util::lossy_utf8(last);
}

}  // namespace zolva::core
