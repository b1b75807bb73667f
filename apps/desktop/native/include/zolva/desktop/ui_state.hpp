// The records the front end renders: the whole UiState and the transfer list, with their JSON
// form (compact, keys in a fixed order, absent values as null).
//
//   std::string text = to_json_string(engine->ui_state());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolva/core/directory/records.hpp"
#include "zolva/core/events.hpp"

namespace zolva::desktop {

struct UiDevice {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  bool is_current = false;
  std::optional<std::uint64_t> last_seen;
  bool operator==(const UiDevice&) const = default;
};

struct UiContact {
  core::directory::UserInfo user;
  std::string status;
  std::optional<std::string> note;
  std::vector<UiDevice> devices;
  std::optional<std::string> folder;
  bool online = false;
  bool auto_accept = false;
  bool operator==(const UiContact&) const = default;
};

// An offer waiting for the user's answer.
struct UiApproval {
  std::string id;  // the transfer id, 32 hex characters
  std::string peer_user_id;
  std::string peer_name;
  std::string peer_device;
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  bool operator==(const UiApproval&) const = default;
};

// A transfer snapshot with the peer's display names.
struct UiTransfer {
  core::TransferSnapshot snapshot;
  std::string peer_name;    // "You" for an own device
  std::string peer_device;  // empty when the peer is unknown
  bool operator==(const UiTransfer&) const = default;
};

struct UiState {
  std::string version;
  std::string platform;
  bool node_ready = false;
  std::string endpoint_id;
  bool logged_in = false;
  std::optional<core::directory::UserInfo> user;
  std::optional<std::string> device_id;
  std::string device_name;
  std::string download_dir;
  std::string api_base;
  bool autostart = false;
  bool notifications = true;
  std::vector<UiDevice> own_devices;
  std::vector<UiContact> contacts;
  std::vector<UiContact> requests_in;
  std::vector<UiContact> requests_out;
  std::vector<UiContact> blocked;
  std::optional<core::directory::Limits> limits;
  std::optional<core::directory::Usage> usage;
  bool relay_blocked = false;
  std::vector<std::string> relays;
  bool directory_online = false;
  std::vector<UiTransfer> transfers;
  std::vector<UiApproval> approvals;
  std::optional<std::string> update_ready;
  bool update_checking = false;
  std::optional<std::string> update_error;
  bool operator==(const UiState&) const = default;
};

void to_json(nlohmann::ordered_json& j, const UiDevice& v);
void to_json(nlohmann::ordered_json& j, const UiContact& v);
void to_json(nlohmann::ordered_json& j, const UiApproval& v);
void to_json(nlohmann::ordered_json& j, const UiTransfer& v);
void to_json(nlohmann::ordered_json& j, const UiState& v);

// Compact JSON text; invalid UTF-8 in any text becomes U+FFFD.
std::string to_json_string(const UiState& state);
std::string to_json_string(const std::vector<UiTransfer>& transfers);

}  // namespace zolva::desktop
