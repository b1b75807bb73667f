// The JSON records exchanged with the directory service: what the application sends (request
// bodies) and what it reads back (replies, and the same records stored in the settings file).
//
// Reading is strict where it matters and lenient where the service may grow:
//   auto me = decode<MeResponse>(body);   // "missing field `limits`", "duplicate field `id`", ...
// Writing is compact, keys in a fixed order, absent optional values as null:
//   std::string body = to_compact_json(ContactRequestBody{"a@b.c", std::nullopt});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolva/base/error.hpp"
#include "zolva/core/directory/endpoint_addr_json.hpp"
#include "zolva/core/directory/json.hpp"

namespace zolva::core::directory {

using base::Result;

struct UserInfo {
  std::string id;
  std::string email;
  std::string name;
  bool is_admin = false;
  bool operator==(const UserInfo&) const = default;
};

struct DeviceInfo {
  std::string id;  // the device's endpoint id
  std::string name;
  std::string platform;
  bool online = false;
  std::optional<std::uint64_t> last_seen;  // Unix seconds
  std::optional<EndpointAddr> addr;        // its last published address
  bool operator==(const DeviceInfo&) const = default;
};

struct ContactInfo {
  UserInfo user;
  std::string status;  // "accepted", "pending_in", "pending_out", "blocked"
  std::optional<std::string> note;
  std::vector<DeviceInfo> devices;
  bool operator==(const ContactInfo&) const = default;
};

// 0 means unlimited for relay bytes, concurrent transfers and transfer size.
struct Limits {
  std::uint64_t relay_bytes_month = 0;
  std::uint32_t max_devices = 0;
  std::uint32_t invites = 0;
  std::uint32_t max_concurrent_transfers = 0;
  std::uint64_t max_transfer_bytes = 0;
  bool operator==(const Limits&) const = default;
};

struct Usage {
  std::string month;
  std::uint64_t relay_bytes_used = 0;
  std::uint64_t transfers = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const Usage&) const = default;
};

struct MeResponse {
  UserInfo user;
  std::string device_id;
  std::vector<DeviceInfo> devices;
  Limits limits;
  Usage usage;
  std::vector<std::string> relays;
  bool relay_blocked = false;
  bool operator==(const MeResponse&) const = default;
};

struct ContactsResponse {
  std::vector<ContactInfo> contacts;
  bool operator==(const ContactsResponse&) const = default;
};

// The relay list reply.
struct R {
  std::vector<std::string> relays;
  bool operator==(const R&) const = default;
};

struct ResolvedDevice {
  DeviceInfo device;
  UserInfo user;
  std::string relation;  // "own", "contact"; anything else is neither
  bool operator==(const ResolvedDevice&) const = default;
};

// The body of a refused request.
struct ApiError {
  std::string error;
  bool operator==(const ApiError&) const = default;
};

struct DeviceAuthStart {
  std::string endpoint_id;
  std::string device_name;
  std::string platform;
  bool operator==(const DeviceAuthStart&) const = default;
};

struct DeviceAuthStarted {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint64_t interval_secs = 0;
  std::uint64_t expires_in = 0;
  bool operator==(const DeviceAuthStarted&) const = default;
};

// The reply to a sign-in poll. Holds a bearer token: never log or format it.
struct Poll {
  std::string status;  // "pending", "approved", or a failure
  std::optional<UserInfo> user;
  std::optional<std::string> token;
  std::optional<std::string> device_id;
  bool operator==(const Poll&) const = default;
};

// An approved sign-in. Holds a bearer token: never log or format it.
struct DeviceAuthResult {
  std::string token;
  UserInfo user;
  std::string device_id;  // empty when the service gave none
  bool operator==(const DeviceAuthResult&) const = default;
};

struct TransferReport {
  std::string transfer_id;  // 32 lower-case hex characters
  std::string direction;    // "send" or "receive"
  std::string peer_device;
  std::uint64_t bytes = 0;
  std::uint64_t relayed_bytes = 0;
  std::uint32_t files = 0;
  std::string status;  // "completed", "cancelled" or "failed"
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::string root_name;
  bool operator==(const TransferReport&) const = default;
};

// Small request bodies.
struct PublishAddrBody {
  EndpointAddr addr;
};
struct RenameDeviceBody {
  std::string name;
};
struct ContactRequestBody {
  std::string email;
  std::optional<std::string> note;  // written as null when absent
};
struct DeviceCodeBody {
  std::string device_code;
};
struct KnockBody {
  std::string device_id;
  std::string root_name;
  std::uint64_t total_bytes = 0;
};

// Reading. Each reply record has a reader; json::Value reads any value (for replies that are
// not used but must still be one JSON value).
template <class T>
Result<T> read_record(const json::Value& v);

template <> Result<json::Value> read_record<json::Value>(const json::Value& v);
template <> Result<UserInfo> read_record<UserInfo>(const json::Value& v);
template <> Result<DeviceInfo> read_record<DeviceInfo>(const json::Value& v);
template <> Result<ContactInfo> read_record<ContactInfo>(const json::Value& v);
template <> Result<Limits> read_record<Limits>(const json::Value& v);
template <> Result<Usage> read_record<Usage>(const json::Value& v);
template <> Result<MeResponse> read_record<MeResponse>(const json::Value& v);
template <> Result<ContactsResponse> read_record<ContactsResponse>(const json::Value& v);
template <> Result<R> read_record<R>(const json::Value& v);
template <> Result<ResolvedDevice> read_record<ResolvedDevice>(const json::Value& v);
template <> Result<ApiError> read_record<ApiError>(const json::Value& v);
template <> Result<DeviceAuthStarted> read_record<DeviceAuthStarted>(const json::Value& v);
template <> Result<Poll> read_record<Poll>(const json::Value& v);
template <> Result<EndpointAddr> read_record<EndpointAddr>(const json::Value& v);

// One JSON text holding exactly one record of type T.
template <class T>
Result<T> decode(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return base::fail(std::move(v.error()));
  return read_record<T>(*v);
}

// A reply that is not used is only checked.
template <>
inline Result<json::Discarded> decode<json::Discarded>(std::string_view text) {
  auto checked = json::validate(text);
  if (!checked) return base::fail(std::move(checked.error()));
  return json::Discarded{};
}

// Writing, in the fixed key order.
void to_json(nlohmann::ordered_json& j, const UserInfo& v);
void to_json(nlohmann::ordered_json& j, const Limits& v);
void to_json(nlohmann::ordered_json& j, const Usage& v);
void to_json(nlohmann::ordered_json& j, const DeviceAuthStart& v);
void to_json(nlohmann::ordered_json& j, const DeviceAuthStarted& v);
void to_json(nlohmann::ordered_json& j, const TransferReport& v);
void to_json(nlohmann::ordered_json& j, const PublishAddrBody& v);
void to_json(nlohmann::ordered_json& j, const RenameDeviceBody& v);
void to_json(nlohmann::ordered_json& j, const ContactRequestBody& v);
void to_json(nlohmann::ordered_json& j, const DeviceCodeBody& v);
void to_json(nlohmann::ordered_json& j, const KnockBody& v);

// Compact text of a JSON tree; text that is not UTF-8 is written with U+FFFD in its place
// rather than failing.
std::string compact(const nlohmann::ordered_json& j);

template <class T>
std::string to_compact_json(const T& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return compact(j);
}

}  // namespace zolva::core::directory
