// The presence link's dispatcher: directory events turned into cache changes, wake-ups,
// notifications, refreshes and knocks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zolva/desktop/engine.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;
using core::directory::DirectoryEvent;

namespace {

// Directory events reach the engine through a channel that the presence link fills and one
// coroutine drains. Each handler is awaited before the next event is taken, so cache changes
// follow arrival order and a slow refresh holds back later events. Cache fields are changed under
// their mutex, which is released before any co_await or state update.
asio::awaitable<void> dispatch(std::shared_ptr<Engine> engine, base::Receiver<DirectoryEvent> rx) {
  for (;;) {
    auto ev = co_await rx.receive();
    if (!ev) break;
    co_await engine->handle_directory_event(std::move(*ev));
  }
}

}  // namespace

void Engine::start_presence() {
  std::lock_guard lock(presence_mutex_);
  // Cancelling the earlier link first leaves at most one uncancelled; do_logout cancels through
  // the same member under the same mutex.
  if (presence_) presence_->cancel();
  base::CancellationToken stop;
  presence_ = stop;
  auto [tx, rx] = base::make_channel<DirectoryEvent>(core::directory::presence_channel_capacity);
  core::directory::PresenceLink::spawn(rt_.executor(), dir_, std::move(tx), stop);
  // The shared pointer keeps the engine alive until the channel ends and the dispatch loop breaks.
  asio::co_spawn(rt_.executor(), dispatch(shared_from_this(), std::move(rx)), asio::detached);
}

asio::awaitable<void> Engine::handle_directory_event(DirectoryEvent event) {
  auto self = shared_from_this();
  if (std::holds_alternative<DirectoryEvent::Connected>(event)) {
    {
      std::unique_lock lock(cache_mutex_);
      cache_.directory_online = true;
    }
    if (auto node = this->node()) (void)co_await dir_->publish_addr(node->addr());
    emit_state();
  } else if (std::holds_alternative<DirectoryEvent::Disconnected>(event)) {
    {
      std::unique_lock lock(cache_mutex_);
      cache_.directory_online = false;
    }
    emit_state();
  } else if (auto* p = std::get_if<DirectoryEvent::Presence>(&event)) {
    bool known = false;
    {
      std::shared_lock lock(cache_mutex_);
      known = cache_.peers.contains(p->device_id);
    }
    // A device missing from the cache triggers a contact fetch first, so that the marking below
    // can find it. The shared lock is already released, because refresh_contacts takes the same
    // mutex exclusively.
    if (!known) co_await refresh_contacts(self);
    auto since = options_.clock->system_now().time_since_epoch();
    // A clock set before 1970 counts as 0; casting -1 second to unsigned would give
    // 18446744073709551615.
    std::uint64_t now = since.count() < 0 ? 0 : static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
    {
      std::unique_lock lock(cache_mutex_);
      auto mark = [&](core::directory::DeviceInfo& d) {
        if (d.id == p->device_id) {
          d.online = p->online;
          d.last_seen = now;
        }
      };
      // The device may belong to a contact or to this account, so both lists are searched.
      // last_seen is set for going offline as well as for coming online.
      for (auto& c : cache_.contacts) {
        for (auto& d : c.devices) mark(d);
      }
      if (cache_.me) {
        for (auto& d : cache_.me->devices) mark(d);
      }
    }
    if (p->online) {
      if (auto node = this->node()) node->wake_peer_hex(p->device_id);
    }
    emit_state();
  } else if (auto* r = std::get_if<DirectoryEvent::ContactRequest>(&event)) {
    notify("Contact request", fmt::format("{} wants to send you files{}", r->from.name,
                                          r->note ? ": " + *r->note : std::string()));
    co_await refresh_contacts(self);
  } else if (std::holds_alternative<DirectoryEvent::ContactUpdated>(event) ||
             std::holds_alternative<DirectoryEvent::DevicesChanged>(event)) {
    co_await refresh(self);
  } else if (std::holds_alternative<DirectoryEvent::LimitsChanged>(event)) {
    co_await refresh_me(self);
  } else if (auto* n = std::get_if<DirectoryEvent::Notice>(&event)) {
    notify("Zolva", n->text);
  } else if (auto* k = std::get_if<DirectoryEvent::Knock>(&event)) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["from"] = k->from_user;
    payload["root_name"] = k->root_name;
    payload["total_bytes"] = k->total_bytes;
    emit_json("zolva://knock", core::to_json_string(payload));
  }
}

}  // namespace zolva::desktop
