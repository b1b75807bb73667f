// The engine's application handle on top of the shell.
#include <unistd.h>

#include <cstdlib>

#include "program.hpp"
#include "zolva/base/log.hpp"

namespace zolva::app {
namespace {

using base::Result;

// An empty text becomes JSON null, so an event without payload takes the same path as one with
// data. The parser's exception stops here and turns into an error result: "{}" gives an empty
// object, while "{" gives a failure.
Result<nlohmann::json> payload_of(const std::string& json_payload) {
  if (json_payload.empty()) return nlohmann::json(nullptr);
  try {
    return nlohmann::json::parse(json_payload);
  } catch (const std::exception& e) {
    return base::fail("event payload is not JSON: {}", e.what());
  }
}

class ShellTrayIcon final : public desktop::TrayIcon {
 public:
  explicit ShellTrayIcon(std::shared_ptr<shell::Tray> tray) : tray_(std::move(tray)) {}
  Result<void> set_tooltip(std::string text) override { return tray_->set_tooltip(text); }
  Result<void> set_icon_png(std::span<const std::uint8_t> png) override {
    // The bytes are copied into a vector of their own, so the caller's span has to stay valid only
    // for the length of this call.
    return tray_->set_icon(std::vector<std::uint8_t>(png.begin(), png.end()));
  }

 private:
  std::shared_ptr<shell::Tray> tray_;
};

// Pairs an update with the updater that found it. Sharing ownership of that updater lets the
// engine keep the handle for a later install, after the ShellUpdater that made it is gone.
class ShellUpdateHandle final : public desktop::UpdateHandle {
 public:
  ShellUpdateHandle(std::shared_ptr<const shell::Updater> updater, shell::UpdateHandle found)
      : updater_(std::move(updater)), found_(std::move(found)) {}
  std::string version() const override { return found_.version; }
  Result<std::vector<std::uint8_t>> download_and_verify() override { return updater_->download(found_); }
  Result<void> install(std::span<const std::uint8_t> package) override {
    // A program installed by the system's package manager (under /usr) is not ours to replace:
    // the package manager updates it.
    const auto target = updater_->config().install_path.empty() ? shell::current_program()
                                                                 : updater_->config().install_path;
    // The test is on the folder that holds the program, not on the file: for /usr/bin/zolva it
    // asks whether /usr/bin is writable. Any failure of access ends here, before the package is
    // copied or the installer runs.
    if (::access(target.parent_path().c_str(), W_OK) != 0) {
      return base::fail("Zolva was installed by the system's package manager ({}); update it there",
                        target.string());
    }
    return updater_->install(found_, std::vector<std::uint8_t>(package.begin(), package.end()));
  }

 private:
  std::shared_ptr<const shell::Updater> updater_;
  shell::UpdateHandle found_;
};

class ShellUpdater final : public desktop::Updater {
 public:
  explicit ShellUpdater(shell::Updater updater) : updater_(std::make_shared<const shell::Updater>(std::move(updater))) {}
  Result<std::shared_ptr<desktop::UpdateHandle>> check() override {
    auto found = updater_->check();
    if (!found) return base::fail(found.error());
    // Keeps "up to date" apart from failure: a successful result holding nullptr means that the
    // feed was read and offers nothing newer.
    if (!*found) return std::shared_ptr<desktop::UpdateHandle>();
    return std::shared_ptr<desktop::UpdateHandle>(std::make_shared<ShellUpdateHandle>(updater_, std::move(**found)));
  }

 private:
  std::shared_ptr<const shell::Updater> updater_;
};

// Holds the program by reference and does not own it, so the Program must outlive every shared
// owner of this handle, the engine included.
class ShellAppHandle final : public desktop::AppHandle {
 public:
  explicit ShellAppHandle(Program& program) : p_(program) {}

  Result<void> emit_all(std::string_view event, std::string json_payload) override {
    // Parsing comes before the emission, so a malformed payload returns an error and reaches no
    // window.
    auto payload = payload_of(json_payload);
    if (!payload) return base::fail(payload.error());
    return p_.app->emit(event, *payload);
  }
  Result<void> emit_to(std::string_view label, std::string_view event, std::string json_payload) override {
    auto payload = payload_of(json_payload);
    if (!payload) return base::fail(payload.error());
    return p_.app->emit_to(label, event, *payload);
  }
  Result<void> notify(std::string title, std::string body) override { return p_.app->notify(title, body); }

  std::shared_ptr<desktop::TrayIcon> tray_by_id(std::string_view id) override {
    auto tray = p_.app->tray(id);
    if (!tray) return nullptr;
    // Each call wraps the tray anew, so two results for one id are different objects over the same
    // shell tray; compare ids, not pointers.
    return std::make_shared<ShellTrayIcon>(std::move(tray));
  }

  Result<void> open_drop_window_opts(std::string key, std::string title, bool focus) override {
    return app::open_drop_window_opts(p_, key, title, focus);
  }

  Result<std::filesystem::path> app_data_dir() override {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty variable counts as unset: XDG_DATA_HOME="" with HOME=/home/ana passes, both empty
    // fails.
    if ((data == nullptr || *data == '\0') && (home == nullptr || *home == '\0'))
      return base::fail("no home folder: neither XDG_DATA_HOME nor HOME is set");
    return p_.app->data_dir();
  }

  Result<std::shared_ptr<desktop::Updater>> updater() override {
    const BuildConfig build = build_config();
    shell::UpdaterConfig config;
    config.endpoint = build.update_endpoint;
    config.public_key = build.update_public_key;
    // The feed's version is compared with this constant, so it has to be raised with each release.
    config.current_version = desktop::kAppVersion;
    auto made = shell::Updater::create(std::move(config));
    if (!made) return base::fail(made.error());
    return std::shared_ptr<desktop::Updater>(std::make_shared<ShellUpdater>(std::move(*made)));
  }

  base::Error restart() override {
    auto r = p_.app->restart();
    if (!r) return r.error();
    // Even a success reported by the shell becomes an error, because reaching this line means the
    // old process is still running.
    return base::Error("the program could not be restarted");
  }

 private:
  Program& p_;
};

}  // namespace

std::shared_ptr<desktop::AppHandle> make_app_handle(Program& program) {
  return std::make_shared<ShellAppHandle>(program);
}

}  // namespace zolva::app
