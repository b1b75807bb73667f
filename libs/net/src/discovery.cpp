#include "discovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "logging.hpp"
#include "zolva/base/hex.hpp"

namespace zolva::net::detail {

namespace {
constexpr const char* kTarget = "zolva_net::discovery";
// Announcements from the network are bounded: beyond this many, new ones are ignored.
constexpr std::size_t kMaxInstances = 256;
// Renames tried when another host announces our instance name.
constexpr int kMaxRenames = 16;
// How often a client is tried again when none could be made (no message bus, for one).
constexpr int kRetrySeconds = 30;
constexpr std::size_t kMaxServiceName = 15;  // what a DNS-SD service type may carry
}  // namespace

std::string txt_entry_for(const PublicKey& key) {
  return fmt::format("{}={}", kTxtKeyName, key.to_hex());
}

base::Result<PublicKey> key_from_txt(std::span<const std::string> entries) {
  std::optional<std::string_view> value;
  for (const auto& e : entries) {
    std::string_view s(e);
    auto eq = s.find('=');
    if (s.substr(0, eq) != kTxtKeyName) continue;
    if (value) return base::fail("more than one key entry");
    if (eq == std::string_view::npos) return base::fail("key entry without a value");
    value = s.substr(eq + 1);
  }
  if (!value) return base::fail("no key entry");
  if (value->size() != 2 * PublicKey::size) return base::fail("key entry of {} characters", value->size());
  for (char c : *value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return base::fail("key entry is not lower-case hex");
  std::array<std::uint8_t, PublicKey::size> bytes{};
  if (!base::from_hex_into(*value, bytes)) return base::fail("key entry is not hex");
  ZOLVA_TRY(auto key, PublicKey::from_bytes(bytes), "key entry");
  return key;
}

base::Result<std::string> service_type_for(std::string_view name) {
  // DNS-SD service names: 1 to 15 letters, digits and hyphens, at least one letter, no hyphen
  // at either end.
  if (name.empty() || name.size() > kMaxServiceName) return base::fail("service name \"{}\" is not 1 to 15 characters", name);
  bool letter = false;
  for (char c : name) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    letter = letter || alpha;
    if (!alpha && !(c >= '0' && c <= '9') && c != '-')
      return base::fail("service name \"{}\" has a character other than letters, digits and '-'", name);
  }
  if (!letter || name.front() == '-' || name.back() == '-')
    return base::fail("service name \"{}\" is not a DNS-SD service name", name);
  auto type = fmt::format("_{}._udp", name);
  if (!avahi_is_valid_service_type_strict(type.c_str()))
    return base::fail("service type \"{}\" is not valid", type);
  return type;
}

// State shared between the endpoint's side (update, close) and the discovery thread, which
// owns every Avahi object.
struct LocalDiscovery::Shared {
  explicit Shared(const PublicKey& key) : own(key) {}
  std::string type;
  std::string base_name;
  PublicKey own;
  Events events;

  // Handed over from the endpoint; the thread is woken through `wake`.
  std::mutex mu;
  Announce wanted;
  bool quit = false;
  int wake = -1;  // eventfd

  // Events are delivered under this lock, so close() can stop them for good.
  std::mutex events_mu;
  bool events_closed = false;

  std::atomic<bool> finished{false};
  std::thread thread;

  // Discovery thread only.
  AvahiSimplePoll* poll = nullptr;
  AvahiWatch* wake_watch = nullptr;
  AvahiTimeout* retry = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::string name;  // the instance name announced (renamed on a collision)
  int renames = 0;
  std::optional<Announce> announced;
  State state = State::starting;
  bool reported_unavailable = false;
  bool in_new = false;  // inside avahi_client_new, which may call back before it returns
  bool remade = false;  // a client was made again after a failure and has not run since
  // Announcements seen, by instance; the resolver while one is running.
  std::map<std::string, AvahiServiceResolver*> instances;
  std::map<std::string, PublicKey> found;  // instances reported through events.found

  ~Shared() {
    if (wake >= 0) ::close(wake);
  }

  template <class F>
  void emit(F&& f) {
    std::lock_guard lk(events_mu);
    if (!events_closed) f();
  }

  void set_state(State s) {
    if (state == s) return;
    state = s;
    emit([&] {
      if (events.state) events.state(s);
    });
  }

  void unavailable(std::string_view why) {
    // Said once: a desktop without the daemon is normal and is not worth a line per attempt.
    if (!reported_unavailable) {
      reported_unavailable = true;
      ZLOG_DEBUG(kTarget, "local discovery unavailable: {}", why);
    }
    set_state(State::unavailable);
  }

  // ---- thread

  void run() {
    poll = avahi_simple_poll_new();
    if (!poll) {
      unavailable("cannot make an event loop");
      finished = true;
      return;
    }
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    wake_watch = api->watch_new(api, wake, AVAHI_WATCH_IN, &Shared::on_wake_cb, this);
    new_client();
    {
      std::lock_guard lk(mu);
      if (quit) avahi_simple_poll_quit(poll);
    }
    while (avahi_simple_poll_iterate(poll, -1) == 0) {
    }
    teardown();
    finished = true;
  }

  void teardown() {
    // The daemon withdraws a departing client's services, but freeing the group says goodbye
    // to the network at once.
    drop_client();
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    if (retry) api->timeout_free(retry);
    retry = nullptr;
    if (wake_watch) api->watch_free(wake_watch);
    wake_watch = nullptr;
    avahi_simple_poll_free(poll);
    poll = nullptr;
  }

  static void on_wake_cb(AvahiWatch*, int fd, AvahiWatchEvent, void* self) {
    std::uint64_t n;
    (void)!::read(fd, &n, sizeof n);
    static_cast<Shared*>(self)->on_wake();
  }

  void on_wake() {
    bool stop;
    {
      std::lock_guard lk(mu);
      stop = quit;
    }
    if (stop) {
      avahi_simple_poll_quit(poll);
      return;
    }
    if (client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) publish();
  }

  void new_client() {
    int err = 0;
    // With NO_FAIL a client made while the daemon is away waits for it (and for its restart).
    in_new = true;
    auto* c = avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Shared::on_client_cb,
                               this, &err);
    in_new = false;
    client = c;
    if (client) return;
    unavailable(avahi_strerror(err));
    schedule_retry();
  }

  void schedule_retry() {
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    struct timeval tv;
    avahi_elapse_time(&tv, kRetrySeconds * 1000, 0);
    if (retry) {
      api->timeout_update(retry, &tv);
    } else {
      retry = api->timeout_new(api, &tv, &Shared::on_retry_cb, this);
    }
  }

  static void on_retry_cb(AvahiTimeout* t, void* self) {
    auto* s = static_cast<Shared*>(self);
    s->retry = nullptr;
    avahi_simple_poll_get(s->poll)->timeout_free(t);
    if (!s->client) s->new_client();
  }

  static void on_client_cb(AvahiClient* c, AvahiClientState st, void* self) {
    auto* s = static_cast<Shared*>(self);
    if (!s->client) s->client = c;  // the first call comes from inside avahi_client_new
    s->on_client(st);
  }

  void on_client(AvahiClientState st) {
    switch (st) {
      case AVAHI_CLIENT_S_RUNNING:
        if (state != State::running) ZLOG_DEBUG(kTarget, "announcing and browsing for {}", type);
        reported_unavailable = false;
        remade = false;
        publish();
        browse();
        set_state(browser ? State::running : State::unavailable);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming its host: our records go until it is done.
        if (group) avahi_entry_group_reset(group);
        announced.reset();
        break;
      case AVAHI_CLIENT_CONNECTING:
        // No daemon yet, or it went away: what it knew is gone, and the announcement has to be
        // made afresh once it is back.
        forget_found();
        if (group) avahi_entry_group_free(group);
        group = nullptr;
        announced.reset();
        unavailable("no Avahi daemon");
        break;
      case AVAHI_CLIENT_FAILURE: {
        const char* why = avahi_strerror(avahi_client_errno(client));
        if (in_new) {
          // avahi_client_new fails and frees the client itself.
          client = nullptr;
          break;
        }
        drop_client();
        unavailable(why);
        if (!remade) {
          // The daemon went away: a new client waits for it to come back (NO_FAIL).
          remade = true;
          new_client();
        } else {
          // Failing again before it ever ran (the message bus is gone, say): try now and then.
          schedule_retry();
        }
        break;
      }
    }
  }

  void drop_client() {
    forget_found();
    if (group) avahi_entry_group_free(group);
    group = nullptr;
    announced.reset();
    if (client) avahi_client_free(client);
    client = nullptr;
  }

  void forget_found() {
    for (auto& [id, peer] : found) emit([&] {
        if (events.lost) events.lost(id);
      });
    found.clear();
    for (auto& [id, r] : instances)
      if (r) avahi_service_resolver_free(r);
    instances.clear();
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
  }

  // ---- announcing

  void publish() {
    Announce want;
    {
      std::lock_guard lk(mu);
      want = wanted;
    }
    if (announced && *announced == want) return;
    if (!group) {
      group = avahi_entry_group_new(client, &Shared::on_group_cb, this);
      if (!group) {
        ZLOG_DEBUG(kTarget, "cannot make an entry group: {}", avahi_strerror(avahi_client_errno(client)));
        return;
      }
    } else {
      avahi_entry_group_reset(group);
    }
    announced = want;
    std::string txt = txt_entry_for(own);
    auto add = [&](AvahiProtocol proto, std::uint16_t port) {
      return avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, proto, AvahiPublishFlags(0),
                                           name.c_str(), type.c_str(), nullptr, nullptr, port,
                                           txt.c_str(), static_cast<const char*>(nullptr));
    };
    int rv;
    if (!want.port_v6 || *want.port_v6 == want.port_v4) {
      rv = add(AVAHI_PROTO_UNSPEC, want.port_v4);
    } else {
      // The two sockets have ports of their own: each protocol's record names its own.
      rv = add(AVAHI_PROTO_INET, want.port_v4);
      if (rv >= 0) rv = add(AVAHI_PROTO_INET6, *want.port_v6);
    }
    if (rv == AVAHI_ERR_COLLISION) {
      rename();
      return;
    }
    if (rv >= 0) rv = avahi_entry_group_commit(group);
    if (rv < 0) {
      ZLOG_DEBUG(kTarget, "cannot announce {}: {}", name, avahi_strerror(rv));
      avahi_entry_group_reset(group);
      announced.reset();  // tried again on the next change
    }
  }

  void rename() {
    if (++renames > kMaxRenames) {
      ZLOG_DEBUG(kTarget, "giving up announcing: every name tried is taken");
      return;
    }
    char* alt = avahi_alternative_service_name(name.c_str());
    name = alt;
    avahi_free(alt);
    ZLOG_DEBUG(kTarget, "instance name taken; announcing as \"{}\"", name);
    announced.reset();
    avahi_entry_group_reset(group);
    publish();
  }

  static void on_group_cb(AvahiEntryGroup* g, AvahiEntryGroupState st, void* self) {
    auto* s = static_cast<Shared*>(self);
    if (s->group != g && s->group) return;
    if (st == AVAHI_ENTRY_GROUP_COLLISION) {
      s->group = g;
      s->rename();
    } else if (st == AVAHI_ENTRY_GROUP_FAILURE) {
      ZLOG_DEBUG(kTarget, "announcement failed: {}",
                 avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
    } else if (st == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      ZLOG_DEBUG(kTarget, "announced as \"{}\"", s->name);
    }
  }

  // ---- browsing

  void browse() {
    if (browser) return;
    browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                        nullptr, AvahiLookupFlags(0), &Shared::on_browse_cb, this);
    if (!browser)
      ZLOG_DEBUG(kTarget, "cannot browse for {}: {}", type, avahi_strerror(avahi_client_errno(client)));
  }

  static std::string instance_id(AvahiIfIndex iface, AvahiProtocol proto, const char* name,
                                 const char* domain) {
    return fmt::format("{}/{}/{}.{}", iface, proto, name ? name : "", domain ? domain : "");
  }

  static void on_browse_cb(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                           AvahiBrowserEvent ev, const char* name, const char* type, const char* domain,
                           AvahiLookupResultFlags flags, void* self) {
    auto* s = static_cast<Shared*>(self);
    switch (ev) {
      case AVAHI_BROWSER_NEW: {
        if (flags & AVAHI_LOOKUP_RESULT_OUR_OWN) return;
        auto id = instance_id(iface, proto, name, domain);
        if (s->instances.count(id)) return;
        if (s->instances.size() >= kMaxInstances) {
          ZLOG_TRACE(kTarget, "ignoring \"{}\": too many announcements", name);
          return;
        }
        // Resolve on the protocol it was seen on, so each protocol gives its own address.
        auto* r = avahi_service_resolver_new(s->client, iface, proto, name, type, domain, proto,
                                             AvahiLookupFlags(0), &Shared::on_resolve_cb, self);
        if (!r) {
          ZLOG_TRACE(kTarget, "cannot resolve \"{}\": {}", name, avahi_strerror(avahi_client_errno(s->client)));
          return;
        }
        s->instances[id] = r;
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto id = instance_id(iface, proto, name, domain);
        if (auto it = s->instances.find(id); it != s->instances.end()) {
          if (it->second) avahi_service_resolver_free(it->second);
          s->instances.erase(it);
        }
        if (auto f = s->found.find(id); f != s->found.end()) {
          ZLOG_DEBUG(kTarget, "announcement of {} withdrawn", f->second.short_hex());
          s->found.erase(f);
          s->emit([&] {
            if (s->events.lost) s->events.lost(id);
          });
        }
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        ZLOG_DEBUG(kTarget, "browsing failed: {}", avahi_strerror(avahi_client_errno(s->client)));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  static void on_resolve_cb(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                            AvahiResolverEvent ev, const char* name, const char*, const char* domain,
                            const char*, const AvahiAddress* address, std::uint16_t port,
                            AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    auto* s = static_cast<Shared*>(self);
    auto id = instance_id(iface, proto, name, domain);
    auto it = s->instances.find(id);
    if (it != s->instances.end() && it->second == r) it->second = nullptr;
    avahi_service_resolver_free(r);
    if (ev != AVAHI_RESOLVER_FOUND || !address) {
      ZLOG_TRACE(kTarget, "cannot resolve \"{}\"", name ? name : "");
      return;
    }
    auto peer = s->check(name, address, iface, port, txt);
    if (!peer) {
      ZLOG_TRACE(kTarget, "ignoring \"{}\": {}", name ? name : "", peer.error().chain());
      return;
    }
    if (peer->first == s->own) return;
    s->found.insert_or_assign(id, peer->first);
    ZLOG_DEBUG(kTarget, "found {} at {}", peer->first.short_hex(), format_ip(peer->second));
    s->emit([&] {
      if (s->events.found) s->events.found(id, peer->first, peer->second);
    });
  }

  // What the network said, checked before it goes anywhere.
  base::Result<std::pair<PublicKey, IpAddr>> check(const char*, const AvahiAddress* address,
                                                   AvahiIfIndex iface, std::uint16_t port,
                                                   AvahiStringList* txt) const {
    if (port == 0) return base::fail("port 0");
    std::vector<std::string> entries;
    for (auto* l = txt; l; l = avahi_string_list_get_next(l)) {
      if (entries.size() >= 64) return base::fail("too many TXT entries");
      entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                           avahi_string_list_get_size(l));
    }
    ZOLVA_TRY(auto key, key_from_txt(entries));
    boost::asio::ip::address ip;
    if (address->proto == AVAHI_PROTO_INET) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &address->data.ipv4.address, 4);
      ip = boost::asio::ip::address_v4(b);
    } else if (address->proto == AVAHI_PROTO_INET6) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), address->data.ipv6.address, 16);
      auto v6 = boost::asio::ip::address_v6(b);
      if (v6.is_link_local()) v6.scope_id(iface > 0 ? static_cast<unsigned>(iface) : 0);
      ip = v6;
    } else {
      return base::fail("address of unknown protocol");
    }
    if (ip.is_unspecified() || ip.is_multicast()) return base::fail("address {} cannot be a peer", ip.to_string());
    if (ip.is_v6() && ip.to_v6().is_link_local() && ip.to_v6().scope_id() == 0)
      return base::fail("link-local address without an interface");
    return std::pair<PublicKey, IpAddr>(key, IpAddr(ip, port));
  }
};

base::Result<std::unique_ptr<LocalDiscovery>> LocalDiscovery::start(const DiscoveryConfig& config,
                                                                    const PublicKey& own, Announce announce,
                                                                    Events events) {
  ZOLVA_TRY(auto type, service_type_for(config.service_name));
  auto s = std::make_shared<Shared>(own);
  s->type = std::move(type);
  // Instance names are for people and must be unique on the link; the key travels in the TXT
  // record, whole.
  s->base_name = fmt::format("{} {}", config.service_name, own.to_hex().substr(0, 16));
  s->name = s->base_name;
  s->events = std::move(events);
  s->wanted = std::move(announce);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return base::fail(base::Error::from_errno(errno).context("making the discovery wake-up"));
  // The thread keeps its own reference: it may outlive the endpoint while it says goodbye.
  s->thread = std::thread([s] { s->run(); });
  return std::unique_ptr<LocalDiscovery>(new LocalDiscovery(s));
}

void LocalDiscovery::update(Announce announce) {
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->wanted == announce) return;
    shared_->wanted = std::move(announce);
  }
  std::uint64_t one = 1;
  (void)!::write(shared_->wake, &one, sizeof one);
}

void LocalDiscovery::close() {
  {
    std::lock_guard lk(shared_->events_mu);
    shared_->events_closed = true;
  }
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->quit) return;
    shared_->quit = true;
  }
  std::uint64_t one = 1;
  (void)!::write(shared_->wake, &one, sizeof one);
}

LocalDiscovery::~LocalDiscovery() {
  close();
  auto& t = shared_->thread;
  if (!t.joinable()) return;
  // Saying goodbye is quick unless the daemon hangs; the endpoint never waits for that.
  if (shared_->finished && t.get_id() != std::this_thread::get_id()) {
    t.join();
  } else {
    t.detach();
  }
}

}  // namespace zolva::net::detail
