// What the shell's window tests share: a running application with the test page, pumping the main
// loop until something holds, running script in a page, and reading the X server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zolva/shell/shell.hpp"

namespace zolva::shell::testing {

using namespace std::chrono_literals;

// Whether the test runs inside its own X server (run-in-session.sh).
bool have_display();
bool have_program(const std::string& name);

// Runs the main loop until `done` holds or `timeout` passes; answers whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
void pump_for(std::chrono::milliseconds time);

// Runs `body` as an async function in the page and answers its result as JSON (awaiting
// promises); a thrown error answers {"error": message}.
nlohmann::json page_eval(Window& window, const std::string& body);

// Runs a shell command and answers its standard output (exit status in `status` when given).
std::string run(const std::string& command, int* status = nullptr);

// A child process started with `sh -c`, ended (by its own id) when this goes away.
class Child {
 public:
  explicit Child(const std::string& command);
  ~Child();
  int pid() const { return pid_; }
  // Waits for it to end and answers its exit status (-1 on time-out).
  int wait(std::chrono::milliseconds timeout = 10s);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

AppConfig test_config();

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds a window on the test page and waits until its page has run.
  std::shared_ptr<Window> open(WindowOptions options);

  std::unique_ptr<Application> app;
};

}  // namespace zolva::shell::testing
