/*
 * Reads parsed directory JSON into typed records and writes records and request bodies back out as
 * JSON text. A record reader opens its object through Fields with the keys it knows, then pulls
 * the members out one at a time, and the first member that fails ends the read with that error.
 * Nested records and lists go through read_as and list_of, so an error deep inside a list fails
 * the outer record too, except for a device's address. The writers fill ordered objects, so keys
 * appear in the text in the order they are assigned, and compact turns the result into one line.
 */
#include "zolva/core/directory/records.hpp"

#include "record_reader.hpp"

namespace zolva::core::directory {

using detail::Fields;
using detail::list_of;
using detail::read_bool;
using detail::read_string;
using detail::read_u32;
using detail::read_u64;
using json::Value;

namespace {
// Lets a whole record be read wherever Fields or list_of expects a reader for one value:
// list_of(read_as<DeviceInfo>) runs read_record<DeviceInfo> on each array item and stops at the
// first that fails.
template <class T>
Result<T> read_as(const Value& v) {
  return read_record<T>(v);
}
}  // namespace

// Hands the value back unchecked, for callers that want the raw JSON. It succeeds for every kind
// of value, null included.
template <>
Result<json::Value> read_record<json::Value>(const json::Value& v) {
  return v;
}

template <>
Result<UserInfo> read_record<UserInfo>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "UserInfo", {"id", "email", "name", "is_admin"}));
  UserInfo out;
  ZOLVA_TRY(out.id, f.required("id", read_string));
  ZOLVA_TRY(out.email, f.required("email", read_string));
  ZOLVA_TRY(out.name, f.required("name", read_string));
  // Only a missing key gives false. A key that is present, even with null, still goes to
  // read_bool.
  ZOLVA_TRY(out.is_admin, f.defaulted("is_admin", read_bool, false));
  return out;
}

template <>
Result<DeviceInfo> read_record<DeviceInfo>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "DeviceInfo",
                                 {"id", "name", "platform", "online", "last_seen", "addr"}));
  DeviceInfo out;
  ZOLVA_TRY(out.id, f.required("id", read_string));
  ZOLVA_TRY(out.name, f.required("name", read_string));
  ZOLVA_TRY(out.platform, f.required("platform", read_string));
  ZOLVA_TRY(out.online, f.defaulted("online", read_bool, false));
  // Missing and null both read as no value, but a value of the wrong kind still fails the whole
  // device.
  ZOLVA_TRY(out.last_seen, f.optional("last_seen", read_u64));
  // A published address that does not read is as good as none: one device's bad entry must not
  // make every list that holds the device unreadable.
  if (const Value* addr = f.find("addr"); addr != nullptr && !addr->is_null()) {
    // A failed read drops its error here instead of returning it, so out.addr keeps its initial
    // state. Using f.optional would not do: it turns null into no value but passes a bad value's
    // error on.
    if (auto read = read_record<EndpointAddr>(*addr)) out.addr = std::move(*read);
  }
  return out;
}

template <>
Result<ContactInfo> read_record<ContactInfo>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "ContactInfo", {"user", "status", "note", "devices"}));
  ContactInfo out;
  ZOLVA_TRY(out.user, f.required("user", read_as<UserInfo>));
  ZOLVA_TRY(out.status, f.required("status", read_string));
  ZOLVA_TRY(out.note, f.optional("note", read_string));
  // A contact without the key gets an empty list. If the key is there, one unreadable device fails
  // the contact, and with it the ContactsResponse that holds it.
  ZOLVA_TRY(out.devices,
            f.defaulted("devices", list_of(read_as<DeviceInfo>), std::vector<DeviceInfo>{}));
  return out;
}

template <>
Result<Limits> read_record<Limits>(const Value& v) {
  // All five limits are required, so a missing one is an error and can't pass for a limit of zero.
  // The byte limits are read as 64-bit and the counts as 32-bit: 4294967296 is accepted for
  // max_transfer_bytes but is out of range for max_devices.
  ZOLVA_TRY(auto f, Fields::open(v, "Limits",
                                 {"relay_bytes_month", "max_devices", "invites",
                                  "max_concurrent_transfers", "max_transfer_bytes"}));
  Limits out;
  ZOLVA_TRY(out.relay_bytes_month, f.required("relay_bytes_month", read_u64));
  ZOLVA_TRY(out.max_devices, f.required("max_devices", read_u32));
  ZOLVA_TRY(out.invites, f.required("invites", read_u32));
  ZOLVA_TRY(out.max_concurrent_transfers, f.required("max_concurrent_transfers", read_u32));
  ZOLVA_TRY(out.max_transfer_bytes, f.required("max_transfer_bytes", read_u64));
  return out;
}

template <>
Result<Usage> read_record<Usage>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "Usage",
                                 {"month", "relay_bytes_used", "transfers", "bytes_total"}));
  Usage out;
  ZOLVA_TRY(out.month, f.required("month", read_string));
  ZOLVA_TRY(out.relay_bytes_used, f.required("relay_bytes_used", read_u64));
  ZOLVA_TRY(out.transfers, f.required("transfers", read_u64));
  ZOLVA_TRY(out.bytes_total, f.required("bytes_total", read_u64));
  return out;
}

template <>
Result<MeResponse> read_record<MeResponse>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "MeResponse",
                                 {"user", "device_id", "devices", "limits", "usage", "relays",
                                  "relay_blocked"}));
  MeResponse out;
  ZOLVA_TRY(out.user, f.required("user", read_as<UserInfo>));
  // A missing id becomes an empty string, so callers can't tell it from an empty one that was
  // sent. Poll keeps the difference by reading its device_id as optional.
  ZOLVA_TRY(out.device_id, f.defaulted("device_id", read_string, std::string{}));
  // Required here, unlike in ContactInfo: a reply without the key is an error, while an empty
  // array is accepted.
  ZOLVA_TRY(out.devices, f.required("devices", list_of(read_as<DeviceInfo>)));
  ZOLVA_TRY(out.limits, f.required("limits", read_as<Limits>));
  ZOLVA_TRY(out.usage, f.required("usage", read_as<Usage>));
  ZOLVA_TRY(out.relays, f.defaulted("relays", list_of(read_string), std::vector<std::string>{}));
  ZOLVA_TRY(out.relay_blocked, f.defaulted("relay_blocked", read_bool, false));
  return out;
}

template <>
Result<ContactsResponse> read_record<ContactsResponse>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "ContactsResponse", {"contacts"}));
  ContactsResponse out;
  ZOLVA_TRY(out.contacts, f.required("contacts", list_of(read_as<ContactInfo>)));
  return out;
}

template <>
Result<R> read_record<R>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "R", {"relays"}));
  R out;
  ZOLVA_TRY(out.relays, f.required("relays", list_of(read_string)));
  return out;
}

template <>
Result<ResolvedDevice> read_record<ResolvedDevice>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "ResolvedDevice", {"device", "user", "relation"}));
  ResolvedDevice out;
  ZOLVA_TRY(out.device, f.required("device", read_as<DeviceInfo>));
  ZOLVA_TRY(out.user, f.required("user", read_as<UserInfo>));
  ZOLVA_TRY(out.relation, f.required("relation", read_string));
  return out;
}

template <>
Result<ApiError> read_record<ApiError>(const Value& v) {
  // Other members beside the error text are skipped, so a longer error object still reads.
  ZOLVA_TRY(auto f, Fields::open(v, "ApiError", {"error"}));
  ApiError out;
  ZOLVA_TRY(out.error, f.required("error", read_string));
  return out;
}

template <>
Result<DeviceAuthStarted> read_record<DeviceAuthStarted>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "DeviceAuthStarted",
                                 {"device_code", "user_code", "verification_url", "interval_secs",
                                  "expires_in"}));
  DeviceAuthStarted out;
  ZOLVA_TRY(out.device_code, f.required("device_code", read_string));
  ZOLVA_TRY(out.user_code, f.required("user_code", read_string));
  ZOLVA_TRY(out.verification_url, f.required("verification_url", read_string));
  ZOLVA_TRY(out.interval_secs, f.required("interval_secs", read_u64));
  ZOLVA_TRY(out.expires_in, f.required("expires_in", read_u64));
  return out;
}

template <>
Result<Poll> read_record<Poll>(const Value& v) {
  // Only the status must be there. The other three may be missing or null, but a user object that
  // is present must be complete: one without an email fails the whole poll.
  ZOLVA_TRY(auto f, Fields::open(v, "Poll", {"status", "user", "token", "device_id"}));
  Poll out;
  ZOLVA_TRY(out.status, f.required("status", read_string));
  ZOLVA_TRY(out.user, f.optional("user", read_as<UserInfo>));
  ZOLVA_TRY(out.token, f.optional("token", read_string));
  ZOLVA_TRY(out.device_id, f.optional("device_id", read_string));
  return out;
}

// --- Writing ----------------------------------------------------------------------------------

namespace {
// Keeps the key in the object with an explicit null when there is no text. Both branches are
// spelled as JSON values because the conditional needs one common type.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// The JSON library finds these overloads by argument type when a record is converted. Each starts
// by assigning a fresh object, which discards anything j held before. The four keys match those
// the UserInfo reader asks for, so written text reads back.
void to_json(nlohmann::ordered_json& j, const UserInfo& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["email"] = v.email;
  j["name"] = v.name;
  j["is_admin"] = v.is_admin;
}

// Uses the same key names as the Limits reader. Leaving one out would make the text unreadable
// there, since none has a default.
void to_json(nlohmann::ordered_json& j, const Limits& v) {
  j = nlohmann::ordered_json::object();
  j["relay_bytes_month"] = v.relay_bytes_month;
  j["max_devices"] = v.max_devices;
  j["invites"] = v.invites;
  j["max_concurrent_transfers"] = v.max_concurrent_transfers;
  j["max_transfer_bytes"] = v.max_transfer_bytes;
}

void to_json(nlohmann::ordered_json& j, const Usage& v) {
  j = nlohmann::ordered_json::object();
  j["month"] = v.month;
  j["relay_bytes_used"] = v.relay_bytes_used;
  j["transfers"] = v.transfers;
  j["bytes_total"] = v.bytes_total;
}

void to_json(nlohmann::ordered_json& j, const DeviceAuthStart& v) {
  j = nlohmann::ordered_json::object();
  j["endpoint_id"] = v.endpoint_id;
  j["device_name"] = v.device_name;
  j["platform"] = v.platform;
}

// The reader above requires all five of these keys, so names must be changed in both places
// together.
void to_json(nlohmann::ordered_json& j, const DeviceAuthStarted& v) {
  j = nlohmann::ordered_json::object();
  j["device_code"] = v.device_code;
  j["user_code"] = v.user_code;
  j["verification_url"] = v.verification_url;
  j["interval_secs"] = v.interval_secs;
  j["expires_in"] = v.expires_in;
}

// Every key is written whatever its value, so a count of zero appears as 0 and is not left out.
void to_json(nlohmann::ordered_json& j, const TransferReport& v) {
  j = nlohmann::ordered_json::object();
  j["transfer_id"] = v.transfer_id;
  j["direction"] = v.direction;
  j["peer_device"] = v.peer_device;
  j["bytes"] = v.bytes;
  j["relayed_bytes"] = v.relayed_bytes;
  j["files"] = v.files;
  j["status"] = v.status;
  j["started_at"] = v.started_at;
  j["finished_at"] = v.finished_at;
  j["root_name"] = v.root_name;
}

void to_json(nlohmann::ordered_json& j, const RenameDeviceBody& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
}

void to_json(nlohmann::ordered_json& j, const ContactRequestBody& v) {
  j = nlohmann::ordered_json::object();
  j["email"] = v.email;
  // Without a note this writes "note":null.
  j["note"] = text_or_null(v.note);
}

void to_json(nlohmann::ordered_json& j, const DeviceCodeBody& v) {
  j = nlohmann::ordered_json::object();
  j["device_code"] = v.device_code;
}

void to_json(nlohmann::ordered_json& j, const KnockBody& v) {
  j = nlohmann::ordered_json::object();
  j["device_id"] = v.device_id;
  j["root_name"] = v.root_name;
  j["total_bytes"] = v.total_bytes;
}

// An indent of -1 puts everything on one line, and false leaves non-ASCII characters as they are.
// With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
// would throw on them, so one odd file name could stop a whole message.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zolva::core::directory
