// The event pump: notifications, drop windows, transfer reports, tray text and the events that
// keep the windows up to date.
#include <cmath>

#include "log_targets.hpp"
#include "zolva/base/log.hpp"
#include "zolva/desktop/engine.hpp"
#include "zolva/desktop/tray.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;
namespace log = base::log;
using core::Event;

// Core events come off a channel one at a time and become notifications, drop windows, transfer
// reports, tray text and window events. Work specific to one kind of event comes first; then the
// event is forwarded as JSON, the tray is updated, and either the transfer list or a state update
// goes out. Reports are deduplicated by transfer id and status. Tray updates are throttled while
// their detail text stays the same.
std::string size_text(std::uint64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  double v = static_cast<double>(bytes);
  std::size_t i = 0;
  while (v >= 1024.0 && i + 1 < std::size(units)) {
    v /= 1024.0;
    ++i;
  }
  // Whole values drop their decimals: 2048 becomes "2 KiB", while 1536 is divided once to 1.5 and
  // becomes "1.50 KiB".
  if (v == std::floor(v)) return fmt::format("{:.0f} {}", v, units[i]);
  return fmt::format("{:.2f} {}", v, units[i]);
}

asio::awaitable<void> run_event_pump(std::shared_ptr<Engine> engine, base::Receiver<Event> events) {
  for (;;) {
    auto next = co_await events.receive();
    if (!next) break;
    co_await engine->handle_event(std::move(*next));
  }
}

void Engine::notify(const std::string& title, const std::string& body) const {
  {
    // The lock covers only the check of the setting, so the application's notification call runs
    // without it.
    std::shared_lock lock(settings_mutex_);
    if (!settings_.notifications) return;
  }
  (void)app_->notify(title, body);
}

void Engine::set_status_item(std::shared_ptr<MenuItem> item) {
  std::lock_guard lock(status_item_mutex_);
  status_item_ = std::move(item);
}

asio::awaitable<void> Engine::report(core::TransferSnapshot snapshot) {
  if (!signed_in()) co_return;
  // The status is part of the key, so one transfer can be reported once for each different status
  // it ends in.
  std::string key = snapshot.id + ":" + core::debug_text(snapshot.status);
  {
    std::lock_guard lock(reported_mutex_);
    // The key goes in before the request is sent, and a failed request does not take it out again.
    if (!reported_.insert(key).second) co_return;
  }
  core::directory::TransferReport r;
  r.transfer_id = snapshot.id;
  r.direction = std::string(core::to_string(snapshot.direction));
  r.peer_device = snapshot.peer;
  r.bytes = snapshot.bytes_done;
  r.relayed_bytes = snapshot.relayed_bytes;
  r.files = snapshot.files_done;
  if (std::holds_alternative<core::TransferStatus::Completed>(snapshot.status)) {
    r.status = "completed";
  } else if (std::holds_alternative<core::TransferStatus::Cancelled>(snapshot.status)) {
    r.status = "cancelled";
  } else {
    // Any status other than completed or cancelled is reported as failed.
    r.status = "failed";
  }
  r.started_at = snapshot.started_at;
  auto since = options_.clock->system_now().time_since_epoch();
  r.finished_at = since.count() < 0 ? 0 : static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
  r.root_name = snapshot.root_name;
  auto sent = co_await dir_->report_transfer(std::move(r));
  if (!sent) log::debug(kEngineTarget, "report: {}", sent.error().chain());
}

void Engine::update_tray() {
  std::vector<core::TransferSnapshot> live;
  if (auto node = this->node()) {
    for (auto& t : node->transfers()) {
      if (!t.status.is_terminal()) live.push_back(std::move(t));
    }
  }
  const std::size_t n = live.size();
  std::string detail;
  std::string text;
  if (n > 0) {
    std::uint64_t up = 0, down = 0;
    // The conditional yields a reference, so the speed is added to up for a send and to down for
    // anything else.
    for (const auto& t : live) (t.direction == core::Direction::send ? up : down) += t.speed_bps;
    std::vector<std::string> parts;
    if (up != 0) parts.push_back(fmt::format("\u2191 {}/s", size_text(up)));
    if (down != 0) parts.push_back(fmt::format("\u2193 {}/s", size_text(down)));
    if (parts.empty()) {
      // With transfers open but no speed yet, the detail is a count, such as "1 transfer" or "3
      // transfers".
      detail = fmt::format("{} transfer{}", n, n == 1 ? "" : "s");
    } else {
      detail = parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) detail += "  " + parts[i];
    }
    text = fmt::format("Zolva \u00b7 {} active \u00b7 {}", n, detail);
  } else {
    text = "Zolva \u00b7 idle";
  }
  {
    std::lock_guard lock(tray_mutex_);
    auto now = options_.clock->monotonic_now();
    // An update is skipped only when the detail is unchanged and the last one is recent. Going
    // idle passes at once, because the idle detail is empty and an active one never is.
    if (detail == tray_last_.second && now - tray_last_.first < options_.timings.tray_skip) return;
    tray_last_ = {now, detail};
  }
  if (auto tray = app_->tray_by_id("main")) {
    (void)tray->set_tooltip(text);
    (void)tray->set_icon_png(n > 0 ? tray_icon_active_png() : tray_icon_idle_png());
  }
  std::lock_guard lock(status_item_mutex_);
  if (status_item_) (void)status_item_->set_text(text);
}

asio::awaitable<void> Engine::handle_event(Event event) {
  if (auto* a = std::get_if<Event::AddrChanged>(&event)) {
    if (signed_in()) {
      // The event carries the address in its JSON form; read it back into the address type.
      auto parsed = core::directory::decode<net::EndpointAddr>(core::to_json_string(a->addr));
      if (parsed) (void)co_await dir_->publish_addr(std::move(*parsed));
    }
  } else if (auto* o = std::get_if<Event::IncomingOffer>(&event)) {
    if (o->accepted) {
      auto names = peer_names(o->peer);
      notify("Incoming files",
             fmt::format("{} is sending {} ({})", names.first, o->root_name, size_text(o->total_bytes)));
      if (auto target = target_for_peer(o->peer)) {
        (void)app_->open_drop_window_opts(target->first, target->second, false);
      }
    }
  } else if (auto* c = std::get_if<Event::TransferCompleted>(&event)) {
    auto names = peer_names(c->snapshot.peer);
    if (c->snapshot.direction == core::Direction::receive) {
      notify("Received", fmt::format("{} from {}", c->snapshot.root_name, names.first));
    } else {
      notify("Sent", fmt::format("{} to {}", c->snapshot.root_name, names.first));
    }
    co_await report(c->snapshot);
  } else if (auto* f = std::get_if<Event::TransferFailed>(&event)) {
    // A cancelled transfer raises no notification, but it is still reported below.
    if (!std::holds_alternative<core::TransferStatus::Cancelled>(f->snapshot.status)) {
      // The reason is asked for only when the status is Failed; otherwise the text falls back to
      // "failed".
      const std::string* reason = std::get_if<core::TransferStatus::Failed>(&f->snapshot.status)
                                      ? f->snapshot.status.reason()
                                      : nullptr;
      notify("Transfer failed",
             fmt::format("{}: {}", f->snapshot.root_name, reason ? *reason : std::string("failed")));
    }
    co_await report(f->snapshot);
  }

  // The branches above only read or copy from the event, so it is still whole here; moving parts
  // out of it there would leave gaps in this JSON.
  emit_json("zolva://event", core::to_json_string(event));
  update_tray();
  // Progress events send just the transfer list; other kinds send a state update.
  if (std::holds_alternative<Event::TransferProgress>(event)) {
    emit_json("zolva://transfers", to_json_string(ui_transfers()));
  } else {
    emit_state();
  }
}

}  // namespace zolva::desktop
