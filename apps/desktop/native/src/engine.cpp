// Engine creation and start, the settings accessors and the settings save.
#include "zolva/desktop/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "log_targets.hpp"
#include "zolva/base/log.hpp"
#include "zolva/core/util.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = base::log;

// settings_path_, endpoint_id_ and secrets_ are computed from data_dir_, identity_ and options_.
// Members are initialised in the order the class declares them, so those three must stay declared
// before the values built from them.
Engine::Engine(base::Runtime& rt, std::shared_ptr<AppHandle> app, EngineOptions options,
               fs::path data_dir, Settings settings, core::Identity identity,
               std::shared_ptr<core::directory::DirectoryClient> dir,
               base::Sender<core::Event> events_tx)
    : rt_(rt),
      app_(std::move(app)),
      options_(std::move(options)),
      data_dir_(std::move(data_dir)),
      settings_path_(data_dir_ / "settings.json"),
      identity_(std::move(identity)),
      endpoint_id_(identity_.public_key_hex()),
      dir_(std::move(dir)),
      events_tx_(std::move(events_tx)),
      secrets_(options_.secrets ? options_.secrets : make_secret_service_store()),
      settings_(std::move(settings)) {
  // Must come before tray_last_, which reads the clock.
  if (!options_.clock) options_.clock = core::real_clock();
  // Five seconds in the past, so the first tray update is never skipped.
  tray_last_ = {options_.clock->monotonic_now() - std::chrono::seconds(5), std::string()};
}

Engine::~Engine() = default;

// Loads everything the engine needs and starts no node; that is left to start(). A failure over
// the data folder or the identity returns before an engine exists, whereas a missing token just
// means signed out.
base::Result<Engine::Created> Engine::create(base::Runtime& rt, std::shared_ptr<AppHandle> app,
                                             EngineOptions options) {
  auto dir = app->app_data_dir();
  if (!dir) return base::fail(std::move(dir.error()).context("app data dir"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return base::fail(base::Error::from_error_code(ec));

  Settings settings = Settings::load(*dir / "settings.json");
  auto secrets = options.secrets ? options.secrets : make_secret_service_store();
  // Handed on in the options so the constructor uses this same store and does not make a second
  // one.
  options.secrets = secrets;
  // A token found in the file stays in use; the next save moves it into the Secret Service.
  bool from_secret_service = false;
  if (!settings.token) {
    auto found = secrets->lookup(settings.api_base);
    // A failed look-up and an absent item are treated alike: the engine starts signed out.
    if (found && *found) {
      settings.token = std::move(**found);
      from_secret_service = true;
    }
  }

  auto identity = core::Identity::load_or_create(*dir);
  if (!identity) return base::fail(std::move(identity.error()));

  // Follows the token look-up, because the client is given the token here.
  auto client = core::directory::DirectoryClient::create(settings.api_base, settings.token,
                                                         options.directory_timeout);
  auto [tx, rx] = base::make_channel<core::Event>(kEventChannelCapacity);
  auto engine = std::make_shared<Engine>(rt, std::move(app), std::move(options), std::move(*dir),
                                         std::move(settings), std::move(*identity), std::move(client),
                                         std::move(tx));
  // Marks the token as already stored, so the first save does not store it again. It is read from
  // the engine because the local settings were moved from.
  if (from_secret_service) engine->secret_stored_ = engine->settings_.token;
  // The caller gets the receiving end of the event channel; the sending end stays in the engine,
  // which passes it to the node.
  return Created{std::move(engine), std::move(rx)};
}

// --- settings -------------------------------------------------------------------------------

Settings Engine::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

// `change` runs under the exclusive lock, so it must not call settings(), signed_in() or
// save_settings(), which lock the same mutex. Nothing is written to disk here; callers save
// afterwards.
void Engine::update_settings(const std::function<void(Settings&)>& change) {
  std::unique_lock lock(settings_mutex_);
  change(settings_);
}

bool Engine::signed_in() const {
  std::shared_lock lock(settings_mutex_);
  return settings_.token.has_value();
}

// Returns the token to write into the settings file, or nothing when the Secret Service holds it
// or the user is signed out. save_settings calls it with save_mutex_ held, which guards the
// secret_ fields.
std::optional<std::string> Engine::file_token_for_save(const Settings& copy) {
  if (copy.token) {
    if (secret_stored_ == copy.token) return std::nullopt;
    auto stored = secrets_->store(copy.api_base, *copy.token);
    if (stored) {
      secret_stored_ = copy.token;
      return std::nullopt;
    }
    if (!secret_fallback_logged_) {
      secret_fallback_logged_ = true;
      log::info(kEngineTarget,
                "no Secret Service to keep the session in ({}); it stays in the owner-only settings file",
                stored.error().chain());
    }
    // Forgetting the stored token makes the next save try the Secret Service again.
    secret_stored_.reset();
    return copy.token;
  }
  // Signed out: the item goes (it may be left from an earlier run even when we never stored it).
  if (secret_stored_ || !secret_cleared_once_) {
    // If clearing fails, neither field changes, so the next signed-out save tries again.
    if (secrets_->clear(copy.api_base)) {
      secret_stored_.reset();
      secret_cleared_once_ = true;
    }
  }
  return std::nullopt;
}

void Engine::save_settings() {
  // Held from the copy to the end of the write, so an older copy cannot overwrite a newer one. The
  // settings lock is held only while copying, which lets readers go on during the slow part.
  std::lock_guard save(save_mutex_);
  Settings copy = settings();
  auto token_in_file = file_token_for_save(copy);
  if (auto r = copy.save(settings_path_, token_in_file); !r) {
    log::warn(kEngineTarget, "saving settings: {}", r.error().chain());
  }
}

Cache Engine::cache_snapshot() const {
  std::shared_lock lock(cache_mutex_);
  return cache_;
}

void Engine::emit_json(std::string_view event, std::string payload) const {
  (void)app_->emit_all(event, std::move(payload));
}

// --- start ----------------------------------------------------------------------------------

namespace {

// A non-empty list always gives Custom, even if no entry parses; allow_public matters only for an
// empty list. Entries that do not parse are skipped.
core::RelayChoice choose_relays(const std::vector<std::string>& list, bool allow_public) {
  if (list.empty()) {
    if (allow_public) return core::RelayChoice::Default{};
    return core::RelayChoice::Disabled{};
  }
  core::RelayChoice::Custom custom;
  for (const auto& entry : list) {
    if (auto url = net::RelayUrl::parse(entry)) custom.urls.push_back(std::move(*url));
  }
  return custom;
}

}  // namespace

// Takes the shared pointer by value so the coroutine frame keeps the engine alive across the
// co_await.
asio::awaitable<base::Result<void>> Engine::start(std::shared_ptr<Engine> self) {
  std::vector<std::string> working = self->settings().relays;
  auto fetched = co_await self->dir_->relays();
  // A failed or empty answer leaves the saved relay list in use.
  if (fetched && !fetched->empty()) {
    working = *fetched;
    self->update_settings([&](Settings& s) { s.relays = working; });
    self->save_settings();
  }

  bool allow_public = self->settings().allow_public_relays;
  core::NodeConfig config(net::SecretKey::from_bytes(self->identity_.secret_key));
  config.relay = choose_relays(working, allow_public);
  config.idle_timeout = std::chrono::seconds(45);
  config.keep_alive = std::chrono::seconds(10);
  config.send_workers = 4;
  config.send_window = 134217728;
  config.stream_receive_window = 33554432;
  config.receive_window = 134217728;
  config.bind_port = std::nullopt;
  config.local_discovery = true;
  // Last, so that the hook can override any value set above.
  if (self->options_.adjust_node_config) self->options_.adjust_node_config(config);

  // The engine owns the node and the node gets the authorizer, so a strong pointer here would form
  // a cycle that keeps the engine from being destroyed.
  auto authorizer = std::make_shared<DesktopAuthorizer>(std::weak_ptr<Engine>(self));
  auto node = core::Node::start(self->rt_, std::move(config), authorizer, self->events_tx_);
  if (!node) co_return base::fail(std::move(node.error()));
  auto shared = std::make_shared<const core::Node>(std::move(*node));
  std::shared_ptr<const core::Node> expected;
  // Succeeds only while node_ is empty, so of two starts one keeps its node and the other fails.
  if (!self->node_.compare_exchange_strong(expected, shared)) {
    co_return base::fail("node already started");  // the new node closes as it goes
  }

  self->emit_state();
  self->notify_first_launch();

  if (self->signed_in()) {
    // The engine is a parameter and not a capture: parameters live in the coroutine frame, while
    // captures would vanish with the lambda when start() returns. Presence begins after the
    // refresh has finished, and start() waits for neither.
    auto signed_in_work = [](std::shared_ptr<Engine> engine) -> asio::awaitable<void> {
      co_await Engine::refresh(engine);
      engine->start_presence();
    };
    asio::co_spawn(self->rt_.executor(), signed_in_work(self), asio::detached);
  }
  co_return base::ok();
}

void Engine::notify_first_launch() {
  {
    // Flag test and change share one lock, so concurrent calls show the notice once. The lock ends
    // before save_settings, which needs it.
    std::unique_lock lock(settings_mutex_);
    if (settings_.hide_notice_shown) return;
    settings_.hide_notice_shown = true;
  }
  save_settings();
  (void)app_->notify("Zolva is in your menu bar",
                     "Click the boat in the system tray to send files. It keeps receiving in the "
                     "background.");
}

}  // namespace zolva::desktop
