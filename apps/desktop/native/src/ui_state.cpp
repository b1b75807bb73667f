// The state record the front end renders, and its JSON form.
#include "zolva/desktop/engine.hpp"
#include "zolva/desktop/ui_state.hpp"

#include "zolva/core/util.hpp"

namespace zolva::desktop {

using Ordered = nlohmann::ordered_json;

namespace {

template <class T>
Ordered opt_json(const std::optional<T>& v) {
  if (!v) return Ordered(nullptr);
  Ordered j;
  to_json(j, *v);
  return j;
}

// Text that is absent becomes null, while text that is present but empty stays "", so the front
// end can tell the two apart.
Ordered opt_text(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

template <class T>
Ordered list_json(const std::vector<T>& items) {
  // A default JSON value is null, so the array is made explicitly; an empty vector then yields []
  // and not null.
  Ordered a = Ordered::array();
  for (const auto& item : items) {
    Ordered j;
    to_json(j, item);
    a.push_back(std::move(j));
  }
  return a;
}

// Returns a value so that it can stand opposite Ordered(nullptr) in a conditional expression,
// where both branches need one type.
Ordered user_json(const core::directory::UserInfo& u) {
  Ordered j;
  core::directory::to_json(j, u);
  return j;
}

// Exactly the device whose id equals current is marked as this one: with current "b", device "a"
// gets is_current false and "b" gets true.
UiDevice make_device(const core::directory::DeviceInfo& d, const std::string& current) {
  return UiDevice{d.id, d.name, d.platform, d.online, d.id == current, d.last_seen};
}

}  // namespace

void to_json(Ordered& j, const UiDevice& v) {
  j = Ordered::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["platform"] = v.platform;
  j["online"] = v.online;
  j["is_current"] = v.is_current;
  j["last_seen"] = v.last_seen ? Ordered(*v.last_seen) : Ordered(nullptr);
}

void to_json(Ordered& j, const UiContact& v) {
  j = Ordered::object();
  j["user"] = user_json(v.user);
  j["status"] = v.status;
  j["note"] = opt_text(v.note);
  j["devices"] = list_json(v.devices);
  j["folder"] = opt_text(v.folder);
  j["online"] = v.online;
  j["auto_accept"] = v.auto_accept;
}

void to_json(Ordered& j, const UiApproval& v) {
  j = Ordered::object();
  j["id"] = v.id;
  j["peer_user_id"] = v.peer_user_id;
  j["peer_name"] = v.peer_name;
  j["peer_device"] = v.peer_device;
  j["root_name"] = v.root_name;
  j["total_bytes"] = v.total_bytes;
  j["total_files"] = v.total_files;
}

// The snapshot writes into the same object j that takes the two peer names, so j has to be made an
// object first.
void to_json(Ordered& j, const UiTransfer& v) {
  j = Ordered::object();
  core::append_snapshot_fields(j, v.snapshot);
  j["peer_name"] = v.peer_name;
  j["peer_device"] = v.peer_device;
}

// Ordered keeps insertion order, so the order of these assignments is the order of the keys in the
// text. Optional values are written as null and their keys are kept.
void to_json(Ordered& j, const UiState& v) {
  j = Ordered::object();
  j["version"] = v.version;
  j["platform"] = v.platform;
  j["node_ready"] = v.node_ready;
  j["endpoint_id"] = v.endpoint_id;
  j["logged_in"] = v.logged_in;
  j["user"] = v.user ? user_json(*v.user) : Ordered(nullptr);
  j["device_id"] = opt_text(v.device_id);
  j["device_name"] = v.device_name;
  j["download_dir"] = v.download_dir;
  j["api_base"] = v.api_base;
  j["autostart"] = v.autostart;
  j["notifications"] = v.notifications;
  j["own_devices"] = list_json(v.own_devices);
  j["contacts"] = list_json(v.contacts);
  j["requests_in"] = list_json(v.requests_in);
  j["requests_out"] = list_json(v.requests_out);
  j["blocked"] = list_json(v.blocked);
  if (v.limits) {
    Ordered l;
    core::directory::to_json(l, *v.limits);
    j["limits"] = std::move(l);
  } else {
    j["limits"] = nullptr;
  }
  if (v.usage) {
    Ordered u;
    core::directory::to_json(u, *v.usage);
    j["usage"] = std::move(u);
  } else {
    j["usage"] = nullptr;
  }
  j["relay_blocked"] = v.relay_blocked;
  j["relays"] = v.relays;
  j["directory_online"] = v.directory_online;
  j["transfers"] = list_json(v.transfers);
  j["approvals"] = list_json(v.approvals);
  j["update_ready"] = opt_text(v.update_ready);
  j["update_checking"] = v.update_checking;
  j["update_error"] = opt_text(v.update_error);
}

std::string to_json_string(const UiState& state) {
  Ordered j;
  to_json(j, state);
  return core::to_json_string(j);
}

// The result is a bare JSON array, without an enclosing object.
std::string to_json_string(const std::vector<UiTransfer>& transfers) {
  return core::to_json_string(list_json(transfers));
}

// --- building -------------------------------------------------------------------------------

std::pair<std::string, std::string> Engine::peer_names_locked(const Cache& cache,
                                                              const std::string& endpoint_id) const {
  // The caller must hold cache_mutex_, since the iterator points into the cache. An unknown peer
  // gets a shortened id and an empty device name: 64 times "a" becomes "aaaaaaaa…".
  auto it = cache.peers.find(endpoint_id);
  if (it == cache.peers.end()) {
    // The first eight characters (ids are ASCII hex; a shorter text is used whole).
    std::string shortened = endpoint_id.size() <= 8 ? endpoint_id : endpoint_id.substr(0, 8);
    return {core::util::lossy_utf8(shortened) + "\u2026", std::string()};
  }
  // The account's own devices are told apart by their device name, so the user part is just "You".
  if (it->second.own) return {"You", it->second.device_name};
  return {it->second.user_name, it->second.device_name};
}

// Takes cache_mutex_ itself, unlike peer_names_locked, so it must not be called with that mutex
// held.
UiTransfer Engine::make_ui_transfer(core::TransferSnapshot snapshot) const {
  std::shared_lock lock(cache_mutex_);
  // The names are looked up before the snapshot is moved from, because the lookup reads
  // snapshot.peer.
  auto names = peer_names_locked(cache_, snapshot.peer);
  return UiTransfer{std::move(snapshot), std::move(names.first), std::move(names.second)};
}

std::vector<UiTransfer> Engine::ui_transfers() const {
  std::vector<UiTransfer> out;
  // The node is fetched once into a local, so the null check and the later call concern the same
  // node. Without a node the list is empty.
  auto node = this->node();
  if (!node) return out;
  auto snapshots = node->transfers();
  std::shared_lock lock(cache_mutex_);
  for (auto& s : snapshots) {
    auto names = peer_names_locked(cache_, s.peer);
    out.push_back(UiTransfer{std::move(s), std::move(names.first), std::move(names.second)});
  }
  return out;
}

UiState Engine::ui_state() const {
  UiState st;
  // Settings are locked before the cache, and both stay locked until the return, so the fields
  // taken from them belong together. Code that needs both mutexes has to keep this order to avoid
  // a deadlock.
  std::shared_lock settings_lock(settings_mutex_);
  std::shared_lock cache_lock(cache_mutex_);
  const Settings& s = settings_;
  const Cache& c = cache_;
  // The endpoint id is used just while the settings hold no device id.
  const std::string current = s.device_id ? *s.device_id : endpoint_id_;
  if (c.me) {
    for (const auto& d : c.me->devices) st.own_devices.push_back(make_device(d, current));
  }
  {
    // The three fields are copied under one lock because check_updates changes them in groups, for
    // example setting checking and clearing error together.
    std::lock_guard lock(update_mutex_);
    st.update_ready = update_.ready;
    st.update_checking = update_.checking;
    st.update_error = update_.error;
  }
  auto node = this->node();
  st.version = kAppVersion;
  st.platform = kPlatform;
  st.node_ready = node != nullptr;
  st.endpoint_id = endpoint_id_;
  st.logged_in = s.token.has_value();
  st.user = s.user;
  st.device_id = s.device_id;
  st.device_name = device_name(s);
  st.download_dir = core::util::lossy_utf8(download_dir(s).string());
  st.api_base = s.api_base;
  st.autostart = s.autostart;
  st.notifications = s.notifications;
  for (const auto& contact : c.contacts) {
    // The status picks the list that receives the contact. A status outside these four matches no
    // list, and the contact is skipped.
    std::vector<UiContact>* list = nullptr;
    if (contact.status == "accepted") {
      list = &st.contacts;
    } else if (contact.status == "pending_in") {
      list = &st.requests_in;
    } else if (contact.status == "pending_out") {
      list = &st.requests_out;
    } else if (contact.status == "blocked") {
      list = &st.blocked;
    } else {
      continue;
    }
    UiContact u;
    u.user = contact.user;
    u.status = contact.status;
    u.note = contact.note;
    for (const auto& d : contact.devices) {
      u.devices.push_back(make_device(d, current));
      // A contact counts as online as soon as one device is: offline, online, offline gives true.
      u.online = u.online || d.online;
    }
    if (auto f = s.contact_folders.find(contact.user.id); f != s.contact_folders.end()) u.folder = f->second;
    // This shows the stored setting whatever the contact's status is, so a pending contact can
    // carry true as well.
    u.auto_accept = s.auto_accept.contains(contact.user.id);
    list->push_back(std::move(u));
  }
  if (c.me) {
    st.limits = c.me->limits;
    st.usage = c.me->usage;
  }
  st.relay_blocked = c.relay_blocked;
  st.relays = s.relays;
  st.directory_online = c.directory_online;
  if (node) {
    for (auto& snap : node->transfers()) {
      auto names = peer_names_locked(c, snap.peer);
      st.transfers.push_back(UiTransfer{std::move(snap), std::move(names.first), std::move(names.second)});
    }
  }
  {
    std::lock_guard lock(approvals_mutex_);
    for (const auto& a : approvals_) st.approvals.push_back(a.approval);
  }
  return st;
}

// ui_state has returned and released its locks before emit_json runs.
void Engine::emit_state() const { emit_json("zolva://state", to_json_string(ui_state())); }

}  // namespace zolva::desktop
