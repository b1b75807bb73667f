// An engine whose directory does not answer (a refused loopback port), for tests that drive the
// engine's policy directly with a known cache.
#pragma once

#include "support/scene.hpp"
#include "zolva/base/hex.hpp"

namespace zolva::desktop::test {

// Member order matters: destruction runs in reverse, so the event receiver and this object's hold
// on the engine go first, and the runtime they were created with goes last.
struct Offline {
  explicit Offline(nlohmann::ordered_json settings = nlohmann::ordered_json::object(), EngineOptions options = {},
                   std::string identity_hex = std::string(64, '1')) {
    // A caller's own address wins, which lets a test point the same fixture at a directory that
    // answers.
    if (!settings.contains("api_base")) settings["api_base"] = "http://127.0.0.1:1";
    // Both files must be in place before Engine::create, which is given the same data folder
    // through the FakeApp.
    write_file(tmp.path() / "data" / "settings.json", settings.dump());
    write_file(tmp.path() / "data" / "identity.key", identity_hex);
    fake = std::make_shared<FakeApp>(tmp.path() / "data");
    // Fills the gap only when the test brought no store.
    if (!options.secrets) options.secrets = make_unavailable_secret_store();
    auto made = Engine::create(rt, fake, std::move(options));
    if (!made) throw std::runtime_error(made.error().chain());
    engine = made->first;
    events.emplace(std::move(made->second));
  }

  base::Runtime rt{4, 2};
  TempDir tmp;
  std::shared_ptr<FakeApp> fake;
  std::shared_ptr<Engine> engine;
  std::optional<base::Receiver<core::Event>> events;
};

inline core::directory::DeviceInfo device(std::string id, std::string name, bool online = false) {
  core::directory::DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.platform = "linux";
  d.online = online;
  return d;
}

inline core::directory::ContactInfo contact(std::string user_id, std::string name, std::string status,
                                            std::vector<core::directory::DeviceInfo> devices = {}) {
  core::directory::ContactInfo c;
  c.user = {std::move(user_id), name + "@example.org", name, false};
  c.status = std::move(status);
  c.devices = std::move(devices);
  return c;
}

}  // namespace zolva::desktop::test
