// The session token in a real Secret Service (gnome-keyring on a private session bus started by
// the test), and the owner-only file where none answers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/offline.hpp"
#include "zolva/base/log.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zolva::desktop::test {
namespace {

using nlohmann::ordered_json;

// Starts a program found through PATH with the inherited environment plus extra_env. A negative
// descriptor leaves that stream as inherited. The caller owns the returned process and must pass
// it to end.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env, int stdin_fd, int stdout_fd) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  // Pointers are taken only once env_s has stopped growing; a later insertion could move the
  // strings and leave them dangling. The same holds for args, and both lists must end in a null
  // pointer.
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry close-on-exec, so the child keeps this one while the pipe
  // ends opened with O_CLOEXEC disappear.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = -1;
  // Errors come back as the return value, not in errno. The actions are destroyed before the check
  // so that the throw does not leak them.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Stops a child and reaps it so no zombie stays behind. The guard matters: kill with -1 would
// signal every process the user may signal, and with 0 the whole process group. Resetting pid
// makes a second call harmless.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A session bus of the test's own (no service activation) with an unlocked keyring on it.
class Keyring : public ::testing::Test {
 protected:
  // The order is fixed: the bus must print its address before the variable is set, and both the
  // keyring and the store need that variable to find the bus.
  void SetUp() override {
    const fs::path root = tmp.path();
    fs::create_directories(root / "run");
    write_file(root / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" + (root / "run" / "bus").string() +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // With --nofork the returned pid is the daemon itself, so end stops the right process. The
    // address is printed to descriptor 1, which is the pipe.
    bus_ = spawn({"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--print-address=1"},
                 {}, -1, out[1]);
    ::close(out[1]);
    // The parent has closed its write end, so if the daemon dies early the read loop sees end of
    // file and the address stays empty instead of the test hanging.
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    // With this option the daemon reads the password from its standard input, which is the reason
    // for the pipe; closing the write end after the password marks its end.
    if (unlocked()) args.push_back("--unlock");
    keyring_ = spawn(args,
                     {"XDG_DATA_HOME=" + (root / "share").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                      "HOME=" + root.string()},
                     in[0], -1);
    ::close(in[0]);
    ASSERT_EQ(::write(in[1], "PASS", 4), 4);
    ::close(in[1]);
    store = make_secret_service_store();
    bool ready = false;
    // The daemon needs time to claim its name on the bus, so it is probed up to 200 times with 25
    // ms between tries.
    for (int i = 0; i < 200 && !ready; ++i) {
      // Without an unlocked keyring a store cannot succeed, so there an answered lookup is enough,
      // even one that finds no item.
      ready = unlocked() ? store->store("http://probe", "probe").has_value() : store->lookup("http://probe").has_value();
      if (!ready) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(ready) << "the keyring did not come up";
    // Removes the probe item so that a test starts without entries of the fixture's own.
    ASSERT_TRUE(store->clear("http://probe"));
  }
  // Whether the keyring is created and unlocked with a password at start.
  virtual bool unlocked() const { return true; }
  // The keyring is a client of the bus and goes first. This also runs when SetUp fails halfway,
  // where a pid still at -1 is skipped.
  void TearDown() override {
    end(keyring_);
    end(bus_);
  }

  EngineOptions with_store() {
    EngineOptions o;
    o.secrets = store;
    return o;
  }

  TempDir tmp;
  std::shared_ptr<SecretStore> store;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(Keyring, TheTokenLivesInTheSecretServiceAndSignOutDeletesIt) {
  const std::string base = "http://127.0.0.1:1";
  auto o = std::make_unique<Offline>(ordered_json::object(), with_store());
  o->engine->update_settings([](Settings& s) { s.token = "tok-123"; });
  o->engine->save_settings();
  auto file = nlohmann::json::parse(read_file(o->engine->settings_path()));
  // After a save with a working store the key stays in the file, but its value is null.
  EXPECT_TRUE(file["token"].is_null());
  auto held = store->lookup(base);
  // The outer result says whether the service answered and the inner optional whether it holds an
  // item. After the sign-out below the first is still true and the second is empty.
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, std::optional<std::string>("tok-123"));

  // A new start finds the session again.
  auto again = Engine::create(o->rt, o->fake, with_store());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->first->signed_in());
  EXPECT_EQ(again->first->dir()->token(), std::optional<std::string>("tok-123"));

  base::block_on(o->rt, Engine::do_logout(again->first, false));
  held = store->lookup(base);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  EXPECT_TRUE(nlohmann::json::parse(read_file(o->engine->settings_path()))["token"].is_null());
}

TEST_F(Keyring, ATokenFoundInTheFileMovesIntoTheSecretServiceAtTheNextSave) {
  Offline o(ordered_json{{"token", "old-token"}}, with_store());
  // The token from the file is enough to be signed in, even though the store has no item yet; the
  // save then moves it over.
  EXPECT_TRUE(o.engine->signed_in());
  o.engine->save_settings();
  EXPECT_TRUE(nlohmann::json::parse(read_file(o.engine->settings_path()))["token"].is_null());
  EXPECT_EQ(*store->lookup("http://127.0.0.1:1"), std::optional<std::string>("old-token"));
  // One item per directory address.
  EXPECT_FALSE(*store->lookup("http://other"));
}

// A keyring daemon without an unlocked default keyring: storing would need a dialog, so the
// token goes to the file at once instead.
class NoDefaultKeyring : public Keyring {
 protected:
  // This drops the --unlock argument and switches the readiness probe in SetUp to a lookup.
  bool unlocked() const override { return false; }
};

TEST_F(NoDefaultKeyring, TheFileKeepsTheTokenWithoutWaitingForAPrompt) {
  Offline o(ordered_json::object(), with_store());
  o.engine->update_settings([](Settings& s) { s.token = "tok"; });
  auto t0 = std::chrono::steady_clock::now();
  o.engine->save_settings();
  // Nobody answers a dialog in this test, so a save that waited for one would run past this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(nlohmann::json::parse(read_file(o.engine->settings_path()))["token"], "tok");
}

TEST(NoSecretService, TheTokenStaysInTheOwnerOnlyFileAndThatIsLoggedOnce) {
  TempDir run;
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is removed.
  std::optional<std::string> saved_bus = old_bus ? std::optional<std::string>(old_bus) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  // Capturing starts before the store is made, so a message logged at its creation is counted too.
  base::log::CaptureSink sink;
  {
    EngineOptions opts;
    opts.secrets = make_secret_service_store();
    Offline o(ordered_json::object(), opts);
    o.engine->update_settings([](Settings& s) { s.token = "file-token"; });
    o.engine->save_settings();
    // The second save falls back to the file again but must not repeat the note.
    o.engine->save_settings();
    auto file = nlohmann::json::parse(read_file(o.engine->settings_path()));
    EXPECT_EQ(file["token"], "file-token");
    int notes = 0;
    for (const auto& l : sink.lines()) {
      if (l.message.find("no Secret Service") != std::string::npos) {
        ++notes;
        EXPECT_EQ(l.level, base::log::Level::info);
      }
      // The token is written to the file, yet no log line may show it.
      EXPECT_EQ(l.message.find("file-token"), std::string::npos);
    }
    EXPECT_EQ(notes, 1);
    // And the next start reads it from there.
    auto again = Engine::create(o.rt, o.fake, opts);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->first->signed_in());
  }
  // A variable that was not set before stays unset.
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
}

}  // namespace
}  // namespace zolva::desktop::test
