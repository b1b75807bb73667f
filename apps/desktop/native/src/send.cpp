// Sending files: the target's address, the node's send, and the knock.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zolva/core/util.hpp"
#include "zolva/desktop/engine.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What the file system reports for the path itself (links followed); 0 when it cannot be read.
std::uint64_t entry_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The parameters are taken by value because this coroutine runs detached and may outlive the send
// that spawned it. The result is dropped, so a failed knock leaves the send untouched.
asio::awaitable<void> knock(std::shared_ptr<core::directory::DirectoryClient> dir, std::string device_id,
                            std::string root_name, std::uint64_t total) {
  (void)co_await dir->knock(std::move(device_id), std::move(root_name), total);
}

}  // namespace

// The address comes from the account's own devices, then from the contacts, and failing both is
// the bare public key. The configured relays are added in each case, so only a malformed id makes
// this fail.
base::Result<net::EndpointAddr> Engine::addr_for(const std::string& device_id) const {
  auto key = net::PublicKey::parse(device_id);
  // Cached ids are compared as text, so only the 64-character form is accepted, whatever else the
  // key parser may take.
  if (!key || device_id.size() != 64) return base::fail("bad device id");
  std::vector<std::string> relays;
  {
    // Copying the relays out first means the settings and cache locks are never held together
    // here.
    std::shared_lock lock(settings_mutex_);
    relays = settings_.relays;
  }
  std::optional<net::EndpointAddr> target;
  {
    std::shared_lock lock(cache_mutex_);
    bool searched = false;
    if (cache_.me) {
      for (const auto& d : cache_.me->devices) {
        if (d.id != device_id) continue;
        if (d.addr) {
          target = *d.addr;
          // Set only when an address was found: an own device without one is still looked up among
          // the contacts.
          searched = true;
        }
        break;
      }
    }
    if (!searched) {
      bool found = false;
      for (const auto& c : cache_.contacts) {
        for (const auto& d : c.devices) {
          if (d.id != device_id) continue;
          if (d.addr) target = *d.addr;
          // The first contact device with this id ends both loops, even if it has no address.
          found = true;
          break;
        }
        if (found) break;
      }
    }
  }
  if (!target) target.emplace(*key);
  for (const auto& r : relays) {
    // Relay entries that don't parse as URLs are skipped.
    if (auto url = net::RelayUrl::parse(r)) target->add(std::move(*url));
  }
  return std::move(*target);
}

asio::awaitable<base::Result<std::string>> Engine::send_files(std::shared_ptr<Engine> self,
                                                              std::vector<std::string> paths,
                                                              std::string device_id) {
  std::vector<fs::path> list(paths.begin(), paths.end());
  auto node = self->node();
  if (!node) co_return base::fail("engine not ready");
  auto target = self->addr_for(device_id);
  if (!target) co_return base::fail(std::move(target.error()));
  auto id = co_await node->send(std::move(*target), list);
  if (!id) co_return base::fail(std::move(id.error()));
  if (self->signed_in()) {
    std::string root;
    if (!list.empty()) root = core::util::lossy_utf8(list.front().filename().string());
    std::uint64_t total = 0;
    for (const auto& p : list) total += entry_size(p);
    asio::co_spawn(self->rt_.executor(), knock(self->dir_, device_id, std::move(root), total), asio::detached);
  }
  self->emit_state();
  co_return core::hex16(*id);
}

}  // namespace zolva::desktop
