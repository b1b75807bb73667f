// The receiver's plan: local names, the resume record, and what is already on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "transfer_fixture.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core::transfer {
namespace {

using test::read_text;
using test::ScratchDir;
using test::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The id is fixed so that the tests can work out the record's file name, and so that a second
// prepare with it counts as the same transfer coming back.
constexpr TransferId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds a manifest whose total is the sum of its file sizes. The root name and the sum are read
// from the arguments first, because both vectors are moved into the manifest at the end.
Manifest manifest_of(std::vector<FileEntry> files, std::vector<std::string> dirs = {}) {
  Manifest m;
  m.root_name = files.empty() ? (dirs.empty() ? "x" : dirs.front()) : files.front().path;
  for (const auto& f : files) m.total_bytes += f.size;
  m.files = std::move(files);
  m.dirs = std::move(dirs);
  return m;
}

TEST(UniqueName, PicksTheFirstFreeNumberedName) {
  ScratchDir dir;
  write_file(dir / "report.pdf", "x");
  write_file(dir / "archive.tar.gz", "x");
  write_file(dir / ".hidden", "x");
  fs::create_directories(dir / "notes.old");
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "photos (2)");
  write_file(dir / "a", "x");
  // The link's target does not exist, so a check that follows links, as fs::exists does, would
  // call this name free.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  write_file(dir / "taken", "x");

  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string want;
  } cases[] = {
      {"free.txt", {}, "free.txt"},
      {"report.pdf", {}, "report (2).pdf"},
      {"archive.tar.gz", {}, "archive.tar (2).gz"},
      {".hidden", {}, ".hidden (2)"},
      {"notes.old", {}, "notes.old (2)"},  // a folder keeps its dot
      {"photos", {}, "photos (3)"},
      {"a", {"a (2)"}, "a (3)"},          // another name of the same offer
      {"dangling", {}, "dangling (2)"},   // a link to nothing is not a free name
      {"taken", {"taken (2)", "taken (3)"}, "taken (4)"},
      // The partial folder is ours even before it exists.
      {std::string(partial_dir_name), {}, std::string(partial_dir_name) + " (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unique_name(dir.path(), c.name, c.taken), c.want) << c.name;
  }
}

// Resolving is tested as pure path work, and /dl is not created. The rename of "a" must not touch
// "other/a/b", and the one of "photos" must not touch "x/photos/z", since only the top-level name
// was chosen against the disk.
TEST(PlanResolve, MapsTheFirstComponentOnly) {
  const std::map<std::string, std::string> rename{{"photos", "photos (2)"}, {"a", "a (3)"}};
  const fs::path dest = "/dl";
  struct Case {
    std::string path;
    fs::path want;
  } cases[] = {
      {"photos/x.jpg", "/dl/photos (2)/x.jpg"},
      {"photos", "/dl/photos (2)"},
      {"photos/sub/deeper/y", "/dl/photos (2)/sub/deeper/y"},
      {"Photos/x.jpg", "/dl/Photos/x.jpg"},  // exact, case-sensitive match
      {"other/a/b", "/dl/other/a/b"},
      {"x/photos/z", "/dl/x/photos/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plan::resolve(dest, rename, c.path), c.want) << c.path;
}

// The text is compared whole, so spacing and key order count as part of the format. The indices
// are inserted as 4, 0, 1 and must come out as 0, 1, 4.
TEST(SidecarRecord, CompactJsonWithKeysInOrderAndStrictReading) {
  Sidecar s;
  s.rename = {{"photos", "photos (2)"}};
  s.complete = {4, 0, 1};
  s.total_files = 7;
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, in "photos (2)", which would end a plain raw string too early.
  const std::string want = R"j({"rename":{"photos":"photos (2)"},"complete":[0,1,4],"total_files":7})j";
  EXPECT_EQ(sidecar_json(s), want);
  EXPECT_EQ(parse_sidecar(sidecar_json(s)), s);

  const std::string valid = sidecar_json(s);
  // Reading is all or nothing: a missing key, a wrong type or an index out of range makes the
  // whole record unreadable. Indices are 32-bit and unsigned, so -1 and 4294967296, one past the
  // largest value, are both refused.
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {valid, true},
      {R"({"total_files":1,"complete":[],"rename":{}})", true},  // any key order
      {valid.substr(0, valid.size() / 2), false},                  // cut off in the middle
      {R"({"rename":{},"complete":[]})", false},
      {R"({"rename":{},"total_files":1})", false},
      {R"({"complete":[],"total_files":1})", false},
      {R"({"rename":[],"complete":[],"total_files":1})", false},
      {R"({"rename":{"a":1},"complete":[],"total_files":1})", false},
      {R"({"rename":{},"complete":[-1],"total_files":1})", false},
      {R"({"rename":{},"complete":[4294967296],"total_files":1})", false},
      {R"({"rename":{},"complete":["1"],"total_files":1})", false},
      {R"({"rename":{},"complete":[],"total_files":"1"})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sidecar(c.text).has_value(), c.readable) << c.text;
}

TEST(SidecarRecord, WriteReplacesTheRecordWholeAndLeavesNoTemporary) {
  ScratchDir dir;
  const auto path = dir / ".zolva-partial/abc.json";
  Sidecar s;
  s.total_files = 3;
  for (std::uint32_t i = 0; i < 3; ++i) {
    s.complete.insert(i);
    // The first round also shows that the write makes the .zolva-partial folder itself; the later
    // rounds replace a record that is already there.
    ASSERT_TRUE(write_sidecar(path, s));
    EXPECT_EQ(parse_sidecar(read_text(path)), s);
  }
  // Lists the whole folder, so a temporary file left by any of the three writes would show up as
  // an extra name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"abc.json"});

  // A folder where the record's folder should be cannot hold it: reported, not thrown.
  write_file(dir / "blocked", "file");
  EXPECT_FALSE(write_sidecar(dir / "blocked/x.json", s));
}

// The refusal names the path of the file that is in the way, not the entry below it: file "t/a"
// with folder "t/a/b" reports "t/a". A folder listed together with its own files and subfolders is
// no conflict.
TEST(ManifestPaths, TwoEntriesOnOneLocalFileAreRefused) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string conflict;  // empty: accepted
  } cases[] = {
      {{"x.txt", "y.txt"}, {}, ""},
      {{"t/a", "t/b"}, {"t", "t/sub"}, ""},
      {{"x.txt", "x.txt"}, {}, "x.txt"},        // a/x.txt and b/x.txt dropped together
      {{"t/a", "t/a"}, {"t"}, "t/a"},
      {{"t"}, {"t"}, "t"},                      // a file and a folder of one name
      {{"t", "t/a"}, {}, "t"},                  // a file that is another's folder
      {{"t/a"}, {"t/a/b"}, "t/a"},
  };
  for (const auto& c : cases) {
    Manifest m;
    // Only paths matter here. The manifest's total is left unset although the files have sizes,
    // and the cases without a conflict still pass.
    for (const auto& f : c.files) m.files.push_back(FileEntry{f, 1, std::nullopt});
    m.dirs = c.dirs;
    auto r = check_distinct_paths(m);
    if (c.conflict.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.conflict;
      EXPECT_EQ(r.error().message(), "conflicting paths in manifest: " + c.conflict);
    }
  }
}

// Runs the plan's coroutines on the fixture's runtime. The plans that prepare makes share kId, so
// calling it twice on one folder plays a transfer that reconnects.
class PlanTest : public test::RuntimeTest {
 protected:
  // Throws when there is no plan, because the ASSERT macros of GoogleTest cannot be used in a
  // function that returns a value and the caller would otherwise go on with nothing.
  std::shared_ptr<Plan> prepare(const fs::path& dest, const Manifest& m) {
    auto plan = run(prepare_plan(rt, dest, kId, m));
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().chain());
    if (!plan) throw std::runtime_error("prepare failed");
    return *plan;
  }
  // Spells out where the record is expected, the hex form of the id inside the partial folder, so
  // that tests can read, damage or plant it without asking the plan.
  fs::path record(const fs::path& dest) { return dest / ".zolva-partial" / (util::hex16(kId) + ".json"); }
};

// The existing photos folder sends the whole tree to "photos (2)". The new name has to come from
// the record the second time, since picking afresh would find "photos (2)" taken and go on to
// "photos (3)".
TEST_F(PlanTest, ExistingTopLevelNamesAreRenamedAndTheRecordIsReused) {
  ScratchDir dir;
  fs::create_directories(dir / "photos");
  write_file(dir / "photos/old.jpg", "keep me");
  const auto m = manifest_of({{"photos/new.jpg", 3, std::nullopt}, {"photos/sub/x", 1, std::nullopt}},
                             {"photos", "photos/sub", "photos/empty"});

  auto plan = prepare(dir.path(), m);
  EXPECT_EQ(plan->local_path("photos/new.jpg"), dir / "photos (2)/new.jpg");
  EXPECT_TRUE(fs::is_directory(dir / "photos (2)/empty"));  // folders, empty ones too
  EXPECT_TRUE(fs::is_directory(dir / "photos (2)/sub"));
  // total_files is 2 because folders are not counted, though the manifest lists three of them.
  const std::string want = R"j({"rename":{"photos":"photos (2)"},"complete":[],"total_files":2})j";
  EXPECT_EQ(read_text(record(dir.path())), want);
  EXPECT_EQ(read_text(dir / "photos/old.jpg"), "keep me");

  // A later connection of the same transfer writes to photos (2) again, although it exists now.
  auto again = prepare(dir.path(), m);
  EXPECT_EQ(again->local_path("photos/new.jpg"), dir / "photos (2)/new.jpg");
}

// The name "a" is taken on disk and the next candidate, "a (2)", belongs to another file of the
// same offer, so "a" moves on to "a (3)". The file offered as "a (2)" keeps its name, whichever of
// the two is handled first.
TEST_F(PlanTest, NamesOfOneOfferNeverShareALocalName) {
  ScratchDir dir;
  write_file(dir / "a", "existing");
  const auto m = manifest_of({{"a", 1, std::nullopt}, {"a (2)", 1, std::nullopt}});
  auto plan = prepare(dir.path(), m);
  EXPECT_EQ(plan->local_path("a"), dir / "a (3)");
  EXPECT_EQ(plan->local_path("a (2)"), dir / "a (2)");
}

// With half its text gone the record cannot be parsed, so the plan no longer knows that f.txt was
// its own. It treats the file as somebody else's, picks "f (2).txt", and writes a new record that
// can be read again.
TEST_F(PlanTest, ADamagedRecordGivesAFreshPlan) {
  ScratchDir dir;
  const auto m = manifest_of({{"f.txt", 4, std::nullopt}});
  auto first = prepare(dir.path(), m);
  EXPECT_EQ(first->local_path("f.txt"), dir / "f.txt");
  write_file(dir / "f.txt", "data");
  const auto text = read_text(record(dir.path()));
  write_file(record(dir.path()), text.substr(0, text.size() / 2));

  auto second = prepare(dir.path(), m);
  EXPECT_EQ(second->local_path("f.txt"), dir / "f (2).txt");  // fresh names against what is there
  EXPECT_EQ(read_text(dir / "f.txt"), "data");
  EXPECT_TRUE(parse_sidecar(read_text(record(dir.path()))));
}

// A folder cannot be made below a regular file. The failure comes back as an error that names the
// folder, not as an exception.
TEST_F(PlanTest, ADestinationThatCannotBeMadeFails) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  auto plan = run(prepare_plan(rt, dir / "file/sub", kId, manifest_of({{"f", 1, std::nullopt}})));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "creating " + (dir / "file/sub").string());
}

// The entries come in manifest order, each with the index, the offset to go on from and whether
// the file is complete.
TEST_F(PlanTest, ResumeEntriesFollowTheRecordAndTheLengthsOnDisk) {
  ScratchDir dir;
  const auto m = manifest_of({{"done", 5, std::nullopt},
                              {"partial", 10, std::nullopt},
                              {"longer", 3, std::nullopt},
                              {"missing", 7, std::nullopt},
                              {"folder", 2, std::nullopt},
                              {"exact", 4, std::nullopt}});
  auto plan = prepare(dir.path(), m);
  // File 0 is committed without writing its five bytes. The expected entry still says 5 and
  // complete, so for a recorded file the record counts and not the length on disk.
  ASSERT_TRUE(run(plan->commit_complete(0)));
  write_file(dir / "partial", "abcd");
  write_file(dir / "longer", "too long");
  fs::remove(dir / "folder");  // the plan claimed it as an empty file
  fs::create_directories(dir / "folder");
  write_file(dir / "exact", "full");

  // "partial" goes on from its 4 bytes. "longer" holds 8 bytes where 3 were offered, so it starts
  // again from 0, and so does the name that is now a folder. "exact" has all 4 bytes but stays
  // incomplete, because only a commit makes a file complete.
  const std::vector<ResumeEntry> want = {
      {0, 5, true}, {1, 4, false}, {2, 0, false}, {3, 0, false}, {4, 0, false}, {5, 4, false},
  };
  EXPECT_EQ(run(compute_resume(*plan)), want);
  EXPECT_EQ(plan->incomplete(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// Commits may overlap. Each one has to report success, and once they have all returned the record
// on disk must hold all 200 indices, with none lost to a write that started earlier.
TEST_F(PlanTest, ConcurrentCommitsAllLandAndShareWrites) {
  ScratchDir dir;
  std::vector<FileEntry> files;
  constexpr std::uint32_t n = 200;
  for (std::uint32_t i = 0; i < n; ++i) files.push_back({"f" + std::to_string(i), 1, std::nullopt});
  auto plan = prepare(dir.path(), manifest_of(files));

  // The coroutine reaches the captured variables through this lambda object, so the lambda is kept
  // in a named local that outlives the run.
  auto all = [&]() -> asio::awaitable<int> {
    base::TaskGroup<base::Result<void>> group(co_await asio::this_coro::executor);
    for (std::uint32_t i = 0; i < n; ++i) group.spawn(plan->commit_complete(i));
    int good = 0;
    // The group hands out results as tasks finish, and the loop ends when it has none left. The
    // outer value tells whether there was a result, the inner one whether that commit succeeded.
    while (auto r = co_await group.next()) {
      if (*r) {
        ++good;
      } else {
        ADD_FAILURE() << r->error().chain();
      }
    }
    co_return good;
  };
  EXPECT_EQ(run(all()), static_cast<int>(n));
  auto on_disk = parse_sidecar(read_text(record(dir.path())));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->complete.size(), n);
  EXPECT_TRUE(plan->incomplete().empty());
}

// The record's list is kept written out for the leading run of complete files; files that
// complete out of order, and a record read back with gaps, must still give the full list in
// ascending order after every commit.
TEST_F(PlanTest, EveryCommitWritesTheWholeListAscendingWhateverTheOrder) {
  // In the third case the record starts as [1,4] and then reads [1,4,5], [0,1,4,5], [0,1,3,4,5]
  // and finally [0,1,2,3,4,5]. Committing 0 joins the leading run to the 1 that was read back, and
  // 2 closes the last gap.
  struct Case {
    std::string name;
    std::set<std::uint32_t> recorded;  // complete in a record left by an earlier connection
    std::vector<std::uint32_t> commits;
  } cases[] = {
      {"in order", {}, {0, 1, 2, 3, 4, 5}},
      {"out of order", {}, {3, 1, 0, 5, 2, 4}},
      {"after gaps read back", {1, 4}, {5, 0, 3, 2}},
      {"leading run read back", {0, 1, 2}, {4, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<FileEntry> files;
    for (std::uint32_t i = 0; i < 6; ++i) files.push_back({"f" + std::to_string(i), 1, std::nullopt});
    const auto m = manifest_of(files);
    Sidecar expect;
    expect.total_files = 6;
    expect.complete = c.recorded;
    // Cases with nothing recorded start with no record at all, not with an empty one.
    if (!c.recorded.empty()) {
      // The record has to be in place before the plan is prepared, since that is when the earlier
      // connection's files are read back.
      ASSERT_TRUE(write_sidecar(record(dir.path()), expect));
    }
    auto plan = prepare(dir.path(), m);
    for (const auto i : c.commits) {
      ASSERT_TRUE(run(plan->commit_complete(i)));
      expect.complete.insert(i);
      // Compares with a record serialized in one go from the expected set, after each commit, so a
      // wrong order or a missing index is caught at the step that caused it.
      EXPECT_EQ(read_text(record(dir.path())), sidecar_json(expect)) << "after " << i;
    }
  }
}

// A failed write must not be lost on those who share it: a commit that returned success here would
// claim a record that is not on disk.
TEST_F(PlanTest, AFailedRecordWriteReachesEveryWaiterAndTheNextCommitTriesAgain) {
  ScratchDir dir;
  std::vector<FileEntry> files;
  for (std::uint32_t i = 0; i < 50; ++i) files.push_back({"f" + std::to_string(i), 1, std::nullopt});
  auto plan = prepare(dir.path(), manifest_of(files));
  // The record's folder turns into a file: no record can be written there.
  fs::remove_all(dir / ".zolva-partial");
  write_file(dir / ".zolva-partial", "in the way");

  auto all = [&]() -> asio::awaitable<int> {
    base::TaskGroup<base::Result<void>> group(co_await asio::this_coro::executor);
    for (std::uint32_t i = 0; i < 50; ++i) group.spawn(plan->commit_complete(i));
    int failed = 0;
    while (auto r = co_await group.next()) failed += *r ? 0 : 1;
    co_return failed;
  };
  EXPECT_EQ(run(all()), 50);

  fs::remove(dir / ".zolva-partial");
  // Index 0 is committed a second time, which is harmless. The 50 indices from the failed round
  // stayed in the plan's memory, so this one successful write brings all of them to disk.
  ASSERT_TRUE(run(plan->commit_complete(0)));
  auto on_disk = parse_sidecar(read_text(record(dir.path())));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->complete.size(), 50u);  // everything recorded so far is written
}


TEST_F(PlanTest, PlansClaimTheirNamesSoTwoTransfersNeverShareOne) {
  // Both offers are accepted before either has written a byte.
  ScratchDir dir;
  const auto m = manifest_of({{"report.pdf", 4, std::nullopt}, {"photos/x.jpg", 2, std::nullopt}});
  // Flipping the bits of the first byte turns 1 into 254 and gives a second transfer. It calls
  // prepare_plan directly because the fixture's prepare is tied to kId.
  TransferId other = kId;
  other[0] ^= 0xff;
  auto first = prepare(dir.path(), m);
  auto second = run(prepare_plan(rt, dir.path(), other, m));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->local_path("report.pdf"), dir / "report.pdf");
  EXPECT_EQ((*second)->local_path("report.pdf"), dir / "report (2).pdf");
  EXPECT_EQ((*second)->local_path("photos/x.jpg"), dir / "photos (2)/x.jpg");
  // The claim is a real file on disk although no data has arrived, which is what makes the name
  // look taken to the next plan.
  EXPECT_TRUE(fs::is_regular_file(dir / "report (2).pdf"));
}

// A name in the record is not enough to continue a file. Going on with report.pdf would write into
// the user's file, so that name is chosen again, while notes.txt keeps its name and its progress.
TEST_F(PlanTest, AResumeContinuesOnlyFilesThatTheTransferItselfCreated) {
  ScratchDir dir;
  const auto m = manifest_of({{"report.pdf", 100, std::nullopt}, {"notes.txt", 100, std::nullopt}});
  auto plan = prepare(dir.path(), m);
  // Written without removing the claimed file first, unlike report.pdf below, which is removed and
  // made anew and so is no longer the file that the plan created.
  write_file(dir / "notes.txt", "first part of the transfer");
  // Meanwhile the user saves a file of their own at the other planned name.
  fs::remove(dir / "report.pdf");
  write_file(dir / "report.pdf", "the user's own report");
  plan.reset();

  auto again = prepare(dir.path(), m);  // the sender is back
  EXPECT_EQ(again->local_path("report.pdf"), dir / "report (2).pdf");
  EXPECT_EQ(again->local_path("notes.txt"), dir / "notes.txt");
  // The text in notes.txt is 26 bytes long and 100 were offered, so sending goes on from 26. The
  // renamed report starts from 0.
  const std::vector<ResumeEntry> want = {{0, 0, false}, {1, 26, false}};
  EXPECT_EQ(run(compute_resume(*again)), want);
  EXPECT_EQ(read_text(dir / "report.pdf"), "the user's own report");
}

TEST_F(PlanTest, ARecordWhoseNamesLeadElsewhereIsPlannedAfresh) {
  ScratchDir outside;
  const auto m = manifest_of({{"f", 3, std::nullopt}, {"g", 3, std::nullopt}});
  // The planted values include an absolute path, the dot names, names with a separator in them,
  // the partial folder itself, and "g", which would put f on the same local file as the offer's
  // other entry.
  const std::string bad[] = {outside.path().string() + "/f", "..", ".", "a/b", "a\\b", "", ".zolva-partial", "g"};
  for (const auto& value : bad) {
    SCOPED_TRACE(value);
    ScratchDir dir;
    Sidecar planted;
    planted.rename = {{"f", value}};
    planted.complete = {0};
    planted.total_files = 2;
    ASSERT_TRUE(write_sidecar(dir / (".zolva-partial/" + util::hex16(kId) + ".json"), planted));
    auto plan = prepare(dir.path(), m);
    EXPECT_EQ(plan->local_path("f"), dir / "f");
    EXPECT_EQ(plan->local_path("g"), dir / "g");
    // The whole record is dropped, not just the bad name: the planted claim that file 0 is
    // complete goes too, otherwise f would be skipped without ever being received.
    EXPECT_EQ(plan->sidecar(), (Sidecar{{}, {}, 2}));
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The commit that is given a descriptor syncs it before it records the index. If the sync fails,
// the commit fails and the file stays incomplete.
TEST_F(PlanTest, AFileIsRecordedOnlyOnceItsDataIsDurable) {
  ScratchDir dir;
  auto plan = prepare(dir.path(), manifest_of({{"a", 1, std::nullopt}, {"b", 1, std::nullopt}}));
  // A descriptor that cannot be synced stands for a file whose data may not be on disk.
  int fds[2];
  // Syncing a pipe fails on POSIX systems, which gives a reliable sync error without a broken
  // disk.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(run(plan->commit_complete(0, fds[0])));
  // Opened without O_CREAT: the file is already there because the plan claimed its name.
  const int good = ::open((dir / "b").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(good, 0);
  EXPECT_TRUE(run(plan->commit_complete(1, good)));
  EXPECT_EQ(plan->incomplete(), std::vector<std::uint32_t>{0});
  auto record = parse_sidecar(read_text(plan->sidecar_path));
  ASSERT_TRUE(record);
  // Index 0 must not slip in with the later write. A failed sync leaves nothing recorded, unlike a
  // failed record write, after which the indices stay in memory for the next try.
  EXPECT_EQ(record->complete, std::set<std::uint32_t>{1});
}

}  // namespace
}  // namespace zolva::core::transfer
