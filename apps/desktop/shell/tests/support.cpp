/*
 * Drives GTK windows and child processes from the test's own thread: page results and callbacks
 * arrive only while pump_until or Child::wait iterates the default main context. page_eval starts
 * a script and pumps until its callback has filled a local result, and ShellTest::open repeats
 * that until the page reports itself ready. run blocks on a pipe until its command ends, while
 * Child leaves a command running and reaps it in wait or in the destructor.
 */
#include "support.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>

namespace zolva::shell::testing {

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

bool have_program(const std::string& name) {
  int status = 0;
  run("command -v " + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block, so the deadline is looked at again even when no event comes;
    // the 2 ms sleep is taken only when nothing was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, time + 1s);
}

nlohmann::json page_eval(Window& window, const std::string& body) {
  struct Out {
    bool done = false;
    nlohmann::json value;
  } out;
  // undefined becomes null because JSON.stringify(undefined) gives no string, and a thrown value
  // without a message is reported as its own text.
  std::string wrapped = "try { const r = await (async () => { " + body +
                        " })(); return JSON.stringify(r === undefined ? null : r); } "
                        "catch (e) { return JSON.stringify({error: String(e && e.message !== "
                        "undefined ? e.message : e)}); }";
  webkit_web_view_call_async_javascript_function(
      window.web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
        if (!v) {
          o->value = {{"script_error", error ? error->message : "?"}};
          g_clear_error(&error);
        } else {
          char* s = jsc_value_to_string(v);
          // With exceptions off, text that is not JSON gives a discarded value instead of
          // throwing.
          o->value = nlohmann::json::parse(s ? s : "null", nullptr, false);
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; }, 20s);
  return out.value;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

Child::Child(const std::string& command) {
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets the destructor signal the shell and what it started
    // together.
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGTERM);
    // The group does not exist until the child has run setpgid, so the process is signalled by its
    // own id as well.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the id may be reused, so the destructor must not signal it.
      reaped_ = true;
      // A death by signal is told as a shell tells it: SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    g_main_context_iteration(nullptr, FALSE);
    usleep(5000);
  }
  return -1;
}

AppConfig test_config() {
  AppConfig c;
  // The process id keeps test programs running at the same time from sharing an application id.
  c.app_id = "com.kestrovane.zolva.test" + std::to_string(getpid());
  c.product_name = "ZolvaShellTest";
  c.version = "0.2.6";
  c.resource_prefix = "/zolva/shell/test";
  c.args = {"zolva-shell-test"};
  return c;
}

void ShellTest::SetUp() {
  if (!have_display()) GTEST_SKIP() << "no X server (Xvfb is not installed here)";
  auto a = Application::create(test_config());
  ASSERT_TRUE(a) << a.error().chain();
  app = std::move(*a);
}

void ShellTest::TearDown() {
  app.reset();
  pump_for(20ms);
}

std::shared_ptr<Window> ShellTest::open(WindowOptions options) {
  auto w = app->create_window(std::move(options));
  EXPECT_TRUE(w) << w.error().chain();
  if (!w) return nullptr;
  bool ready = pump_until([&] {
    return page_eval(**w, "return window.testReady === true;") == true;
  }, 20s);
  EXPECT_TRUE(ready) << "the test page did not start";
  return *w;
}

}  // namespace zolva::shell::testing
