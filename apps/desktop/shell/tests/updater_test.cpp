// The updater against a local HTTPS feed trusted through a test CA, with packages signed by the
// minisign program (prehashed and legacy signatures).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http_server.hpp"
#include "support.hpp"

namespace zolva::shell::testing {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets its own folder, CA, HTTPS server and key pairs. The usual order is sign, publish,
// then check through an Updater built from config(); the server has to be up before publish or
// config, since both use its address.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
    if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    char t[] = "/tmp/zolva-shell-updater-XXXXXX";
    dir = mkdtemp(t);
    // The CA comes before the server, which is built from the certificate and key in the same
    // folder.
    ASSERT_TRUE(make_test_ca(dir.string()));
    server = std::make_unique<HttpServer>((dir / "server.pem").string(), (dir / "server.key").string());
    // "key" is the pair the updater is configured with; "other" exists to sign a package with a
    // key it does not know. -W leaves the secret key without a password, so signing never stops to
    // ask for one.
    for (const char* k : {"key", "other"}) {
      int status = 0;
      run("cd '" + dir.string() + "' && minisign -G -W -p " + k + ".pub -s " + k + ".sec >/dev/null 2>&1",
          &status);
      ASSERT_EQ(status, 0);
    }
    // The whole public key file is encoded, its comment line included, not just the key line.
    public_key = base64(read_file(dir / "key.pub"));
    // 152 characters are 38 groups of four, so the file held 112 to 114 bytes; a key file of
    // another form stops the setup here.
    ASSERT_EQ(public_key.size(), 152u);
    package = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZOLVA_RESTART_MARKER\"\n";
  }
  void TearDown() override {
    server.reset();
    std::error_code ec;
    // The folder's name is still empty when the setup was skipped before making one.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  static std::string base64(const std::string& text) {
    // Through the coreutils program, to stay independent of the code under test.
    char t[] = "/tmp/zolva-shell-b64-XXXXXX";
    int fd = mkstemp(t);
    ::write(fd, text.data(), text.size());
    ::close(fd);
    // -w0 turns off line wrapping and the final newline, so the output can go into the feed as it
    // is.
    std::string out = run(std::string("base64 -w0 ") + t);
    unlink(t);
    return out;
  }

  // The base64 signature of `content` as the feed carries it.
  std::string sign(const std::string& content, bool legacy, const std::string& key = "key") {
    // Each call overwrites pkg and pkg.minisig, so the files in the folder belong to the latest
    // signature only.
    write_file(dir / "pkg", content);
    int status = 0;
    run("cd '" + dir.string() + "' && minisign -S " + (legacy ? "-l " : "") + "-s " + key +
            ".sec -m pkg -x pkg.minisig -t 'zolva test package' >/dev/null 2>&1",
        &status);
    EXPECT_EQ(status, 0);
    return base64(read_file(dir / "pkg.minisig"));
  }

  // Sets both routes anew and serves the fixture's package whatever the signature was made for,
  // which is how the tests pair a package with a wrong signature. A test that wants another answer
  // from either route has to set it after this call.
  void publish(const std::string& version, const std::string& signature,
               const std::string& target = updater_target()) {
    server->route("/downloads/pkg", {200, package});
    nlohmann::json feed = {{"version", version}, {"notes", "n"}, {"pub_date", "2026-12-30T00:00:00Z"},
                           {"platforms", {{target, {{"url", server->base() + "/downloads/pkg"},
                                                    {"signature", signature}}}}}};
    server->route("/downloads/update.json", {200, feed.dump()});
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server->base() + "/downloads/update.json";
    c.public_key = public_key;
    c.current_version = "0.2.6";
    c.ca_file = (dir / "ca.pem").string();
    // Nothing here creates the "installed" folder; a test that installs into it makes it first.
    c.install_path = dir / "installed" / "zolva";
    c.timeout = std::chrono::seconds(20);
    return c;
  }

  fs::path dir;
  std::unique_ptr<HttpServer> server;
  std::string public_key;
  // A shell script used as the new program: it writes its arguments, one a line, to the file named
  // by ZOLVA_RESTART_MARKER, so that file shows both that it ran and what it was given.
  std::string package;
};

TEST_F(UpdaterTest, GoodUpdateIsInstalledAndRestartedInto) {
  if (!have_display()) GTEST_SKIP() << "no X server (Xvfb is not installed here)";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    fs::create_directories(dir / "bin");
    auto program = dir / "bin" / "zolva";
    // The update replaces this copy, not the built test program. In the second round the copy is
    // the script installed by the first, hence overwrite_existing.
    fs::copy_file(ZOLVA_SHELL_TESTAPP, program, fs::copy_options::overwrite_existing);
    publish("0.3.0", sign(package, legacy));
    auto marker = dir / "restarted";
    // The first round's marker would otherwise let the second pass without a restart.
    fs::remove(marker);
    // The last argument is not used by the update itself; its space shows that arguments survive
    // the restart unsplit.
    std::string cmd = "ZOLVA_RESTART_MARKER='" + marker.string() + "' '" + program.string() +
                      "' update '" + server->base() + "/downloads/update.json' '" +
                      (dir / "ca.pem").string() + "' '" + public_key + "' 'an argument'";
    Child child(cmd);
    // Update mode returns 1 or 2 whenever control comes back to it, so 0 means that the restart
    // took over.
    EXPECT_EQ(child.wait(30s), 0);
    // The installed package ran in place of the program, with the same arguments.
    EXPECT_EQ(read_file(program), package);
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(marker), "update\n" + server->base() + "/downloads/update.json\n" +
                                     (dir / "ca.pem").string() + "\n" + public_key + "\nan argument\n");
  }
}

TEST_F(UpdaterTest, ChecksDownloadsAndInstallsThroughTheInterface) {
  // 0.10.0 is newer than the configured 0.2.6 because 10 is greater than 2, though it would sort
  // lower as text. The leading v is gone from the version the updater reports.
  publish("v0.10.0", sign(package, false));
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error().chain();
  auto found = updater->check();
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.10.0");
  EXPECT_EQ((*found)->notes, "n");
  auto bytes = updater->download(**found);
  ASSERT_TRUE(bytes) << bytes.error().chain();
  fs::create_directories(dir / "installed");
  write_file(dir / "installed" / "zolva", "old program");
  ASSERT_TRUE(updater->install(**found, *bytes));
  EXPECT_EQ(read_file(dir / "installed" / "zolva"), package);
  // A leftover temporary or backup file would make the count more than one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "installed"), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, FeedFormsAndVersions) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater);
  // Equal and older versions are no update.
  for (const char* v : {"0.2.6", "0.2.5", "0.2.6-rc.1", "v0.1.0"}) {
    publish(v, sign(package, false));
    auto r = updater->check();
    // The result has two layers: the check itself succeeds, and the value inside it is empty when
    // there is nothing newer.
    ASSERT_TRUE(r) << v << ": " << r.error().chain();
    EXPECT_FALSE(*r) << v;
  }
  // "name" in place of "version", and the top-level package when no platform entry matches.
  nlohmann::json feed = {{"name", "0.2.7"}, {"url", server->base() + "/downloads/pkg"},
                         {"signature", sign(package, true)}};
  // Only the feed changes; the package route set by the last publish still answers the download
  // below.
  server->route("/downloads/update.json", {200, feed.dump()});
  auto r = updater->check();
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.2.7");
  EXPECT_TRUE(updater->download(**r));
  // A newer version without a package for this build.
  publish("0.3.0", sign(package, false), "linux-elsewhere");
  // The version is newer, but the feed has neither an entry for this target nor a top-level
  // package, so the check fails instead of reporting no update.
  r = updater->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update feed has no package for " + updater_target());
  // In turn: text that does not parse, JSON that is not an object, a version that is not a string,
  // and a string that is not a version.
  for (const char* bad : {"not json", "[]", "{\"version\": 3}", "{\"version\": \"three\"}"}) {
    server->route("/downloads/update.json", {200, bad});
    EXPECT_FALSE(updater->check()) << bad;
  }
  server->route("/downloads/update.json", {500, "{}"});
  r = updater->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot download the update feed: HTTP 500");
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerify) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater);
  struct Case {
    const char* name;
    std::string signature;
    std::string expected;
  };
  std::string good = sign(package, false);
  // Read now, because the signing done for the cases below overwrites this file.
  std::string minisig = read_file(dir / "pkg.minisig");
  // The trusted comment changed after signing.
  std::string tampered = minisig;
  // The replacement has the same length and touches only the trusted comment. The package's own
  // signature still matches, so the refusal has to come from the second signature, which covers
  // the comment.
  tampered.replace(tampered.find("zolva test package"), 5, "ZOLVA");
  std::vector<Case> cases = {
      {"bad signature", sign(package + "x", false), "the package's signature does not match"},
      {"bad legacy signature", sign(package + "x", true), "the package's signature does not match"},
      {"another key", sign(package, false, "other"), "the package was signed with another key"},
      {"tampered trusted comment", base64(tampered), "the signature's trusted comment has been altered"},
      {"not a signature", base64("hello"), "the signature is not a minisign signature"},
      {"not base64", "!!!", "the signature is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.3.0", c.signature);
    auto found = updater->check();
    // The check accepts the feed in each case, since the signature is judged only once the package
    // has been downloaded.
    ASSERT_TRUE(found && *found);
    auto bytes = updater->download(**found);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "the update was refused");
    // The first message is the same for every refusal; the last one in the chain tells the cause.
    EXPECT_EQ(bytes.error().messages().back(), c.expected);
  }
}

TEST_F(UpdaterTest, FailedDownloadAndUnwritableTarget) {
  publish("0.3.0", sign(package, false));
  // Set after publish, which would otherwise put the package back.
  server->route("/downloads/pkg", {404, "gone"});
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  auto bytes = updater->download(**found);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "cannot download the update package: HTTP 404");

  // sysfs takes no new file, not even from root: nothing is half-replaced.
  auto c = config();
  c.install_path = "/sys/kernel/zolva";
  auto stuck = Updater::create(c);
  ASSERT_TRUE(stuck);
  // The download above failed, so the package's bytes are handed over directly; this part is about
  // writing alone.
  auto r = stuck->install(**found, std::vector<std::uint8_t>(package.begin(), package.end()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot install the update into /sys/kernel");
  EXPECT_FALSE(fs::exists("/sys/kernel/zolva"));
}

TEST_F(UpdaterTest, VerificationIsNeverOff) {
  publish("0.3.0", sign(package, false));
  auto c = config();
  c.ca_file.clear();  // the system's CAs do not know the test CA
  auto updater = Updater::create(c);
  ASSERT_TRUE(updater);
  auto r = updater->check();
  ASSERT_FALSE(r);
  // The first 31 characters are exactly this text; what follows is left open.
  EXPECT_EQ(r.error().message().substr(0, 31), "cannot download the update feed");
  c.endpoint = "http://127.0.0.1:1/downloads/update.json";
  // The address is refused when the updater is created, before any connection is tried.
  EXPECT_EQ(Updater::create(c).error().message(), "the update endpoint must be an https address");
  c.endpoint = server->base() + "/downloads/update.json";
  c.public_key = "RWQ";
  EXPECT_FALSE(Updater::create(c));
  // A package address that is not https is refused before anything is fetched.
  nlohmann::json feed = {{"version", "0.3.0"}, {"url", "http://127.0.0.1:1/pkg"}, {"signature", "x"}};
  server->route("/downloads/update.json", {200, feed.dump()});
  auto ok = config();
  auto plain = Updater::create(ok)->check();
  ASSERT_FALSE(plain);
  // The refusal comes from the check, so no download is attempted.
  EXPECT_EQ(plain.error().message(), "the update package address must be an https address");
}

}  // namespace
}  // namespace zolva::shell::testing
