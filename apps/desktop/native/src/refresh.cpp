// Bringing the directory cache up to date, and signing out.
#include "log_targets.hpp"
#include "zolva/base/log.hpp"
#include "zolva/desktop/engine.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;
namespace log = base::log;

// The cache is brought up to date by two fetches, the account with its own devices and then the
// contacts. A failed fetch leaves the cached data alone, except that an account error starting
// with "401" signs out locally. Results are written under the cache lock, and the state is emitted
// after it is released. Signing out stops the presence link, then clears the settings, the
// client's token and the cache.
asio::awaitable<void> Engine::refresh_me(std::shared_ptr<Engine> self) {
  auto me = co_await self->dir_->fetch_me();
  if (!me) {
    if (me.error().message().starts_with("401")) {
      log::warn(kEngineTarget, "session no longer valid; signing out");
      co_await do_logout(self, false);
    } else {
      log::debug(kEngineTarget, "refresh_me: {}", me.error().chain());
    }
    co_return;
  }
  {
    std::unique_lock lock(self->settings_mutex_);
    self->settings_.user = me->user;
    self->settings_.device_id = me->device_id;
    // An empty relay list from the directory keeps the relays already stored.
    if (!me->relays.empty() && me->relays != self->settings_.relays) self->settings_.relays = me->relays;
  }
  self->save_settings();
  {
    std::unique_lock lock(self->cache_mutex_);
    for (const auto& d : me->devices) {
      // The last field is true for the account's own devices and false for those of contacts.
      // Entries are added or overwritten here, none removed.
      self->cache_.peers[d.id] = PeerEntry{me->user.id, me->user.name, d.name, true};
    }
    self->cache_.relay_blocked = me->relay_blocked;
    // The account is moved last, because the lines above still read from it.
    self->cache_.me = std::move(*me);
  }
  self->emit_state();
}

asio::awaitable<void> Engine::refresh_contacts(std::shared_ptr<Engine> self) {
  auto contacts = co_await self->dir_->list_contacts();
  if (!contacts) {
    log::debug(kEngineTarget, "refresh_contacts: {}", contacts.error().chain());
    co_return;
  }
  {
    std::unique_lock lock(self->cache_mutex_);
    for (const auto& c : *contacts) {
      for (const auto& d : c.devices) {
        self->cache_.peers[d.id] = PeerEntry{c.user.id, c.user.name, d.name, false};
      }
    }
    self->cache_.contacts = std::move(*contacts);
  }
  self->emit_state();
}

asio::awaitable<void> Engine::refresh(std::shared_ptr<Engine> self) {
  co_await refresh_me(self);
  co_await refresh_contacts(self);
}

asio::awaitable<void> Engine::do_logout(std::shared_ptr<Engine> self, bool remote) {
  // The remote request goes out before the token is cleared below. Its result is ignored, so the
  // local sign-out completes even if it fails.
  if (remote) (void)co_await self->dir_->sign_out();
  {
    std::lock_guard lock(self->presence_mutex_);
    if (self->presence_) {
      self->presence_->cancel();
      self->presence_.reset();
    }
  }
  {
    std::unique_lock lock(self->settings_mutex_);
    self->settings_.token.reset();
    self->settings_.user.reset();
    self->settings_.device_id.reset();
  }
  self->dir_->set_token(std::nullopt);
  self->save_settings();  // also removes the session from the Secret Service
  {
    std::unique_lock lock(self->cache_mutex_);
    self->cache_.me.reset();
    self->cache_.contacts.clear();
    self->cache_.peers.clear();
    self->cache_.directory_online = false;
  }
  self->emit_state();
}

}  // namespace zolva::desktop
