// The directory's data: accounts, their devices, contacts, sign-in codes, tokens and transfer
// reports. Kept in memory and, when a state file is configured, written whole after every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devdir {

using Json = nlohmann::ordered_json;

struct Limits {
  std::uint64_t relay_bytes_month = 10ull << 30;
  std::uint32_t max_devices = 10;
  std::uint32_t invites = 10;
  std::uint32_t max_concurrent_transfers = 0;
  std::uint64_t max_transfer_bytes = 0;
};

struct Usage {
  std::string month;
  std::uint64_t relay_bytes_used = 0;
  std::uint64_t transfers = 0;
  std::uint64_t bytes_total = 0;
};

struct Account {
  std::string id;
  std::string email;
  std::string name;
  bool is_admin = false;
  Limits limits;
  Usage usage;
};

struct Device {
  std::string id;  // the node's endpoint id
  std::string account_id;
  std::string name;
  std::string platform;
  std::optional<std::uint64_t> last_seen;
  Json addr;  // null until published
};

// One side of a contact relation, as `owner` sees `other`.
struct ContactEdge {
  std::string status;  // accepted, pending_in, pending_out, blocked
  std::optional<std::string> note;
};

struct Session {
  std::string account_id;
  std::string device_id;
};

struct PendingAuth {
  std::string user_code;
  std::string endpoint_id;
  std::string device_name;
  std::string platform;
  std::chrono::steady_clock::time_point expires;
  std::string status = "pending";  // pending, approved, denied
  std::string token;               // once approved
  std::string account_id;
  // Once the approval has been answered: until when it is answered again.
  std::optional<std::chrono::steady_clock::time_point> answered_until;
};

struct State {
  std::map<std::string, Account> accounts;  // by id
  std::map<std::string, Device> devices;    // by id
  std::map<std::string, std::map<std::string, ContactEdge>> contacts;  // owner -> other -> edge
  std::map<std::string, Session> sessions;  // by token
  std::vector<Json> reports;
  std::map<std::string, PendingAuth> pending;  // by device code; not saved

  Account* account_by_email(const std::string& email);
  Account* account(const std::string& id);
  std::vector<const Device*> devices_of(const std::string& account_id) const;
  const ContactEdge* edge(const std::string& owner, const std::string& other) const;
  bool accepted_contacts(const std::string& a, const std::string& b) const;

  Json user_json(const Account& a) const;
  Json device_json(const Device& d, bool online) const;
  Json limits_json(const Account& a) const;
  Json usage_json(const Account& a) const;

  Json save() const;
  static std::optional<State> load(const Json& j);
};

std::string current_month();
std::uint64_t unix_now();
std::string random_hex(std::size_t bytes);

}  // namespace devdir
