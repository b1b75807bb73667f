// zolva: the desktop application. Start-up in a fixed order: logging, the single-instance claim
// (a second launch hands over to the running instance and ends here, before anything else
// starts), the other services, the handlers, then the event loop, inside which the popover is made
// and the setup step runs.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "program.hpp"
#include "zolva/base/log.hpp"
#include "zolva/desktop/engine.hpp"

#ifndef ZOLVA_UPDATE_ENDPOINT
#define ZOLVA_UPDATE_ENDPOINT ""
#endif
#ifndef ZOLVA_UPDATE_PUBKEY
#define ZOLVA_UPDATE_PUBKEY ""
#endif

namespace zolva::app {

BuildConfig build_config() { return BuildConfig{ZOLVA_UPDATE_ENDPOINT, ZOLVA_UPDATE_PUBKEY}; }

Program::Program(std::unique_ptr<shell::Application> application)
    : rt(4, 4),
      app(std::move(application)),
      autostart(shell::AutostartEntry{desktop::kAppIdentifier, "Zolva", {}, {"--hidden"}}) {}

namespace {

// Ends the process once the loop is over. The run time's tasks (the engine's node, timers and
// links) are not unwound one by one: nothing they hold needs it (every settings change is saved
// when it is made), and stopping them in the middle of their waits buys nothing.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int run(int argc, char** argv) {
  if (auto logging = base::log::init(); !logging) {
    std::cerr << logging.error().message() << "\n";
    return 1;
  }

  shell::AppConfig config;
  config.app_id = desktop::kAppIdentifier;
  config.product_name = "Zolva";
  config.version = desktop::kAppVersion;
  config.resource_prefix = "/com/kestrovane/zolva/web";
  config.content_security_policy = shell::default_content_security_policy();
  config.shell_labels = {"popover", "settings", "drop-*"};
  for (int i = 0; i < argc; ++i) config.args.emplace_back(argv[i]);
  // WebKit's WebDriver starts the program with this flag to drive its windows; the flag must be
  // known before the first web view exists. Nothing else of the command line is read.
  for (int i = 1; i < argc; ++i) config.automation = config.automation || std::string_view(argv[i]) == "--automation";

  auto application = shell::Application::create(std::move(config));
  if (!application) {
    std::cerr << "error while running Zolva: " << application.error().chain() << "\n";
    return 1;
  }
  auto program = std::make_unique<Program>(std::move(*application));
  Program& p = *program;

  // 1. Single instance.
  auto role = p.app->claim_single_instance([&p](std::vector<std::string>, std::string) { show_main(p); });
  if (role && *role == shell::InstanceRole::forwarded) end_process(0);
  if (!role) base::log::warn(kLogTarget, "single instance: {}", role.error().chain());

  // 2-9. The placement record, opener, dialogs, notifications and updater are services of the
  // shell and the program made with the application; start at login lives in the program.

  // Handlers.
  p.app->set_window_event_handler([&p](shell::Window& w, shell::WindowEvent& e) { on_window_event(p, w, e); });
  p.app->set_command_handler([&p](shell::Invocation& call) { return dispatch(p, call); });

  auto ran = p.app->run([&p]() -> base::Result<void> {
    if (auto popover = create_popover(p); !popover) return popover;
    return setup(p);
  });
  if (!ran) {
    std::cerr << "Failed to setup app: error encountered during setup hook: " << ran.error().chain() << "\n";
    end_process(1);
  }
  end_process(*ran);
}

}  // namespace
}  // namespace zolva::app

int main(int argc, char** argv) { return zolva::app::run(argc, argv); }
