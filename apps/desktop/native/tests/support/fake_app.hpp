// A recording application handle for the engine's tests: every call is recorded, any operation
// can be told to fail, a hook can run inside an emission (to call back into the engine), and the
// updater is scripted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolva/desktop/app_handle.hpp"

namespace zolva::desktop::test {

struct Emission {
  std::string label;  // empty: every window
  std::string event;
  std::string payload;
};
struct Notification {
  std::string title;
  std::string body;
};
struct DropWindow {
  std::string key;
  std::string title;
  bool focus = false;
};

// FakeTray stores a reference to FakeApp, and FakeApp creates a FakeTray, so one of the two has to
// be declared ahead.
class FakeApp;

// Keeps no records itself; its calls go into the lists of the FakeApp, under that object's lock.
class FakeTray final : public TrayIcon {
 public:
  explicit FakeTray(FakeApp& app) : app_(app) {}
  base::Result<void> set_tooltip(std::string text) override;
  base::Result<void> set_icon_png(std::span<const std::uint8_t> png) override;

 private:
  // A plain reference: a tray obtained from tray_by_id must not be used after its FakeApp is gone.
  FakeApp& app_;
};

// Keeps the history of texts, not just the latest, so a test can check the order of changes.
class FakeMenuItem final : public MenuItem {
 public:
  base::Result<void> set_text(std::string text) override {
    std::lock_guard lock(mu);
    texts.push_back(std::move(text));
    return base::ok();
  }
  // Returns a copy made under the lock, so the caller can walk it while another thread sets a new
  // text.
  std::vector<std::string> all() const {
    std::lock_guard lock(mu);
    return texts;
  }
  mutable std::mutex mu;
  std::vector<std::string> texts;
};

// A scripted feed: the version it names (none: up to date), failures, and what was asked.
struct FakeFeed {
  // Guards the fields below. The feed is shared by FakeApp, its updaters and their update handles,
  // so a test must hold this too when it changes the script while the engine is running.
  std::mutex mu;
  std::optional<std::string> version;
  std::optional<std::string> updater_error;
  std::optional<std::string> check_error;
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  // Has a value from the start because restart() has no success result: it wraps this text in the
  // Error it returns.
  std::optional<std::string> restart_error = std::string("restart refused in tests");
  int checks = 0;
  int downloads = 0;
  std::vector<std::string> installed;  // package texts
  int restarts = 0;
  // While set, a check waits until it is cleared (to overlap checks).
  bool hold_check = false;
  // A check waits here without a time limit, so clearing hold_check must be followed by a notify.
  std::condition_variable cv;
};

// Shares ownership of the feed, so it stays usable after the updater that produced it has been
// destroyed.
class FakeUpdateHandle final : public UpdateHandle {
 public:
  FakeUpdateHandle(std::shared_ptr<FakeFeed> feed, std::string v) : feed_(std::move(feed)), v_(std::move(v)) {}
  std::string version() const override { return v_; }
  base::Result<std::vector<std::uint8_t>> download_and_verify() override {
    std::lock_guard lock(feed_->mu);
    // Counted before the failure test, so refused downloads are included.
    ++feed_->downloads;
    if (feed_->download_error) return base::fail(*feed_->download_error);
    // The content is derived from the version: "1.2.0" yields the bytes of "package 1.2.0", which
    // install() turns back into text, letting a test see which version was installed.
    std::string pkg = "package " + v_;
    return std::vector<std::uint8_t>(pkg.begin(), pkg.end());
  }
  base::Result<void> install(std::span<const std::uint8_t> package) override {
    std::lock_guard lock(feed_->mu);
    // A refused install returns before anything is added to installed.
    if (feed_->install_error) return base::fail(*feed_->install_error);
    feed_->installed.emplace_back(package.begin(), package.end());
    return base::ok();
  }

 private:
  std::shared_ptr<FakeFeed> feed_;
  std::string v_;
};

class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(std::shared_ptr<FakeFeed> feed) : feed_(std::move(feed)) {}
  base::Result<std::shared_ptr<UpdateHandle>> check() override {
    std::unique_lock lock(feed_->mu);
    // Counted before the wait. The wait releases the lock, so a test can see that a held check has
    // begun.
    ++feed_->checks;
    feed_->cv.wait(lock, [&] { return !feed_->hold_check; });
    // The script is read after the wait, so changes made while a check is held decide its result.
    if (feed_->check_error) return base::fail(*feed_->check_error);
    // A null handle inside a successful result means there is no update, which differs from a
    // failed check.
    if (!feed_->version) return std::shared_ptr<UpdateHandle>();
    return std::shared_ptr<UpdateHandle>(std::make_shared<FakeUpdateHandle>(feed_, *feed_->version));
  }

 private:
  std::shared_ptr<FakeFeed> feed_;
};

// Two locks are in use: mu_ for the recorded calls and switches, and the feed's own mutex for the
// updater script. No method here holds both at once.
class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  base::Result<void> emit_all(std::string_view event, std::string json_payload) override {
    // The empty label marks a broadcast and tells it apart from emit_to in the records.
    return record_emission("", event, std::move(json_payload));
  }
  base::Result<void> emit_to(std::string_view label, std::string_view event, std::string json_payload) override {
    return record_emission(std::string(label), event, std::move(json_payload));
  }
  base::Result<void> notify(std::string title, std::string body) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure is decided, so a refused notification still appears in
    // notifications().
    notifications_.push_back({std::move(title), std::move(body)});
    cv_.notify_all();
    if (failing_.contains("notify")) return base::fail("notification refused");
    return base::ok();
  }
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
    std::lock_guard lock(mu_);
    // Null stands for a missing tray, either because of another id or because set_has_tray(false)
    // was called.
    if (id != "main" || !has_tray_) return nullptr;
    return tray_;
  }
  base::Result<void> open_drop_window_opts(std::string key, std::string title, bool focus) override {
    std::lock_guard lock(mu_);
    windows_.push_back({std::move(key), std::move(title), focus});
    cv_.notify_all();
    if (failing_.contains("open_drop_window_opts")) return base::fail("no window");
    return base::ok();
  }
  base::Result<std::filesystem::path> app_data_dir() override {
    std::lock_guard lock(mu_);
    if (failing_.contains("app_data_dir")) return base::fail("no home folder");
    return data_dir_;
  }
  base::Result<std::shared_ptr<Updater>> updater() override {
    // Takes the feed's lock instead of mu_, as the script belongs to the feed.
    std::lock_guard f(feed->mu);
    if (feed->updater_error) return base::fail(*feed->updater_error);
    return std::shared_ptr<Updater>(std::make_shared<FakeUpdater>(feed));
  }
  base::Error restart() override {
    std::lock_guard f(feed->mu);
    ++feed->restarts;
    return base::Error(*feed->restart_error);
  }

  // --- control and inspection ---
  void fail(const std::string& op) {
    std::lock_guard lock(mu_);
    // The names that have an effect are "emit", "notify", "open_drop_window_opts" and
    // "app_data_dir". "emit" covers both emit_all and emit_to. A failure stays on for the life of
    // the object.
    failing_.insert(op);
  }
  void set_has_tray(bool v) {
    std::lock_guard lock(mu_);
    has_tray_ = v;
  }
  // Runs inside every emission, with no lock of the fake held.
  void on_emit(std::function<void(const Emission&)> hook) {
    // Replaces the previous hook. An emission that has already copied the old one may still run
    // it.
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<Emission> emissions() const {
    // The lock protects the copy being made; the caller then owns a snapshot that later calls
    // don't change.
    std::lock_guard lock(mu_);
    return emissions_;
  }
  std::vector<Emission> emissions(const std::string& event) const {
    std::lock_guard lock(mu_);
    std::vector<Emission> out;
    for (const auto& e : emissions_) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  std::vector<Notification> notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  std::vector<DropWindow> windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mu_);
    return tooltips_;
  }
  std::vector<std::size_t> icon_sizes() const {
    std::lock_guard lock(mu_);
    return icons_;
  }
  // Empties the records only. Failures, the hook, the tray switch and the feed with its counters
  // stay as they are.
  void clear() {
    std::lock_guard lock(mu_);
    emissions_.clear();
    notifications_.clear();
    windows_.clear();
    tooltips_.clear();
    icons_.clear();
  }
  // The last "zolva://state" payload, parsed.
  nlohmann::json last_state() const {
    auto list = emissions("zolva://state");
    // Becomes a JSON null, so a test can tell that no state has been emitted yet.
    if (list.empty()) return nullptr;
    return nlohmann::json::parse(list.back().payload);
  }

  // Waits until `pred` holds over the recorded calls (checked after every call and every 20 ms).
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Called without the lock, because predicates usually call emissions() or similar, which
      // lock mu_ themselves; the mutex isn't recursive.
      if (pred()) return true;
      std::unique_lock lock(mu_);
      // A call recorded between the predicate and this wait sends its notify too early to be
      // noticed. The 20 ms cap limits that delay, and also picks up conditions that no recorded
      // call announces.
      if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        // Released before the last look for the same reason, which still catches a condition that
        // came true right at the deadline.
        lock.unlock();
        return pred();
      }
    }
  }

  std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();

 private:
  // FakeTray writes straight into tooltips_ and icons_.
  friend class FakeTray;

  base::Result<void> record_emission(std::string label, std::string_view event, std::string payload) {
    Emission e{std::move(label), std::string(event), std::move(payload)};
    std::function<void(const Emission&)> hook;
    bool failing = false;
    {
      std::lock_guard lock(mu_);
      emissions_.push_back(e);
      // Hook and failure switch are taken together under the lock, then used after it is released.
      // A hook may therefore emit again or inspect the records without deadlock, and it already
      // finds its own emission there. Calling fail("emit") inside it affects the next emission,
      // not this one.
      hook = hook_;
      failing = failing_.contains("emit");
      cv_.notify_all();
    }
    if (hook) hook(e);
    if (failing) return base::fail("emission refused");
    return base::ok();
  }

  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<std::string> failing_;
  bool has_tray_ = true;
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>(*this);
  std::function<void(const Emission&)> hook_;
  std::vector<Emission> emissions_;
  std::vector<Notification> notifications_;
  std::vector<DropWindow> windows_;
  std::vector<std::string> tooltips_;
  std::vector<std::size_t> icons_;
};

// Defined down here because the body needs the complete FakeApp.
inline base::Result<void> FakeTray::set_tooltip(std::string text) {
  std::lock_guard lock(app_.mu_);
  app_.tooltips_.push_back(std::move(text));
  return base::ok();
}
inline base::Result<void> FakeTray::set_icon_png(std::span<const std::uint8_t> png) {
  std::lock_guard lock(app_.mu_);
  // Keeps the byte count, not the image, so tests can compare sizes but not content.
  app_.icons_.push_back(png.size());
  return base::ok();
}

}  // namespace zolva::desktop::test
