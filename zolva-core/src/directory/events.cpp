/*
 * Reads one directory event from JSON text and maps an event back to its tag. The text is parsed
 * into a tree, the `type` member is found and checked against the tag table, and only then are the
 * fields of that variant read. The table serves both directions, by value when reading and by
 * position when naming an event.
 */
#include "zolva/core/directory/events.hpp"

#include <array>

#include "record_reader.hpp"

namespace zolva::core::directory {

using detail::Fields;
using detail::read_bool;
using detail::read_string;
using detail::read_u64;
using json::Value;

namespace {

// Order matters: event_tag indexes this table with the event's own index(), so an entry must stand
// at the position of its alternative.
constexpr std::array<std::string_view, 9> tags{
    "connected",       "disconnected",   "presence", "contact_request", "contact_updated",
    "devices_changed", "limits_changed", "notice",   "knock"};

Result<DirectoryEvent> read_variant(std::string_view tag, const Value& v) {
  // These four carry no data, so v is not opened and other members beside `type` go unexamined.
  if (tag == "connected") return DirectoryEvent::Connected{};
  if (tag == "disconnected") return DirectoryEvent::Disconnected{};
  if (tag == "devices_changed") return DirectoryEvent::DevicesChanged{};
  if (tag == "limits_changed") return DirectoryEvent::LimitsChanged{};
  if (tag == "presence") {
    ZOLVA_TRY(auto f, Fields::open(v, "Presence", {"user_id", "device_id", "online"}));
    DirectoryEvent::Presence e;
    ZOLVA_TRY(e.user_id, f.required("user_id", read_string));
    ZOLVA_TRY(e.device_id, f.required("device_id", read_string));
    ZOLVA_TRY(e.online, f.required("online", read_bool));
    return e;
  }
  if (tag == "contact_request") {
    ZOLVA_TRY(auto f, Fields::open(v, "ContactRequest", {"from", "note"}));
    DirectoryEvent::ContactRequest e;
    ZOLVA_TRY(e.from, f.required("from", [](const Value& x) { return read_record<UserInfo>(x); }));
    ZOLVA_TRY(e.note, f.optional("note", read_string));
    return e;
  }
  if (tag == "contact_updated") {
    ZOLVA_TRY(auto f, Fields::open(v, "ContactUpdated", {"user_id", "status"}));
    DirectoryEvent::ContactUpdated e;
    ZOLVA_TRY(e.user_id, f.required("user_id", read_string));
    ZOLVA_TRY(e.status, f.required("status", read_string));
    return e;
  }
  if (tag == "notice") {
    ZOLVA_TRY(auto f, Fields::open(v, "Notice", {"text"}));
    DirectoryEvent::Notice e;
    ZOLVA_TRY(e.text, f.required("text", read_string));
    return e;
  }
  // No test is needed for `knock`, because the caller passes only tags from the table and the
  // other eight have returned by now. A tag added to the table without a branch above would be
  // read as a Knock.
  ZOLVA_TRY(auto f, Fields::open(v, "Knock", {"from_device", "from_user", "root_name", "total_bytes"}));
  DirectoryEvent::Knock e;
  ZOLVA_TRY(e.from_device, f.required("from_device", read_string));
  ZOLVA_TRY(e.from_user, f.required("from_user", read_string));
  ZOLVA_TRY(e.root_name, f.required("root_name", read_string));
  ZOLVA_TRY(e.total_bytes, f.required("total_bytes", read_u64));
  return e;
}

}  // namespace

std::string_view event_tag(const DirectoryEvent& ev) { return tags[ev.index()]; }

Result<DirectoryEvent> read_directory_event(std::string_view text) {
  ZOLVA_TRY(Value v, json::parse(text));
  if (!v.is_object()) return base::fail(detail::type_error(v, "internally tagged enum DirectoryEvent"));
  const Value* tag = nullptr;
  for (const auto& m : v.members) {
    // The tree keeps repeated keys, so the scan runs to the end to catch a second `type`.
    if (m.key != "type") continue;
    if (tag != nullptr) return base::fail("duplicate field `type`");
    tag = &m.value;
  }
  if (tag == nullptr) return base::fail("missing field `type`");
  if (tag->kind != Value::Kind::string) return base::fail(detail::type_error(*tag, "a variant tag"));
  for (auto t : tags) {
    if (t == tag->string) return read_variant(t, v);
  }
  return base::fail("unknown variant `{}`", tag->string);
}

}  // namespace zolva::core::directory
