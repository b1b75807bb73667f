/*
 * Checks how a 32-byte secret key is read from identity.key in a data folder, or created there on
 * the first start. Most tests write some file text into a temporary folder, call
 * Identity::load_or_create, and then compare both the result and the bytes left on disk. A
 * published seed with its public key anchors the reading cases, so a wrongly parsed key shows up
 * as a different public key. A key file that already exists has to stay as it was, whether or not
 * it could be read.
 */
#include "zolva/core/identity.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace zolva::core {
namespace {

namespace fs = std::filesystem;

// The first test vector of RFC 8032: an Ed25519 seed and its public key.
constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Gives each test its own empty folder and removes it afterwards. Passing root_ to load_or_create
// makes it use key_path().
class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string, and root_ may be set
    // only after the call.
    std::string tmpl = (fs::temp_directory_path() / "zolva-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a folder that resists removal does not fail
    // the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path key_path() const { return root_ / "identity.key"; }

  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Text from an earlier case is replaced.
  void write_key_file(const std::string& text) const {
    std::ofstream(key_path(), std::ios::binary) << text;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The iterator also lists names starting with a dot, so a leftover temporary file would be seen
  // whatever it is called.
  std::set<std::string> names_in(const fs::path& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path root_;
};

TEST_F(IdentityFile, FirstStartCreatesFoldersAndAPrivateKeyFileThatLaterStartsRead) {
  // None of the three levels exists yet, so the parents have to be created too.
  const fs::path dir = root_ / "data" / "com.example" / "nested";
  auto first = Identity::load_or_create(dir);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->path, dir / "identity.key");

  const std::string text = read(dir / "identity.key");
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

  struct stat st{};
  ASSERT_EQ(::stat((dir / "identity.key").c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits in the comparison. The result must be
  // read and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the key is left behind by the way it is written.
  EXPECT_EQ(names_in(dir), std::set<std::string>{"identity.key"});

  // The second start has to take the reading path: the same key comes back and the file text is
  // unchanged.
  auto second = Identity::load_or_create(dir);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->secret_key, first->secret_key);
  EXPECT_EQ(second->public_key_hex(), first->public_key_hex());
  EXPECT_EQ(read(dir / "identity.key"), text);
}

TEST_F(IdentityFile, EveryNewKeyIsFresh) {
  auto a = Identity::load_or_create(root_ / "a");
  auto b = Identity::load_or_create(root_ / "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret_key, b->secret_key);
  EXPECT_NE(a->secret_key, (std::array<std::uint8_t, 32>{}));
}

TEST_F(IdentityFile, PublicKeyIsTheEd25519KeyOfTheSeed) {
  write_key_file(std::string(kSeedHex));
  auto id = Identity::load_or_create(root_);
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_EQ(id->public_key_hex(), kPublicHex);
  // The first and last bytes match the ends of kPublicHex, d7 and 1a, which pins that the raw key
  // and its hex text run in the same order.
  EXPECT_EQ(id->public_key()[0], 0xd7);
  EXPECT_EQ(id->public_key()[31], 0x1a);
}

TEST_F(IdentityFile, ReadsKeysWithSurroundingWhiteSpaceOrUpperCaseWithoutRewritingThem) {
  const std::string key(kSeedHex);
  std::string upper = key;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string text;
  };
  // White space is meant in the Unicode sense: C2 A0 is a no-break space and E3 80 80 an
  // ideographic one. Trimming has to go by whole characters, as a byte-wise isspace would leave
  // these in place.
  const Case cases[] = {
      {"line end", key + "\n"},
      {"Windows line end", key + "\r\n"},
      {"spaces around", "  " + key + "   "},
      {"tabs and form feed", "\t" + key + "\f\v"},
      {"upper case", upper},
      {"mixed case", upper.substr(0, 32) + key.substr(32)},
      {"no-break space and next line", "\xC2\xA0" + key + "\xC2\x85"},
      {"ideographic space", "\xE3\x80\x80" + key + "\xE3\x80\x80"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8A" + key},
      {"line and paragraph separators", key + "\xE2\x80\xA8\xE2\x80\xA9"},
      {"narrow no-break, medium math and ogham spaces",
       "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80" + key},
  };
  for (const auto& c : cases) {
    write_key_file(c.text);
    auto id = Identity::load_or_create(root_);
    ASSERT_TRUE(id) << c.what << ": " << id.error().chain();
    EXPECT_EQ(id->public_key_hex(), kPublicHex) << c.what;
    EXPECT_EQ(read(key_path()), c.text) << c.what;
  }
}

TEST_F(IdentityFile, ReportsBadKeyFilesAndLeavesThemAsTheyAre) {
  const std::string key(kSeedHex);
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // The messages show the order of checks. Text that is not UTF-8 is reported first, even at a
  // wrong length; then the trimmed length must be 64 bytes; digits come last. 62 digits plus a
  // two-byte character make 64 bytes, so that case passes the length check and fails on the digit.
  // The mid-pair case puts such a character across two digit pairs, where cutting the text into
  // pairs would split it.
  const Case cases[] = {
      {"empty file", "", "identity.key is malformed"},
      {"only white space", " \n\t", "identity.key is malformed"},
      {"63 characters", key.substr(0, 63), "identity.key is malformed"},
      {"65 characters", key + "0", "identity.key is malformed"},
      {"63 characters and a line end", key.substr(0, 63) + "\n", "identity.key is malformed"},
      {"two keys", key + "\n" + key, "identity.key is malformed"},
      // A zero-width space is not white space, so it is not trimmed.
      {"zero-width space", key + "\xE2\x80\x8B", "identity.key is malformed"},
      {"a g", "g" + key.substr(1), "invalid digit found in string"},
      {"a sign", key.substr(0, 10) + "+" + key.substr(11), "invalid digit found in string"},
      {"an inner space", key.substr(0, 31) + " " + key.substr(32), "invalid digit found in string"},
      {"a character outside ASCII", key.substr(0, 62) + "\xC3\xA9",
       "invalid digit found in string"},
      {"a character outside ASCII mid-pair", key.substr(0, 1) + "\xC3\xA9" + key.substr(3),
       "invalid digit found in string"},
      {"a Latin-1 byte", key.substr(0, 63) + "\xE9", "stream did not contain valid UTF-8"},
      {"a truncated character", key + "\xE2\x80", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_key_file(c.text);
    auto id = Identity::load_or_create(root_);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().message(), c.message) << c.what;
    EXPECT_EQ(read(key_path()), c.text) << c.what << ": the file must not be repaired";
  }
}

// Through a dangling link the key looks missing, so a new one is tried, and that must stop at the
// existing name instead of replacing the link or writing to its target.
TEST_F(IdentityFile, FileSystemErrorsComeThroughWithoutAddedContext) {
  // A key file that cannot be looked at but exists: creating it must not replace it.
  fs::create_symlink(root_ / "elsewhere", key_path());
  auto dangling = Identity::load_or_create(root_);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().chain(), "File exists");
  EXPECT_TRUE(fs::is_symlink(key_path()));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_EQ(names_in(root_), std::set<std::string>{"identity.key"});

  fs::remove(key_path());
  fs::create_directory(key_path());
  auto folder = Identity::load_or_create(root_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(), "Is a directory");
}

TEST_F(IdentityFile, AFolderThatCannotBeCreatedIsNamed) {
  // A plain file in the middle of the path makes creating the folder fail, whatever rights the
  // test runs with.
  std::ofstream(root_ / "plain") << "x";
  const fs::path dir = root_ / "plain" / "data";
  auto id = Identity::load_or_create(dir);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "creating " + dir.string());
  EXPECT_GT(id.error().messages().size(), 1u) << "the system's error is kept as the cause";
}

TEST_F(IdentityFile, AFailedWriteLeavesNoKeyFileBehind) {
  // Writes past 10 bytes fail with EFBIG, cutting the key short the way a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Once it is
  // ignored, the write fails with EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering just the soft limit lets the old value be restored without special rights.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = Identity::load_or_create(root_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are put back before the first assertion, so a failing one cannot leave them
  // in force for later tests.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "File too large");
  EXPECT_TRUE(names_in(root_).empty()) << "neither a short key file nor a temporary one remains";

  // With nothing left behind, the next start is a first start again and writes the full 64
  // characters.
  auto next = Identity::load_or_create(root_);
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(read(key_path()).size(), 64u);
}

}  // namespace
}  // namespace zolva::core
