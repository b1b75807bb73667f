#include "zolva/core/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace zolva::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// U+FFFD in UTF-8, which stands in for bytes of a name that cannot be decoded. File names on Linux
// are plain bytes, so such names do occur.
const std::string kReplacement = "\xEF\xBF\xBD";

// A temporary folder with helpers to lay out trees in it.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zolva-manifest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // build() reports resolved paths. If the temporary folder itself lay behind a link, the paths
    // expected below would not match without this.
    root_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    // Folders a test locked must be opened up again before they can be removed.
    std::error_code ec;
    // The root comes first, because the iterator could not even start in a folder that cannot be
    // read.
    fs::permissions(root_, fs::perms::owner_all, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Links are passed over because setting permissions follows them and would change the
      // target, which may lie outside the tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        // The iterator enters a folder on the next increment, so opening it up here is in time for
        // the walk to go on inside it.
        fs::permissions(it->path(), fs::perms::owner_all, ec);
      }
    }
    fs::remove_all(root_, ec);
  }

  // Creates missing parents, so a test can name a deep file directly. An existing file is
  // overwritten, which the modification time test relies on when it reuses one name.
  fs::path file(const fs::path& rel, std::string_view content = "data") const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const fs::path& rel) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p);
    return p;
  }

  static std::vector<std::string> paths_of(const Manifest& m) {
    std::vector<std::string> out;
    for (const auto& f : m.files) out.push_back(f.path);
    return out;
  }

  // Every file's source is the dropped item's real location joined with its manifest path.
  void expect_sources_match(const SourceManifest& sm, const fs::path& parent) const {
    // Stops this helper before the loop indexes both lists. A fatal failure in here returns from
    // the helper alone, and the calling test goes on.
    ASSERT_EQ(sm.sources.size(), sm.manifest.files.size());
    for (std::size_t i = 0; i < sm.sources.size(); ++i) {
      // The comparison works for names that are valid UTF-8 and for items that share one parent; a
      // replaced name would no longer lead to the real file.
      EXPECT_EQ(sm.sources[i], parent / sm.manifest.files[i].path) << i;
      EXPECT_TRUE(sm.sources[i].is_absolute()) << i;
    }
  }

  fs::path root_;
};

using ManifestBuild = TempTree;

TEST_F(ManifestBuild, SingleFileIsItsOwnRootAndPath) {
  file("photo.jpg", "12345");
  file("trip/inner.txt");
  // The path with dots goes through trip/sub, and ".." is resolved through real folders, so this
  // one has to exist.
  dir("trip/sub");
  struct Case {
    const char* what;
    fs::path given;
  };
  const Case cases[] = {
      {"absolute", root_ / "photo.jpg"},
      {"through . and ..", root_ / "trip" / "sub" / ".." / "." / ".." / "photo.jpg"},
  };
  for (const auto& c : cases) {
    auto sm = manifest::build({c.given});
    ASSERT_TRUE(sm) << c.what << ": " << sm.error().chain();
    const Manifest& m = sm->manifest;
    EXPECT_EQ(m.root_name, "photo.jpg") << c.what;
    ASSERT_EQ(m.files.size(), 1u) << c.what;
    EXPECT_EQ(m.files[0].path, "photo.jpg") << c.what;
    EXPECT_EQ(m.files[0].size, 5u) << c.what;
    EXPECT_TRUE(m.files[0].mtime.has_value()) << c.what;
    // A single file brings no folder entry, not even for the folder it was taken from.
    EXPECT_TRUE(m.dirs.empty()) << c.what;
    EXPECT_EQ(m.total_bytes, 5u) << c.what;
    EXPECT_THAT(sm->sources, ElementsAre(root_ / "photo.jpg")) << c.what;
  }
}

TEST_F(ManifestBuild, FolderListsItselfThenItsContentsDepthFirst) {
  file("trip/a.jpg", "aaa");
  file("trip/sub/b.jpg", "bbbbbbb");
  file("trip/sub/deeper/c.txt", "");
  dir("trip/empty");
  // Opening a pipe for reading waits for a writer, so a walk that tried to open it like a file
  // would hang here.
  ASSERT_EQ(::mkfifo((root_ / "trip" / "pipe").c_str(), 0600), 0);

  auto sm = manifest::build({root_ / "trip"});
  ASSERT_TRUE(sm) << sm.error().chain();
  const Manifest& m = sm->manifest;
  EXPECT_EQ(m.root_name, "trip");
  ASSERT_FALSE(m.dirs.empty());
  EXPECT_EQ(m.dirs.front(), "trip");
  EXPECT_THAT(m.dirs, UnorderedElementsAre("trip", "trip/sub", "trip/sub/deeper", "trip/empty"));
  // The system may return entries in any order, so siblings are compared without order, and just
  // the rule that a parent comes before its children is checked.
  const auto pos = [&](const std::string& d) { return std::find(m.dirs.begin(), m.dirs.end(), d); };
  EXPECT_LT(pos("trip/sub"), pos("trip/sub/deeper"));
  // The pipe is neither a file nor a folder and is left out.
  EXPECT_THAT(paths_of(m),
              UnorderedElementsAre("trip/a.jpg", "trip/sub/b.jpg", "trip/sub/deeper/c.txt"));
  // The three files hold 3, 7 and 0 bytes.
  EXPECT_EQ(m.total_bytes, 10u);
  for (const auto& f : m.files) {
    EXPECT_EQ(f.size, fs::file_size(root_ / f.path)) << f.path;
  }
  expect_sources_match(*sm, root_);
  EXPECT_TRUE(validate_manifest(m));
}

// The folder itself counts as content: one entry in dirs is enough to keep validation from calling
// the transfer empty.
TEST_F(ManifestBuild, EmptyFolderGivesOneFolderAndPassesValidation) {
  dir("nothing here");
  auto sm = manifest::build({root_ / "nothing here"});
  ASSERT_TRUE(sm) << sm.error().chain();
  EXPECT_EQ(sm->manifest.root_name, "nothing here");
  EXPECT_THAT(sm->manifest.dirs, ElementsAre("nothing here"));
  EXPECT_TRUE(sm->manifest.files.empty());
  EXPECT_TRUE(sm->sources.empty());
  EXPECT_EQ(sm->manifest.total_bytes, 0u);
  EXPECT_TRUE(validate_manifest(sm->manifest));
}

TEST_F(ManifestBuild, SeveralItemsAreCountedAndKeptInTheGivenOrder) {
  file("x/one.txt", "1");
  file("y/one.txt", "22");
  file("folder/inside.txt", "333");
  dir("folder/sub");
  file("z/one (2).txt", "4444");
  dir("w/folder");
  struct Case {
    std::vector<fs::path> given;
    std::string root_name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::uint64_t total;
  };
  const Case cases[] = {
      {{root_ / "y/one.txt", root_ / "folder"}, "2 items", {"one.txt", "folder/inside.txt"},
       {"folder", "folder/sub"}, 5},
      {{root_ / "folder", root_ / "x/one.txt"}, "2 items", {"folder/inside.txt", "one.txt"},
       {"folder", "folder/sub"}, 4},
      // Items of one name are numbered as the receiver would number a taken name, past every
      // name of the offer.
      {{root_ / "x/one.txt", root_ / "y/one.txt", root_ / "folder/sub"}, "3 items",
       {"one.txt", "one (2).txt"}, {"sub"}, 3},
      {{root_ / "x/one.txt", root_ / "y/one.txt", root_ / "z/one (2).txt"}, "3 items",
       {"one.txt", "one (3).txt", "one (2).txt"}, {}, 7},
      {{root_ / "folder", root_ / "w/folder"}, "2 items", {"folder/inside.txt"},
       {"folder", "folder/sub", "folder (2)"}, 3},
  };
  for (const auto& c : cases) {
    auto sm = manifest::build(c.given);
    ASSERT_TRUE(sm) << c.root_name << ": " << sm.error().chain();
    EXPECT_EQ(sm->manifest.root_name, c.root_name);
    EXPECT_EQ(paths_of(sm->manifest), c.files) << c.root_name;
    EXPECT_EQ(sm->manifest.dirs, c.dirs) << c.root_name;
    EXPECT_EQ(sm->manifest.total_bytes, c.total) << c.root_name;
    ASSERT_EQ(sm->sources.size(), c.files.size());
  }
  auto two = manifest::build({root_ / "y/one.txt", root_ / "folder"});
  ASSERT_TRUE(two);
  EXPECT_THAT(two->sources, ElementsAre(root_ / "y/one.txt", root_ / "folder/inside.txt"));
}

// Links found during the walk are skipped whatever they point to: a file, a folder, nothing, or
// the folder being walked. Following the last one would not end, and following the first would
// pull in data from outside the dropped folder.
TEST_F(ManifestBuild, LinksInsideAFolderAreLeftOut) {
  file("outside.txt", "secret");
  dir("outside-dir");
  file("outside-dir/also.txt");
  file("shared/real.txt", "r");
  fs::create_symlink(root_ / "outside.txt", root_ / "shared/to-file");
  fs::create_symlink(root_ / "outside-dir", root_ / "shared/to-dir");
  fs::create_symlink(root_ / "missing", root_ / "shared/dangling");
  fs::create_symlink(root_ / "shared", root_ / "shared/to-self");

  auto sm = manifest::build({root_ / "shared"});
  ASSERT_TRUE(sm) << sm.error().chain();
  EXPECT_THAT(paths_of(sm->manifest), ElementsAre("shared/real.txt"));
  EXPECT_THAT(sm->manifest.dirs, ElementsAre("shared"));
  // Only the one byte of real.txt counts; the linked file would add its 6.
  EXPECT_EQ(sm->manifest.total_bytes, 1u);
}

// A link dropped by the user is treated differently from one met inside a folder: it is resolved
// first, and name, paths and sources all come from the target.
TEST_F(ManifestBuild, ADroppedLinkIsOfferedUnderItsTargetsName) {
  file("real.txt", "abc");
  file("album/pic.png", "p");
  fs::create_symlink(root_ / "real.txt", root_ / "alias");
  // The target is relative and is resolved against the folder holding the link, not the working
  // directory.
  fs::create_symlink("album", root_ / "album-link");

  auto f = manifest::build({root_ / "alias"});
  ASSERT_TRUE(f) << f.error().chain();
  EXPECT_EQ(f->manifest.root_name, "real.txt");
  EXPECT_THAT(paths_of(f->manifest), ElementsAre("real.txt"));
  EXPECT_THAT(f->sources, ElementsAre(root_ / "real.txt"));

  auto d = manifest::build({root_ / "album-link"});
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(d->manifest.root_name, "album");
  EXPECT_THAT(d->manifest.dirs, ElementsAre("album"));
  EXPECT_THAT(paths_of(d->manifest), ElementsAre("album/pic.png"));
  EXPECT_THAT(d->sources, ElementsAre(root_ / "album/pic.png"));
}

// When a path cannot be resolved there is no real location to report, so the message repeats what
// was given, and the system's reason is kept as the root cause.
TEST_F(ManifestBuild, PathsThatCannotBeResolvedAreNamedAsGiven) {
  file("plain.txt");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  struct Case {
    const char* what;
    fs::path given;
    std::string cause;
  };
  const Case cases[] = {
      {"missing", root_ / "no-such-file", "No such file or directory"},
      {"dangling link", root_ / "dangling", "No such file or directory"},
      {"below a file", root_ / "plain.txt" / "x", "Not a directory"},
      {"not UTF-8", root_ / "caf\xE9", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // A good item goes first to show that one bad item fails the whole build instead of being
    // dropped from it.
    auto sm = manifest::build({root_ / "plain.txt", c.given});
    ASSERT_FALSE(sm) << c.what;
    const std::string shown = fs::path(c.given).string();
    // The byte E9 cannot appear in a message as it is, so this case expects the replacement
    // character where the others expect the path unchanged.
    if (std::string_view(c.what) == "not UTF-8") {
      EXPECT_EQ(sm.error().message(), (root_ / "caf").string() + kReplacement + " not found");
    } else {
      EXPECT_EQ(sm.error().message(), shown + " not found") << c.what;
    }
    EXPECT_EQ(sm.error().root_cause(), c.cause) << c.what;
  }
}

// The message must keep the relative form and not prefix the working directory.
TEST_F(ManifestBuild, ARelativePathIsNamedAsGivenToo) {
  auto sm = manifest::build({fs::path("surely/not/here.txt")});
  ASSERT_FALSE(sm);
  EXPECT_EQ(sm.error().message(), "surely/not/here.txt not found");
}

TEST_F(ManifestBuild, NothingToSendAndThingsThatAreNeitherFileNorFolder) {
  auto none = manifest::build({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing to send");

  ASSERT_EQ(::mkfifo((root_ / "queue").c_str(), 0600), 0);
  // Through the link the message names the pipe, because the path was resolved before its type was
  // looked at. A path that cannot be resolved is named as given instead.
  fs::create_symlink(root_ / "queue", root_ / "queue-link");
  file("ok.txt");
  struct Case {
    fs::path given;
    std::string shown;  // the resolved path
  };
  const Case cases[] = {
      {root_ / "queue", (root_ / "queue").string()},
      {root_ / "queue-link", (root_ / "queue").string()},
      {"/dev/null", "/dev/null"},
  };
  for (const auto& c : cases) {
    auto sm = manifest::build({root_ / "ok.txt", c.given});
    ASSERT_FALSE(sm) << c.shown;
    EXPECT_EQ(sm.error().message(), c.shown + " is neither a file nor a directory");
  }
}

// An empty file is still an entry of its own, both when dropped directly and when found in a
// folder; a total of 0 bytes is no reason to refuse.
TEST_F(ManifestBuild, ZeroLengthFilesAreOffered) {
  file("empty.bin", "");
  file("box/empty.bin", "");
  auto sm = manifest::build({root_ / "empty.bin", root_ / "box"});
  ASSERT_TRUE(sm) << sm.error().chain();
  EXPECT_THAT(paths_of(sm->manifest), ElementsAre("empty.bin", "box/empty.bin"));
  EXPECT_EQ(sm->manifest.files[0].size, 0u);
  EXPECT_EQ(sm->manifest.files[1].size, 0u);
  EXPECT_EQ(sm->manifest.total_bytes, 0u);
}

// The manifest text loses information: E9 becomes one U+FFFD, and FF FE become two. The sources
// must therefore keep the raw bytes, since the shown name can no longer open the file.
TEST_F(ManifestBuild, NamesThatAreNotUtf8AreShownWithReplacementsButReadFromTheirRealPaths) {
  const std::string raw_file = "caf\xE9.txt";
  const std::string raw_dir = "d\xFF\xFE";
  file(raw_file, "x");
  file(fs::path(raw_dir) / raw_file, "yy");

  auto single = manifest::build({root_ / raw_file});
  ASSERT_TRUE(single) << single.error().chain();
  EXPECT_EQ(single->manifest.root_name, "caf" + kReplacement + ".txt");
  EXPECT_THAT(paths_of(single->manifest), ElementsAre("caf" + kReplacement + ".txt"));
  EXPECT_THAT(single->sources, ElementsAre(root_ / raw_file));

  auto folder = manifest::build({root_ / raw_dir});
  ASSERT_TRUE(folder) << folder.error().chain();
  const std::string shown_dir = "d" + kReplacement + kReplacement;
  EXPECT_EQ(folder->manifest.root_name, shown_dir);
  EXPECT_THAT(folder->manifest.dirs, ElementsAre(shown_dir));
  EXPECT_THAT(paths_of(folder->manifest), ElementsAre(shown_dir + "/caf" + kReplacement + ".txt"));
  EXPECT_THAT(folder->sources, ElementsAre(root_ / raw_dir / raw_file));
  EXPECT_TRUE(validate_manifest(folder->manifest));
}

TEST_F(ManifestBuild, ModificationTimesAreWholeSecondsFrom1970) {
  // An empty mtime stands for a moment before 1970, which the unsigned field cannot hold. The
  // epoch itself is a valid 0.
  struct Case {
    const char* what;
    std::int64_t sec;
    long nsec;
    std::optional<std::uint64_t> mtime;
  };
  // Second -1 plus 500000000 nanoseconds is half a second before the epoch. Rounding that towards
  // zero would give 0, so the sign has to be judged before the fraction is dropped. After the
  // epoch the fraction is simply cut: 999999999 nanoseconds do not add a second.
  const Case cases[] = {
      {"recent", 1700000000, 0, 1700000000},
      {"fraction cut off", 1700000000, 999999999, 1700000000},
      {"the epoch", 0, 0, 0},
      {"one second before", -1, 0, std::nullopt},
      {"half a second before", -1, 500000000, std::nullopt},
      {"long before", -86400LL * 365 * 30, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = file("timed.txt");
    // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
    // time under test.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.sec), c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << c.what;
    // A dropped file and a file met during a walk are both built, so that the two ways of adding
    // an entry have to agree on the time.
    auto alone = manifest::build({p});
    auto inside = manifest::build({root_});
    ASSERT_TRUE(alone && inside) << c.what;
    EXPECT_EQ(alone->manifest.files.at(0).mtime, c.mtime) << c.what;
    ASSERT_EQ(inside->manifest.files.size(), 1u);
    EXPECT_EQ(inside->manifest.files[0].mtime, c.mtime) << c.what;
  }
}

// A plain recursive walk without any limit on open folders, to compare against.
void reference_walk(const fs::path& abs, const std::string& rel, std::vector<std::string>& dirs,
                    std::vector<std::string>& files) {
  // A folder is recorded before its entries are read, which gives the order expected of build():
  // parent first, then contents.
  dirs.push_back(rel);
  DIR* d = ::opendir(abs.c_str());
  ASSERT_NE(d, nullptr) << abs;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) {
      // Descending in the middle of reading keeps one folder open per level, so this walk has to
      // run before the descriptor limit is lowered.
      reference_walk(abs / n, rel + "/" + n, dirs, files);
    } else if (e->d_type == DT_REG) {
      files.push_back(rel + "/" + n);
    }
  }
  ::closedir(d);
}

// Lowers the descriptor limit so that exactly `n` more can be opened; restores it when done.
class DescriptorBudget {
 public:
  // Walks up the descriptor numbers until n unused ones were seen and sets the limit just above
  // the last. With 0 to 4 open and n = 10, the unused ones are 5 to 14 and the limit becomes 15.
  // Gaps among the open descriptors are counted too, so the budget stays exact.
  explicit DescriptorBudget(int n) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int fd = 0;
    for (int free_seen = 0; free_seen < n; ++fd) {
      // fcntl fails with EBADF exactly when the number is not an open descriptor.
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++free_seen;
    }
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(fd);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Only the soft limit was lowered, so raising it again needs no special rights.
  ~DescriptorBudget() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST_F(ManifestBuild, DeepTreesKeepAtMostTenFoldersOpenAndTheSystemsOrder) {
  // Forty levels, each with files and an empty folder on both sides of the way down, so that
  // folders left open, and folders read ahead and closed, are both walked further.
  fs::path rel = "deep";
  for (int level = 0; level < 40; ++level) {
    // The size equals the level, from 0 to 39 bytes.
    file(rel / ("first-" + std::to_string(level)), std::string(level, 'x'));
    dir(rel / ("empty-" + std::to_string(level)));
    file(rel / ("last-" + std::to_string(level)), "z");
    rel /= "level-" + std::to_string(level);
  }
  file(rel / "bottom.txt", "bottom");
  // The expected order is taken from the system itself before the limit drops. It can be compared
  // exactly because the tree does not change between the two walks.
  std::vector<std::string> want_dirs, want_files;
  reference_walk(root_ / "deep", "deep", want_dirs, want_files);

  // Declared outside the block so that the result outlives the budget. The checks below then run
  // with the normal limit, as they may need descriptors themselves.
  Result<SourceManifest> sm = base::fail("not run");
  {
    // Ten descriptors for a tree of 41 nested folders: a walk that kept each level open would run
    // out on the way down.
    DescriptorBudget budget(10);
    ASSERT_TRUE(budget.ok());
    sm = manifest::build({root_ / "deep"});
  }
  ASSERT_TRUE(sm) << sm.error().chain();
  EXPECT_EQ(sm->manifest.dirs, want_dirs);
  EXPECT_EQ(paths_of(sm->manifest), want_files);
  expect_sources_match(*sm, root_);

  // The same budget less one is not enough, so the walk above really went to its limit.
  DescriptorBudget tighter(9);
  ASSERT_TRUE(tighter.ok());
  auto short_of_one = manifest::build({root_ / "deep"});
  ASSERT_FALSE(short_of_one);
  EXPECT_THAT(short_of_one.error().message(), HasSubstr("Too many open files"));
}

// Runs `body` in a child process and hands back what it returned.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child hands over its text and leaves through _exit, so it does not run the exit handlers
    // or flush the buffered output copied from the parent.
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until the child's end is closed, and does so before waiting for it: a child blocked on a
  // full pipe would otherwise never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A folder that cannot be read must not be left out silently, because the receiver would then get
// an incomplete tree without notice.
TEST_F(ManifestBuild, AnUnreadableFolderFailsTheWholeBuild) {
  file("open/fine.txt");
  file("open/locked/hidden.txt");
  file("sealed/x.txt");
  // mkdtemp makes the root private to its owner, so it has to be opened up before another user can
  // reach the folders inside.
  fs::permissions(root_, fs::perms::all);
  for (const char* d : {"open", "open/locked", "sealed"}) {
    fs::permissions(root_ / d, fs::perms::all);
  }
  // Locked last, since the files inside had to be created first. TearDown restores the permissions
  // before removal.
  fs::permissions(root_ / "open/locked", fs::perms::none);
  fs::permissions(root_ / "sealed", fs::perms::none);
  struct Case {
    fs::path given;
    // The message names the folder that could not be read, which for the first case lies below the
    // one given.
    fs::path named;
  };
  const Case cases[] = {
      {root_ / "open", root_ / "open/locked"},
      {root_ / "sealed", root_ / "sealed"},
  };
  for (const auto& c : cases) {
    // Root reads every folder whatever its mode, so the walk runs as an ordinary user.
    const std::string got = in_child([&] {
      if (::geteuid() == 0) {
        // The group goes first: once the user is given up, the process no longer has the right to
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("skip");
        // A parent of the temporary folder may still be closed to the new user. That would fail
        // for another reason, so the test is skipped instead.
        if (::access(root_.c_str(), X_OK) != 0) return std::string("skip");
      }
      auto sm = manifest::build({c.given});
      return sm ? std::string("built") : sm.error().message();
    });
    if (got == "skip") GTEST_SKIP() << "the temporary folder is out of an ordinary user's reach";
    EXPECT_EQ(got, c.named.string() + ": Permission denied");
  }
}

TEST_F(ManifestBuild, AFolderMountedInsideItselfIsReportedAsALoop) {
  file("top/a.txt");
  dir("top/inner/loop");
  const std::string got = in_child([&] {
    // A mount namespace of its own makes the mount below vanish with the child. Without the rights
    // for it, the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip");
    // Mounts may be shared between namespaces, in which case the one below would show up in the
    // parent as well. Making the whole tree private prevents that.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("skip");
    }
    // A bind mount shows the same folder again at a second path. It is a real folder and no link,
    // so leaving out links does not stop the walk from going round; the repeated folder has to be
    // recognised as such.
    if (::mount((root_ / "top").c_str(), (root_ / "top/inner/loop").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      return std::string("skip");
    }
    auto sm = manifest::build({root_ / "top"});
    return sm ? std::string("built") : sm.error().message();
  });
  if (got == "skip") GTEST_SKIP() << "needs permission to make a mount namespace";
  EXPECT_EQ(got, "file system loop found: " + (root_ / "top/inner/loop").string() +
                     " is the same folder as " + (root_ / "top").string());
}

// The paths are judged as text alone, with Windows rules applied on each system: a path refused
// for its backslash or drive letter would be an ordinary name on Linux.
TEST(IsSafeRelative, AcceptsPathsThatStayInsideAndRejectsTheRest) {
  struct Case {
    std::string path;
    bool safe;
  };
  // A colon in second place reads as a drive, so "a:b" and "1:/y" are refused, while "ab:c" is a
  // plain name. Dots matter only as a whole component: "..." and "..c" pass, "." and ".." do not.
  // Empty components, as in "a//b" or a trailing slash, are refused too. The NUL cases pass their
  // length, because otherwise the text would end at the NUL.
  const Case cases[] = {
      {"a", true},
      {"a/b", true},
      {"a.b/..c", true},
      {"...", true},
      {"a/.../b", true},
      {".hidden", true},
      {"..a/b..", true},
      {"ab:c", true},
      {"ab:", true},
      {"caf\xEF\xBF\xBD/x", true},
      {"", false},
      {"../x", false},
      {"..", false},
      {".", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/..", false},
      {"a//b", false},
      {"a/", false},
      {"/etc", false},
      {"/", false},
      {"\\server\\share", false},
      {"\\", false},
      {"C:x", false},
      {"C:", false},
      {"a:b", false},
      {"1:/y", false},
      {"a\\..\\b", false},
      {"a\\\\b", false},
      {"a\\", false},
      {"a/b\\", false},
      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
      {std::string("ab\0", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_relative(c.path), c.safe) << '"' << c.path << '"';
  }
}

// Files are checked in order, then folders, and the first path that fails is the one named.
// Emptiness means neither files nor folders, so either list alone is enough.
TEST(ValidateManifest, NamesTheFirstUnsafePathOrAnEmptyTransfer) {
  const auto m = [](std::vector<std::string> files, std::vector<std::string> dirs) {
    Manifest out;
    out.root_name = "root";
    for (auto& f : files) out.files.push_back(FileEntry{std::move(f), 1, std::nullopt});
    out.dirs = std::move(dirs);
    return out;
  };
  struct Case {
    const char* what;
    Manifest manifest;
    // No value means that validation is expected to pass.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"files and folders", m({"t/a", "t/s/b"}, {"t", "t/s"}), std::nullopt},
      {"folders only", m({}, {"t"}), std::nullopt},
      {"files only", m({"a"}, {}), std::nullopt},
      {"nothing", m({}, {}), "empty transfer"},
      {"unsafe file", m({"ok", "../x"}, {"t"}), "unsafe path in manifest: ../x"},
      {"unsafe folder", m({"ok"}, {"t", "/etc"}), "unsafe path in manifest: /etc"},
      {"first unsafe file wins", m({"a//b", "../x"}, {}), "unsafe path in manifest: a//b"},
      {"files are checked before folders", m({"ok", "C:x"}, {".."}),
       "unsafe path in manifest: C:x"},
      {"empty path", m({""}, {}), "unsafe path in manifest: "},
  };
  for (const auto& c : cases) {
    auto r = validate_manifest(c.manifest);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), *c.error) << c.what;
    }
  }
}

// Gives a name for showing a path without looking at the disk. A trailing slash or "." is passed
// over, but ".." is not worked out: "/home/.." gives "untitled", not a name from further up.
TEST(FileNameOf, TakesTheLastNormalComponent) {
  struct Case {
    fs::path path;
    std::string name;
  };
  const Case cases[] = {
      {"/home/u/photo.jpg", "photo.jpg"},
      {"photo.jpg", "photo.jpg"},
      {"/home/u/trip/", "trip"},
      {"/home/u/trip/.", "trip"},
      {"/home/u/.hidden", ".hidden"},
      {"/home/u/...", "..."},
      {"/home/u/caf\xE9", "caf" + kReplacement},
      {"/", "untitled"},
      {"//", "untitled"},
      {"", "untitled"},
      {".", "untitled"},
      {"..", "untitled"},
      {"/home/..", "untitled"},
      {"a/../", "untitled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
  }
}

// Takes one component at a time. Root and dot components come back as they are, so refusing them
// is left to the path check, and valid UTF-8 is not altered.
TEST(RelToString, KeepsSpecialComponentsAndReplacesBadBytes) {
  struct Case {
    fs::path component;
    std::string text;
  };
  const Case cases[] = {
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"name.txt", "name.txt"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad\xFF", "bad" + kReplacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest::rel_to_string(c.component), c.text) << c.component;
  }
}

}  // namespace
}  // namespace zolva::core
