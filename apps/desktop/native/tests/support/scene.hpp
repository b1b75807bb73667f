// The end-to-end scene for the engine's tests: a devdir process, a real zolva-relay, and
// engines with real nodes on loopback, each with its own data folder and a recording shell.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devdir/harness.hpp"
#include "support/fake_app.hpp"
#include "../../../../relay/tests/support/relay_process.hpp"
#include "zolva/base/async.hpp"
#include "zolva/core/util.hpp"
#include "zolva/desktop/engine.hpp"

namespace zolva::desktop::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  // mkdtemp overwrites the trailing X's in place, so the template has to be a writable string, and
  // the folder's name is only known after the call. When it throws, no object exists and the
  // destructor does not run.
  TempDir() {
    std::string templ = (fs::temp_directory_path() / ("zolva-desktop-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    char* made = ::mkdtemp(templ.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back first, so a test that made this folder read-only does not block
    // its removal. Both calls report through ec, which keeps a failed cleanup from throwing out of
    // the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders and replaces any earlier content. The stream is a temporary that
// closes at the end of its statement, so the text is flushed before the function returns.
inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, the same as an
// empty file.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One application: data folder, recording shell, engine, event pump.
struct App {
  // The settings file goes into the same data folder the fake shell is given, and is written
  // before the engine is created. Options the test left unset are then filled in, which has to
  // happen before they are moved into Engine::create.
  App(base::Runtime& rt, const fs::path& root, const std::string& name, const std::string& api_base,
      EngineOptions options = {})
      : dir(root / name), downloads(root / name / "downloads"), fake(std::make_shared<FakeApp>(root / name / "data")) {
    nlohmann::ordered_json s = {{"api_base", api_base},
                                {"download_dir", downloads.string()},
                                {"device_name", name},
                                {"allow_public_relays", false},
                                {"hide_notice_shown", true}};
    write_file(root / name / "data" / "settings.json", s.dump());
    if (!options.secrets) options.secrets = make_unavailable_secret_store();
    // Applies only when the test passes no hook of its own; a test's hook replaces this one
    // entirely, including the disabled local discovery and the short timings.
    if (!options.adjust_node_config) options.adjust_node_config = [](core::NodeConfig& c) {
      c.local_discovery = false;
      c.idle_timeout = std::chrono::seconds(10);
      c.keep_alive = std::chrono::seconds(2);
      c.timings.backoff = {50ms, 50ms, 50ms, 50ms};
      c.timings.close_grace = 1s;
      c.timings.progress_period = 50ms;
      c.timings.path_period = 50ms;
    };
    // Unset is recognised by equality with the default, so a test that passes the default value
    // explicitly also gets 10 ms.
    if (options.timings.after_sign_in == EngineTimings{}.after_sign_in) options.timings.after_sign_in = 10ms;
    auto made = Engine::create(rt, fake, std::move(options));
    if (!made) throw std::runtime_error(made.error().chain());
    engine = made->first;
    events.emplace(std::move(made->second));
  }

  // Call once for each App: the event receiver is moved into the pump. The pump is spawned
  // detached after the engine has started, so nothing here waits for it to end.
  void start(base::Runtime& rt) {
    auto r = base::block_on(rt, Engine::start(engine));
    if (!r) throw std::runtime_error("start: " + r.error().chain());
    boost::asio::co_spawn(rt.executor(), run_event_pump(engine, std::move(*events)), boost::asio::detached);
  }

  // Signs in through device authorization, approving the code on the service's page.
  void sign_in(base::Runtime& rt, const devdir::Harness& dd, const std::string& email, const std::string& name) {
    // Login start yields two codes: the user code is approved on the service's page, while the
    // device code is what the polling below presents.
    auto started = base::block_on(rt, engine->login_start());
    if (!started) throw std::runtime_error("login_start: " + started.error().chain());
    auto approved = dd.approve(started->user_code, email, name);
    if (approved.status != 200) throw std::runtime_error("approval refused: " + approved.body);
    // A false answer means not approved yet and is retried after 50 ms; an error ends the wait at
    // once. A hundred rounds give about 5 seconds plus the time of the polls themselves.
    for (int i = 0; i < 100; ++i) {
      auto polled = base::block_on(rt, Engine::login_poll(engine, started->device_code));
      if (!polled) throw std::runtime_error("login_poll: " + polled.error().chain());
      if (*polled) return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("sign-in never approved");
  }

  // This and user_id() dereference optional settings, so call them only after a successful
  // sign_in().
  std::string token() const { return *engine->settings().token; }
  std::string user_id() const { return engine->settings().user->id; }
  std::string id() const { return engine->endpoint_id(); }

  // Ends the transfers, the presence link and the node before the run time goes.
  void stop(base::Runtime& rt) {
    // Keeps its own hold on the node, so its endpoint can still be closed after the logout. It may
    // be null, in which case only the logout runs.
    auto node = engine->node();
    if (node) {
      for (const auto& t : node->transfers()) {
        if (auto tid = core::parse_hex16(t.id)) node->cancel(*tid);
      }
    }
    base::block_on(rt, Engine::do_logout(engine, false));
    if (node) {
      net::Endpoint ep = node->endpoint();
      // Closing only begins the shutdown; waiting for it lets the endpoint finish while the run
      // time is still there to drive it.
      ep.close();
      base::block_on(rt, ep.wait_closed());
    }
  }

  fs::path dir;
  fs::path downloads;
  std::shared_ptr<FakeApp> fake;
  std::shared_ptr<Engine> engine;
  // Optional because the receiver only exists once Engine::create has succeeded, later than the
  // member initialisers.
  std::optional<base::Receiver<core::Event>> events;
};

}  // namespace zolva::desktop::test
