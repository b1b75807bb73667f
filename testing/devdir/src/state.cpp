/*
 * Looks up and serialises the directory's in-memory records, and supplies small helpers for the
 * clock and for random hex strings. Lookups by account id go straight to the map, while those by
 * e-mail or by a device's account scan the whole map. The functions ending in _json build the
 * objects that save() nests into one document, and load() reads that document back field by field,
 * so a key renamed on one side must be renamed on the other. No lock is taken here, so callers
 * that share a State between threads have to order their calls themselves.
 */
#include "state.hpp"

#include <ctime>
#include <random>

#include <fmt/format.h>

namespace devdir {

// Works in UTC, so the month turns over at the same instant whatever the machine's time zone.
// tm_year counts from 1900 and tm_mon from 0: 125 and 2 become "2025-03".
std::string current_month() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Each byte yields two digits, so random_hex(16) returns 32 characters and random_hex(0) an empty
// string.
std::string random_hex(std::size_t bytes) {
  static std::random_device rd;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Only the low eight bits of a draw are kept: 0xAF gives 'a' from the high half, then 'f' from
    // the low one.
    auto b = static_cast<unsigned>(rd()) & 0xFFu;
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// The comparison is exact, including case. The pointer leads into the map and stays valid until
// that account is erased, since std::map does not move its entries.
Account* State::account_by_email(const std::string& email) {
  for (auto& [id, a] : accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

Account* State::account(const std::string& id) {
  // find() rather than operator[], which would insert an empty account for an unknown id.
  auto it = accounts.find(id);
  return it == accounts.end() ? nullptr : &it->second;
}

std::vector<const Device*> State::devices_of(const std::string& account_id) const {
  std::vector<const Device*> out;
  for (const auto& [id, d] : devices) {
    if (d.account_id == account_id) out.push_back(&d);
  }
  return out;
}

// Direction matters: this is what `owner` holds about `other`, and the reverse edge may differ or
// be absent.
const ContactEdge* State::edge(const std::string& owner, const std::string& other) const {
  auto it = contacts.find(owner);
  if (it == contacts.end()) return nullptr;
  auto jt = it->second.find(other);
  return jt == it->second.end() ? nullptr : &jt->second;
}

// Both directions must exist and be accepted, so one side changing its own edge to "blocked" is
// enough to end the relation.
bool State::accepted_contacts(const std::string& a, const std::string& b) const {
  const auto* ab = edge(a, b);
  const auto* ba = edge(b, a);
  return ab && ba && ab->status == "accepted" && ba->status == "accepted";
}

Json State::user_json(const Account& a) const {
  return Json{{"id", a.id}, {"email", a.email}, {"name", a.name}, {"is_admin", a.is_admin}};
}

// `online` is passed in because Device holds no such field; a device never seen gets a null
// last_seen rather than no key.
Json State::device_json(const Device& d, bool online) const {
  Json j{{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"online", online}};
  j["last_seen"] = d.last_seen ? Json(*d.last_seen) : Json(nullptr);
  j["addr"] = d.addr;
  return j;
}

Json State::limits_json(const Account& a) const {
  return Json{{"relay_bytes_month", a.limits.relay_bytes_month},
              {"max_devices", a.limits.max_devices},
              {"invites", a.limits.invites},
              {"max_concurrent_transfers", a.limits.max_concurrent_transfers},
              {"max_transfer_bytes", a.limits.max_transfer_bytes}};
}

Json State::usage_json(const Account& a) const {
  return Json{{"month", a.usage.month},
              {"relay_bytes_used", a.usage.relay_bytes_used},
              {"transfers", a.usage.transfers},
              {"bytes_total", a.usage.bytes_total}};
}

Json State::save() const {
  Json j;
  j["accounts"] = Json::array();
  for (const auto& [id, a] : accounts) {
    Json aj = user_json(a);
    aj["limits"] = limits_json(a);
    aj["usage"] = usage_json(a);
    j["accounts"].push_back(aj);
  }
  j["devices"] = Json::array();
  for (const auto& [id, d] : devices) {
    Json dj = device_json(d, false);
    // Whether a device is online holds only for the moment, so it is dropped from what is saved.
    dj.erase("online");
    dj["account_id"] = d.account_id;
    j["devices"].push_back(dj);
  }
  j["contacts"] = Json::array();
  for (const auto& [owner, edges] : contacts) {
    for (const auto& [other, e] : edges) {
      // A missing note is written as null, not left out, because load() fetches the key with at(),
      // which throws when it is absent.
      j["contacts"].push_back(Json{{"owner", owner},
                                   {"other", other},
                                   {"status", e.status},
                                   {"note", e.note ? Json(*e.note) : Json(nullptr)}});
    }
  }
  j["sessions"] = Json::array();
  for (const auto& [token, s] : sessions) {
    j["sessions"].push_back(
        Json{{"token", token}, {"account_id", s.account_id}, {"device_id", s.device_id}});
  }
  j["reports"] = reports;
  return j;
}

// All or nothing: a missing key or a wrong type throws, the half-filled State is dropped and the
// caller gets nullopt. Even an empty object fails, as "accounts" is required.
std::optional<State> State::load(const Json& j) {
  try {
    State s;
    for (const auto& aj : j.at("accounts")) {
      Account a;
      a.id = aj.at("id").get<std::string>();
      a.email = aj.at("email").get<std::string>();
      a.name = aj.at("name").get<std::string>();
      a.is_admin = aj.value("is_admin", false);
      const auto& l = aj.at("limits");
      a.limits.relay_bytes_month = l.at("relay_bytes_month").get<std::uint64_t>();
      a.limits.max_devices = l.at("max_devices").get<std::uint32_t>();
      a.limits.invites = l.at("invites").get<std::uint32_t>();
      a.limits.max_concurrent_transfers = l.at("max_concurrent_transfers").get<std::uint32_t>();
      a.limits.max_transfer_bytes = l.at("max_transfer_bytes").get<std::uint64_t>();
      const auto& u = aj.at("usage");
      a.usage.month = u.at("month").get<std::string>();
      a.usage.relay_bytes_used = u.at("relay_bytes_used").get<std::uint64_t>();
      a.usage.transfers = u.at("transfers").get<std::uint64_t>();
      a.usage.bytes_total = u.at("bytes_total").get<std::uint64_t>();
      s.accounts[a.id] = a;
    }
    for (const auto& dj : j.at("devices")) {
      Device d;
      d.id = dj.at("id").get<std::string>();
      d.account_id = dj.at("account_id").get<std::string>();
      d.name = dj.at("name").get<std::string>();
      d.platform = dj.at("platform").get<std::string>();
      // contains() has to come first, since operator[] on a const object must not be used with an
      // absent key.
      if (dj.contains("last_seen") && !dj["last_seen"].is_null())
        d.last_seen = dj["last_seen"].get<std::uint64_t>();
      d.addr = dj.value("addr", Json(nullptr));
      s.devices[d.id] = d;
    }
    for (const auto& cj : j.at("contacts")) {
      ContactEdge e;
      e.status = cj.at("status").get<std::string>();
      if (!cj.at("note").is_null()) e.note = cj["note"].get<std::string>();
      s.contacts[cj.at("owner").get<std::string>()][cj.at("other").get<std::string>()] = e;
    }
    for (const auto& sj : j.at("sessions")) {
      s.sessions[sj.at("token").get<std::string>()] =
          Session{sj.at("account_id").get<std::string>(), sj.at("device_id").get<std::string>()};
    }
    for (const auto& r : j.at("reports")) s.reports.push_back(r);
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace devdir
