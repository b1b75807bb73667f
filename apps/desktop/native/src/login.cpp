// Sign-in by device authorization.
#include "zolva/desktop/engine.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;

// Sign-in takes two steps: one call asks the directory to start a device authorization, and the
// other polls with the device code until it stops returning false. A successful poll stores the
// session in the settings, gives the token to the directory client and saves. Only then does it
// refresh the cache and start the presence link, since both go through that client.
asio::awaitable<base::Result<core::directory::DeviceAuthStarted>> Engine::login_start() {
  core::directory::DeviceAuthStart start;
  start.endpoint_id = endpoint_id_;
  {
    std::shared_lock lock(settings_mutex_);
    start.device_name = device_name(settings_);
  }
  start.platform = kPlatform;
  auto started = co_await dir_->device_auth_start(std::move(start));
  co_return started;
}

asio::awaitable<base::Result<bool>> Engine::login_poll(std::shared_ptr<Engine> self, std::string device_code) {
  auto polled = co_await self->dir_->device_auth_poll(std::move(device_code));
  if (!polled) co_return base::fail(std::move(polled.error()));
  // A failed request was handled above; an empty inner value means there is no result yet, so the
  // caller polls again.
  if (!*polled) co_return false;
  core::directory::DeviceAuthResult result = std::move(**polled);
  {
    std::unique_lock lock(self->settings_mutex_);
    self->settings_.token = result.token;
    self->settings_.user = result.user;
    self->settings_.device_id = result.device_id;
  }
  self->dir_->set_token(result.token);
  self->save_settings();
  if (auto node = self->node()) {
    net::Endpoint ep = node->endpoint();
    if (!ep.is_closed()) ep.network_changed();
    co_await base::sleep(self->options_.timings.after_sign_in);
    (void)co_await self->dir_->publish_addr(node->addr());
  }
  co_await refresh(self);
  self->start_presence();
  co_return true;
}

}  // namespace zolva::desktop
