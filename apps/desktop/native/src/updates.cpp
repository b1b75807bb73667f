// Update checks against the shell's updater, and the restart that installs one.
#include "log_targets.hpp"
#include "zolva/base/log.hpp"
#include "zolva/desktop/engine.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

// Looks for an update, downloads and verifies it, and holds it in update_ until restart_to_update
// installs it and restarts the app. The slow updater calls go through spawn_blocking, and
// update_mutex_ is taken in short blocks that end before each co_await. The checking flag is set
// at the start and cleared on success and failure alike, with a state emission after each change.
struct Found {
  std::shared_ptr<UpdateHandle> handle;
  std::string version;
};

}  // namespace

asio::awaitable<base::Result<std::optional<std::string>>> Engine::check_updates(std::shared_ptr<Engine> self,
                                                                                bool user_started) {
  {
    std::lock_guard lock(self->update_mutex_);
    // One check runs at a time. A second caller returns at once with the version that was ready
    // before, which may be none, and starts nothing.
    if (self->update_.checking) co_return self->update_.ready;
    self->update_.checking = true;
    self->update_.error.reset();
  }
  self->emit_state();

  std::optional<std::string> outcome;
  std::optional<std::string> error;
  auto app = self->app_;
  auto look = [app]() -> base::Result<std::optional<Found>> {
    auto updater = app->updater();
    if (!updater) return base::fail(std::move(updater.error()));
    auto found = (*updater)->check();
    if (!found) return base::fail(std::move(found.error()));
    if (!*found) return std::optional<Found>();
    auto version = (*found)->version();
    return std::optional<Found>(Found{std::move(*found), std::move(version)});
  };
  auto checked = co_await self->rt_.spawn_blocking(std::move(look));
  if (!checked) {
    error = checked.error().message();
  } else if (*checked) {
    Found found = std::move(**checked);
    bool have = false;
    {
      std::lock_guard lock(self->update_mutex_);
      // If the version found equals the one already marked ready, it is reported again without a
      // second download.
      have = self->update_.ready == found.version;
    }
    if (have) {
      outcome = found.version;
    } else {
      auto handle = found.handle;
      auto fetch = [handle] { return handle->download_and_verify(); };
      auto bytes = co_await self->rt_.spawn_blocking(std::move(fetch));
      if (!bytes) {
        error = bytes.error().message();
      } else {
        std::lock_guard lock(self->update_mutex_);
        // Handle, bytes and version are stored under one lock, so restart_to_update cannot see a
        // handle without its bytes.
        self->update_.pending_handle = found.handle;
        self->update_.pending_bytes = std::move(*bytes);
        self->update_.ready = found.version;
        outcome = found.version;
      }
    }
  }

  {
    std::lock_guard lock(self->update_mutex_);
    self->update_.checking = false;
    // A failure records the error but leaves ready as it was.
    if (error) self->update_.error = *error;
  }
  if (error) {
    log::warn(kEngineTarget, "update check failed: {}", *error);
  } else {
    log::info(kEngineTarget, "update check: {}", outcome ? *outcome : std::string("up to date"));
  }
  self->emit_state();
  // Just background checks raise a notification; a user who started the check gets the outcome
  // from the returned value.
  if (!error && !user_started && outcome) {
    self->notify("Update ready",
                 fmt::format("Zolva {} is downloaded. Click the menu bar icon, then Restart to update.", *outcome));
  }
  if (error) co_return base::fail(*error);
  co_return outcome;
}

base::Error Engine::restart_to_update() {
  std::shared_ptr<UpdateHandle> handle;
  std::optional<std::vector<std::uint8_t>> bytes;
  {
    std::lock_guard lock(update_mutex_);
    handle = std::move(update_.pending_handle);
    bytes = std::move(update_.pending_bytes);
    // A moved-from optional still counts as holding a value, so the resets are what make a second
    // call end in the error below.
    update_.pending_handle.reset();
    update_.pending_bytes.reset();
  }
  if (!handle || !bytes) return base::Error("no update has been downloaded yet");
  auto installed = handle->install(*bytes);
  bytes.reset();
  handle.reset();
  if (!installed) return base::Error(installed.error().message());
  return app_->restart();
}

}  // namespace zolva::desktop
