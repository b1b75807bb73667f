// The application's state and policy hub: settings, node, directory cache, approvals, tray
// text, reports and updates. One per process, shared by the shell's state registry, the
// commands and the background tasks.
//
//   auto made = Engine::create(runtime, app_handle);          // on the main thread, in setup
//   auto [engine, events] = std::move(*made);
//   co_spawn(rt.executor(), Engine::start(engine), ...);       // "engine start failed: ..."
//   co_spawn(rt.executor(), run_event_pump(engine, std::move(events)), detached);
//   std::string state = to_json_string(engine->ui_state());   // get_state
//
// Lock order: settings (read-write), then the directory cache (read-write), then, each briefly,
// the update mutex, the node's transfer table and the approvals mutex. No lock is held across a
// request, a notification, a window call, a file write or a wait; every call into the
// AppHandle happens with no engine lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/async.hpp"
#include "zolva/base/error.hpp"
#include "zolva/core/clock.hpp"
#include "zolva/core/config.hpp"
#include "zolva/core/directory.hpp"
#include "zolva/core/events.hpp"
#include "zolva/core/identity.hpp"
#include "zolva/core/node.hpp"
#include "zolva/desktop/app_handle.hpp"
#include "zolva/desktop/secret_store.hpp"
#include "zolva/desktop/settings.hpp"
#include "zolva/desktop/ui_state.hpp"

namespace zolva::desktop {

inline constexpr const char* kAppVersion = "0.2.6";
inline constexpr const char* kAppIdentifier = "com.kestrovane.zolva";
inline constexpr const char* kPlatform = "linux";
inline constexpr std::size_t kEventChannelCapacity = 512;

// Every wait and period the application fixes. The program keeps the defaults; tests shrink
// them and check that each is used.
struct EngineTimings {
  // After a sign-in: between telling the endpoint its network changed and publishing the address.
  base::Duration after_sign_in = std::chrono::milliseconds(1500);
  // How long a sender the directory refused is refused again without asking.
  std::chrono::seconds refusal_memory{60};
  // The tray is not redrawn with the same detail text within this time.
  std::chrono::steady_clock::duration tray_skip = std::chrono::seconds(1);
  // Directory refresh timer period (its first tick is at once).
  base::Duration refresh_period = std::chrono::seconds(120);
  // Update timer: the first check after start, then the wait after each check.
  base::Duration first_update_check = std::chrono::seconds(30);
  base::Duration update_period = std::chrono::hours(6);
};

struct EngineOptions {
  // Where the monotonic and wall-clock readings come from (refusal memory, tray skip rule,
  // last_seen, finished_at).
  std::shared_ptr<const core::Clock> clock = core::real_clock();
  EngineTimings timings;
  // Where the session token is kept; nullptr gives the session bus's Secret Service.
  std::shared_ptr<SecretStore> secrets;
  // Changes the node's configuration after the engine has filled it in (tests: loopback only,
  // no discovery, short transfer waits). Not used by the program.
  std::function<void(core::NodeConfig&)> adjust_node_config;
  // The directory client's total time-out per request.
  std::chrono::milliseconds directory_timeout = core::directory::DirectoryClient::default_timeout;
};

// The engine's record of a known device, keyed by its endpoint id.
struct PeerEntry {
  std::string user_id;
  std::string user_name;
  std::string device_name;
  bool own = false;
  bool operator==(const PeerEntry&) const = default;
};

// What the engine knows from the directory service.
struct Cache {
  std::optional<core::directory::MeResponse> me;
  std::vector<core::directory::ContactInfo> contacts;
  std::unordered_map<std::string, PeerEntry> peers;
  // Endpoint id → monotonic time of the directory's last refusal.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> denied_peers;
  bool directory_online = false;
  bool relay_blocked = false;
};

struct UpdateInfo {
  std::shared_ptr<UpdateHandle> pending_handle;  // with pending_bytes: the package to install
  std::optional<std::vector<std::uint8_t>> pending_bytes;
  std::optional<std::string> ready;
  std::optional<std::string> error;
  bool checking = false;
};

// Runs its action once, when destroyed.
class OnDrop {
 public:
  explicit OnDrop(std::function<void()> action) : action_(std::move(action)) {}
  ~OnDrop() {
    if (action_) action_();
  }
  OnDrop(const OnDrop&) = delete;
  OnDrop& operator=(const OnDrop&) = delete;

 private:
  std::function<void()> action_;
};

class Engine;

// The node's question about an incoming offer, answered by Engine::decide. Holds the engine
// weakly, so the node never keeps the engine alive.
class DesktopAuthorizer final : public core::Authorizer {
 public:
  explicit DesktopAuthorizer(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}
  boost::asio::awaitable<core::Decision> authorize(core::PeerKey sender,
                                                   core::OfferSummary summary) override;

 private:
  std::weak_ptr<Engine> engine_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using Created = std::pair<std::shared_ptr<Engine>, base::Receiver<core::Event>>;

  // Resolves and creates the data folder, loads the settings (and the token from the Secret
  // Service), loads or creates the identity, builds the directory client and the event channel.
  // Starts nothing and makes no request. `rt` must outlive the engine.
  static base::Result<Created> create(base::Runtime& rt, std::shared_ptr<AppHandle> app,
                                      EngineOptions options = {});

  // Fetches the relays, starts the node, emits the first state, shows the first-launch notice
  // and, when signed in, refreshes and opens the presence link. Called once.
  static boost::asio::awaitable<base::Result<void>> start(std::shared_ptr<Engine> self);

  // --- settings -------------------------------------------------------------------------------
  // A copy of the settings (token included: do not log it).
  Settings settings() const;
  // Changes the settings in memory under the write lock; follow with save_settings().
  void update_settings(const std::function<void(Settings&)>& change);
  bool signed_in() const;
  // Writes the settings whole (one save at a time); failures are logged.
  void save_settings();
  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // --- state ----------------------------------------------------------------------------------
  UiState ui_state() const;
  std::vector<UiTransfer> ui_transfers() const;
  // Builds the UiState and emits it as "zolva://state" to every window; failures ignored.
  void emit_state() const;

  // --- offers and approvals -------------------------------------------------------------------
  boost::asio::awaitable<core::Decision> decide(core::PeerKey sender, core::OfferSummary summary);
  bool approve_transfer(const std::string& id, bool accept);
  void set_auto_accept(const std::string& user_id, bool enabled);
  std::optional<std::pair<std::string, bool>> lookup_device(const std::string& endpoint_id) const;
  std::pair<std::string, std::string> peer_names(const std::string& endpoint_id) const;
  std::optional<std::pair<std::string, std::string>> target_for_peer(
      const std::string& endpoint_id) const;

  // --- event pump, notifications, tray --------------------------------------------------------
  boost::asio::awaitable<void> handle_event(core::Event event);
  // A desktop notification, shown only while notifications are on.
  void notify(const std::string& title, const std::string& body) const;
  boost::asio::awaitable<void> report(core::TransferSnapshot snapshot);
  void update_tray();
  void set_status_item(std::shared_ptr<MenuItem> item);

  // --- directory ------------------------------------------------------------------------------
  static boost::asio::awaitable<void> refresh(std::shared_ptr<Engine> self);
  static boost::asio::awaitable<void> refresh_me(std::shared_ptr<Engine> self);
  static boost::asio::awaitable<void> refresh_contacts(std::shared_ptr<Engine> self);
  static boost::asio::awaitable<void> do_logout(std::shared_ptr<Engine> self, bool remote);
  void start_presence();
  boost::asio::awaitable<void> handle_directory_event(core::directory::DirectoryEvent event);

  // --- sign-in --------------------------------------------------------------------------------
  boost::asio::awaitable<base::Result<core::directory::DeviceAuthStarted>> login_start();
  // true: signed in now; false: still waiting.
  static boost::asio::awaitable<base::Result<bool>> login_poll(std::shared_ptr<Engine> self,
                                                               std::string device_code);

  // --- sending --------------------------------------------------------------------------------
  // The new transfer's id (32 hex characters); "engine not ready", "bad device id", or the
  // node's error.
  static boost::asio::awaitable<base::Result<std::string>> send_files(
      std::shared_ptr<Engine> self, std::vector<std::string> paths, std::string device_id);
  base::Result<net::EndpointAddr> addr_for(const std::string& device_id) const;

  // --- updates --------------------------------------------------------------------------------
  // A version (downloaded now or before), nothing (up to date, or a check already running and
  // nothing ready), or the error text.
  static boost::asio::awaitable<base::Result<std::optional<std::string>>> check_updates(
      std::shared_ptr<Engine> self, bool user_started);
  // Returns only on failure: "no update has been downloaded yet", or the installer's text.
  base::Error restart_to_update();

  // --- parts ----------------------------------------------------------------------------------
  // The node once it runs; nullptr before ("engine not ready").
  std::shared_ptr<const core::Node> node() const { return node_.load(); }
  const std::shared_ptr<core::directory::DirectoryClient>& dir() const { return dir_; }
  const std::shared_ptr<AppHandle>& app() const { return app_; }
  const core::Identity& identity() const { return identity_; }
  std::string endpoint_id() const { return endpoint_id_; }
  const EngineTimings& timings() const { return options_.timings; }
  base::Runtime& runtime() const { return rt_; }
  // A copy of the directory cache (tests, diagnostics).
  Cache cache_snapshot() const;

  Engine(base::Runtime& rt, std::shared_ptr<AppHandle> app, EngineOptions options,
         std::filesystem::path data_dir, Settings settings, core::Identity identity,
         std::shared_ptr<core::directory::DirectoryClient> dir,
         base::Sender<core::Event> events_tx);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  struct PendingApproval {
    UiApproval approval;
    std::shared_ptr<base::OneShotSender<bool>> answer;
  };

  void notify_first_launch();
  std::optional<std::string> file_token_for_save(const Settings& copy);
  UiTransfer make_ui_transfer(core::TransferSnapshot snapshot) const;
  std::pair<std::string, std::string> peer_names_locked(const Cache& cache,
                                                        const std::string& endpoint_id) const;
  void remove_approval(const std::string& id, const std::shared_ptr<base::OneShotSender<bool>>& mine);
  void emit_json(std::string_view event, std::string payload) const;

  base::Runtime& rt_;
  std::shared_ptr<AppHandle> app_;
  EngineOptions options_;
  std::filesystem::path data_dir_;
  std::filesystem::path settings_path_;
  core::Identity identity_;
  std::string endpoint_id_;
  std::shared_ptr<core::directory::DirectoryClient> dir_;
  base::Sender<core::Event> events_tx_;
  std::shared_ptr<SecretStore> secrets_;

  mutable std::shared_mutex settings_mutex_;
  Settings settings_;
  std::atomic<std::shared_ptr<const core::Node>> node_;
  mutable std::shared_mutex cache_mutex_;
  Cache cache_;
  std::mutex presence_mutex_;
  std::optional<base::CancellationToken> presence_;
  std::mutex reported_mutex_;
  std::unordered_set<std::string> reported_;
  std::mutex status_item_mutex_;
  std::shared_ptr<MenuItem> status_item_;
  std::mutex tray_mutex_;
  std::pair<std::chrono::steady_clock::time_point, std::string> tray_last_;
  mutable std::mutex approvals_mutex_;
  std::vector<PendingApproval> approvals_;
  mutable std::mutex update_mutex_;
  UpdateInfo update_;
  // One save at a time, so two saves never mix their writes; also guards what the Secret
  // Service is known to hold.
  std::mutex save_mutex_;
  bool secret_fallback_logged_ = false;
  std::optional<std::string> secret_stored_;  // the token the Secret Service holds, as far as known
  bool secret_cleared_once_ = false;           // a signed-out save has removed any item left behind
};

// The event pump: handles the node's events one after another until the channel closes.
boost::asio::awaitable<void> run_event_pump(std::shared_ptr<Engine> engine,
                                            base::Receiver<core::Event> events);

}  // namespace zolva::desktop
